#include "platform/posix/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace reroder {

std::optional<InstanceLock> InstanceLock::tryAcquire(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
    InstanceLock lock(fd);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::nullopt;
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), path);
    }
    return lock;
}

namespace {

// Only a folder that is the user's alone may hold the lock: one that someone else owns or may write to
// would let them hold it first, or swap the file. A symlink there is not followed.
bool ownPrivateFolder(const std::string& path, uid_t uid) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    const bool own = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid &&
                     (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    ::close(fd);
    return own;
}

}  // namespace

std::string InstanceLock::sessionPath(const std::string& name) {
    return sessionPath(name, std::getenv("XDG_RUNTIME_DIR"), "/run/user", ::getuid());
}

std::string InstanceLock::sessionPath(const std::string& name, const char* runtimeDir, const std::string& userRoot,
                                      uid_t uid) {
    if (runtimeDir && *runtimeDir) return std::string(runtimeDir) + "/" + name + ".lock";
    const std::string own = userRoot + "/" + std::to_string(uid);
    if (ownPrivateFolder(own, uid)) return own + "/" + name + ".lock";
    return "/tmp/" + name + "-" + std::to_string(uid) + ".lock";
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
