#include "platform/posix/SettingsFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace reroder {

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// As many links in a row as the kernel follows.
constexpr int kMaxLinks = 40;

std::string withReason(const char* what, int error) {
    return std::string(what) + " (" + std::strerror(error) + ")";
}

std::optional<std::string> problemWith(const struct stat& status) {
    if (!S_ISREG(status.st_mode)) return "is not a regular file";
    if (status.st_size > SettingsFile::kMaxSize) return "is larger than 1 MiB";
    return std::nullopt;
}

bool ownedByUserOrRoot(const struct stat& status) {
    return status.st_uid == ::geteuid() || status.st_uid == 0;
}

// Never waits: a FIFO or a device put in a folder's place fails instead of blocking the open.
FileDescriptor openFolder(int at, const std::string& path) {
    return FileDescriptor(::openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (written == 0) errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::optional<std::string> readAtMost(int fd, std::size_t limit) {
    std::string bytes;
    char buffer[16384];
    while (bytes.size() <= limit) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

// A name no one can guess ahead, so nobody can put something there first.
std::string randomName(const std::string& prefix) {
    unsigned char random[8] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // Only uniqueness is lost without randomness: O_EXCL still refuses what is there.
        static std::atomic<unsigned> fallback{0};
        const unsigned n = ++fallback;
        std::memcpy(random, &n, sizeof n);
    }
    std::string name = prefix;
    for (unsigned char byte : random) {
        name += "0123456789abcdef"[byte >> 4];
        name += "0123456789abcdef"[byte & 15];
    }
    return name;
}

// Creates the folders of path that are missing, private to the user as XDG asks for.
void makeFolders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0700);
    }
    ::mkdir(path.c_str(), 0700);
}

// The folder and name the file is reached by once trusted links are followed, and what is there (none:
// nothing), or the errno of a failure, or a problem phrase.
struct Place {
    FileDescriptor folder;
    std::string name;
    std::optional<struct stat> status;
};
struct Located {
    std::optional<Place> place;
    int error = 0;
    std::optional<std::string> problem;
};

Located locate(const std::string& path, bool createFolders) {
    const std::size_t slash = path.rfind('/');
    const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    Place place{FileDescriptor(), slash == std::string::npos ? path : path.substr(slash + 1), std::nullopt};
    if (createFolders) makeFolders(folderPath);
    place.folder = openFolder(AT_FDCWD, folderPath);
    if (!place.folder) return {std::nullopt, errno, std::nullopt};
    for (int links = 0; links <= kMaxLinks; ++links) {
        struct stat status {};
        if (::fstatat(place.folder.get(), place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return {std::move(place), 0, std::nullopt};
            return {std::nullopt, errno, std::nullopt};
        }
        if (!S_ISLNK(status.st_mode)) {
            place.status = status;
            return {std::move(place), 0, std::nullopt};
        }
        // Someone who can change the link or its folder could point it at any file of the user's.
        struct stat folder {};
        if (::fstat(place.folder.get(), &folder) != 0) return {std::nullopt, errno, std::nullopt};
        if (!ownedByUserOrRoot(folder)) return {std::nullopt, 0, "is a symlink in a folder of another user"};
        if (folder.st_mode & (S_IWGRP | S_IWOTH)) return {std::nullopt, 0, "is a symlink in a folder others can write"};
        if (!ownedByUserOrRoot(status)) return {std::nullopt, 0, "is a symlink of another user"};
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlinkat(place.folder.get(), place.name.c_str(), target.data(), target.size());
        if (length < 0) return {std::nullopt, errno, std::nullopt};
        if (static_cast<std::size_t>(length) >= target.size()) return {std::nullopt, ENAMETOOLONG, std::nullopt};
        target.resize(static_cast<std::size_t>(length));
        const std::size_t cut = target.rfind('/');
        const std::string nextFolder = cut == std::string::npos ? "." : cut == 0 ? "/" : target.substr(0, cut);
        const std::string nextName = cut == std::string::npos ? target : target.substr(cut + 1);
        FileDescriptor next = openFolder(place.folder.get(), nextFolder);
        if (!next) return {std::nullopt, errno, std::nullopt};
        place.folder = std::move(next);
        place.name = nextName.empty() ? "." : nextName;
    }
    return {std::nullopt, ELOOP, std::nullopt};
}

std::atomic<unsigned> scratchFiles{0};
std::atomic<long> memoryFileTimes{0};

}  // namespace

