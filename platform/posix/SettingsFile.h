#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace reroder {

// An open descriptor, closed when this ends.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return fd_; }
    // Gives the descriptor up, for a close() whose outcome matters.
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A small file of the user's that others may be able to reach: read and replaced through descriptors of
// its folder, so that nothing swapped in by name is followed, and never blocking on what is there.
//
// Only a regular file of at most kMaxSize bytes is read or replaced. A symlink in its place is followed
// only while it and the folder it lies in belong to the user (or root) and nobody else can write that
// folder, as ssh treats its files; so is each further link it leads to. Anything else is left as it is.
// Problems are phrases that complete "Settings file PATH ...", such as "is not a regular file".
class SettingsFile {
public:
    static constexpr off_t kMaxSize = 1024 * 1024;

    explicit SettingsFile(std::string path) : path_(std::move(path)) {}

    struct Contents {
        std::optional<std::string> bytes;  // none when there is no file
        std::optional<std::string> problem;
    };
    Contents read() const;

    // Puts a new file with exactly these bytes in place of the old one: written in full and synced to the
    // disk before it is renamed over the old one, so that a failure at any step leaves the old file whole.
    // Creates the missing folders (0700). The problem when the file is not replaced.
    std::optional<std::string> replace(std::string_view bytes) const;

    // A folder of this process's own next to the file (0700, reached through its descriptor, so nobody
    // else can put or take anything in it), for a library that works only on named files. It and all it
    // holds are removed when this ends.
    class Scratch {
    public:
        Scratch(Scratch&&) = default;
        Scratch& operator=(Scratch&&) = delete;
        ~Scratch();
        // A name for a file in it, never given out twice in this process.
        std::string newPath() const;
        // Writes a new file of these bytes there; the problem when it is not written in full.
        std::optional<std::string> write(const std::string& path, std::string_view bytes) const;
        // A file's bytes, or none.
        std::optional<std::string> read(const std::string& path) const;

    private:
        friend class SettingsFile;
        Scratch(FileDescriptor parent, std::string name, FileDescriptor folder)
            : parent_(std::move(parent)), name_(std::move(name)), folder_(std::move(folder)) {}
        FileDescriptor parent_;
        std::string name_;
        FileDescriptor folder_;
    };
    struct ScratchOrProblem {
        std::optional<Scratch> scratch;
        std::optional<std::string> problem;
    };
    // In the folder the file is replaced in.
    ScratchOrProblem scratch() const;

private:
    const std::string path_;
};

// Bytes in memory under a name of this process's own (/proc/self/fd/N), for a library that reads only
// named files; never on a disk. Each has a modification time of its own, so that a reader that keeps
// what it parsed by name, size and time never takes one for another.
class MemoryFile {
public:
    explicit MemoryFile(std::string_view bytes);
    // None when the memory file could not be made.
    const std::optional<std::string>& path() const { return path_; }

private:
    FileDescriptor fd_;
    std::optional<std::string> path_;
};

}  // namespace reroder
