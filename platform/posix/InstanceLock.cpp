#include "platform/posix/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace reroder {

namespace {

// An open folder's descriptor, closed when it goes.
struct Folder {
    explicit Folder(int fd) : fd(fd), error(fd < 0 ? errno : 0) {}
    ~Folder() {
        if (fd >= 0) ::close(fd);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    int fd;
    int error;
};

// Why the open folder is not the user's alone, or nullopt when it is. Someone who owns the folder or
// may write to it could make the lock file first and hold it.
std::optional<std::string> notPrivate(const Folder& folder, uid_t uid) {
    if (folder.fd < 0) return std::strerror(folder.error);
    struct stat info {};
    if (::fstat(folder.fd, &info) != 0) return std::strerror(errno);
    if (info.st_uid != uid) return "owned by another user";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others may write to it";
    return std::nullopt;
}

// A symlink is not followed: whoever may change it could point it anywhere.
Folder openFolder(const std::string& path) {
    return Folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

InstanceLock::Places InstanceLock::sessionPlaces() {
    return {std::getenv("XDG_RUNTIME_DIR"), "/run/user", "/tmp", ::getuid()};
}

InstanceClaim InstanceLock::claim(const std::string& name, const Places& places) {
    const std::string uid = std::to_string(places.uid);
    std::vector<std::string> folders;
    if (places.runtimeDir && *places.runtimeDir) folders.emplace_back(places.runtimeDir);
    const std::string own = places.userRoot + "/" + uid;
    if (folders.empty() || folders.front() != own) folders.push_back(own);
    const std::string made = places.tmpRoot + "/" + name + "-" + uid;
    folders.push_back(made);

    InstanceClaim claim;
    for (const std::string& path : folders) {
        // Made with the user's own permissions, only when no earlier place serves; one that exists
        // already must pass the test below like any other.
        if (path == made && claim.locks.empty()) ::mkdir(path.c_str(), 0700);
        const Folder folder = openFolder(path);
        if (const auto why = notPrivate(folder, places.uid)) {
            claim.passedOver.push_back(path + ": " + *why);
            continue;
        }
        try {
            auto lock = tryAcquire(folder.fd, name + ".lock");
            if (!lock) {
                claim.locks.clear();
                claim.otherInstance = true;
                return claim;
            }
            claim.locks.push_back(std::move(*lock));
        } catch (const std::system_error& error) {
            // A read-only folder, say: another place may serve.
            claim.passedOver.push_back(path + ": " + error.code().message());
        }
    }
    if (!claim.locks.empty()) claim.passedOver.clear();
    return claim;
}

std::optional<InstanceLock> InstanceLock::tryAcquire(int folderFd, const std::string& name) {
    const int fd = ::openat(folderFd, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), name);
    InstanceLock lock(fd);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::nullopt;
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), name);
    }
    return lock;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace reroder