SettingsFile::Contents SettingsFile::read() const {
    Located located = locate(path_, false);
    if (located.problem) return {std::nullopt, located.problem};
    if (located.error == ENOENT || located.error == ENOTDIR) return {};
    if (located.error) return {std::nullopt, withReason("cannot be read", located.error)};
    const Place& place = *located.place;
    if (!place.status) return {};
    if (auto problem = problemWith(*place.status)) return {std::nullopt, problem};
    // O_NOFOLLOW: whatever was swapped in since the look above is not followed; fstat() again for a
    // FIFO or device swapped in (O_NONBLOCK kept the open from waiting on it).
    const FileDescriptor file(
        ::openat(place.folder.get(), place.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) return {std::nullopt, withReason("cannot be read", errno)};
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return {std::nullopt, withReason("cannot be read", errno)};
    if (auto problem = problemWith(status)) return {std::nullopt, problem};
    // A file that grows meanwhile is read no further than one byte past the limit.
    std::optional<std::string> bytes = readAtMost(file.get(), kMaxSize);
    if (!bytes) return {std::nullopt, withReason("cannot be read", errno)};
    if (bytes->size() > static_cast<std::size_t>(kMaxSize)) return {std::nullopt, "is larger than 1 MiB"};
    return {std::move(bytes), std::nullopt};
}

std::optional<std::string> SettingsFile::replace(std::string_view bytes) const {
    Located located = locate(path_, true);
    if (located.problem) return located.problem;
    if (located.error) return withReason("cannot be written", located.error);
    const Place& place = *located.place;
    // Never over something that is not a settings file: it may hold what the user keeps there.
    if (place.status) {
        if (auto problem = problemWith(*place.status)) return problem;
    }
    const int folder = place.folder.get();
    std::string temporary;
    FileDescriptor file;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        temporary = randomName("." + place.name + ".");
        file = FileDescriptor(
            ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file && errno != EEXIST) break;
    }
    if (!file) return withReason("cannot be written", errno);
    const auto fail = [&](int error) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return withReason("cannot be written", error);
    };
    // The new file keeps the old one's permissions.
    if (place.status && ::fchmod(file.get(), place.status->st_mode & 07777) != 0) return fail(errno);
    if (!writeAll(file.get(), bytes) || ::fsync(file.get()) != 0) return fail(errno);
    if (::close(file.release()) != 0) return fail(errno);
    // Just before the rename, the name must still lead to a settings file, or to nothing.
    struct stat status {};
    if (::fstatat(folder, place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (auto problem = S_ISLNK(status.st_mode) ? "is not a regular file" : problemWith(status)) {
            ::unlinkat(folder, temporary.c_str(), 0);
            return problem;
        }
    } else if (errno != ENOENT) {
        return fail(errno);
    }
    if (::renameat(folder, temporary.c_str(), folder, place.name.c_str()) != 0) return fail(errno);
    // The rename itself reaches the disk with the folder.
    ::fsync(folder);
    return std::nullopt;
}

SettingsFile::ScratchOrProblem SettingsFile::scratch() const {
    Located located = locate(path_, true);
    if (located.problem) return {std::nullopt, located.problem};
    if (located.error) return {std::nullopt, withReason("cannot be written", located.error)};
    FileDescriptor parent = std::move(located.place->folder);
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = randomName(".reroder-");
        if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return {std::nullopt, withReason("cannot be written", errno)};
        }
        FileDescriptor folder(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        // In a folder others can write, what is found by that name may no longer be the one made.
        if (!folder || ::fstat(folder.get(), &status) != 0 || status.st_uid != ::geteuid() ||
            (status.st_mode & 077) != 0) {
            return {std::nullopt, withReason("cannot be written", folder ? EEXIST : errno)};
        }
        return {Scratch(std::move(parent), std::move(name), std::move(folder)), std::nullopt};
    }
    return {std::nullopt, withReason("cannot be written", EEXIST)};
}

SettingsFile::Scratch::~Scratch() {
    if (!folder_) return;
    if (DIR* entries = ::fdopendir(::dup(folder_.get()))) {
        while (const dirent* entry = ::readdir(entries)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                ::unlinkat(folder_.get(), entry->d_name, 0);
            }
        }
        ::closedir(entries);
    }
    ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
}

std::string SettingsFile::Scratch::newPath() const {
    return "/proc/self/fd/" + std::to_string(folder_.get()) + "/settings-" + std::to_string(++scratchFiles) + ".ini";
}

std::optional<std::string> SettingsFile::Scratch::write(const std::string& path, std::string_view bytes) const {
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file || !writeAll(file.get(), bytes) || ::close(file.release()) != 0) {
        return withReason("cannot be written", errno);
    }
    return std::nullopt;
}

std::optional<std::string> SettingsFile::Scratch::read(const std::string& path) const {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return std::nullopt;
    return readAtMost(file.get(), static_cast<std::size_t>(kMaxSize) * 4);
}

MemoryFile::MemoryFile(std::string_view bytes) : fd_(::memfd_create("reroder-settings", MFD_CLOEXEC)) {
    if (!fd_ || !writeAll(fd_.get(), bytes)) return;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {++memoryFileTimes, 0}};
    if (::futimens(fd_.get(), times) != 0) return;
    std::string path = "/proc/self/fd/" + std::to_string(fd_.get());
    // Without /proc the name would lead nowhere, and a reader could take that for an empty file.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || status.st_size != static_cast<off_t>(bytes.size())) return;
    path_ = std::move(path);
}

}  // namespace reroder
