/*
 * Opens a process's comm file once and rereads it through that descriptor, with -1 meaning there
 * is nothing to read or close.
 */
#include "platform/posix/ProcessNameFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <utility>

namespace reroder {

ProcessNameFile::ProcessNameFile(pid_t pid) : pid_(pid) {
    if (pid <= 0) return;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
}

ProcessNameFile::~ProcessNameFile() {
    if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor does not close the descriptor handed over here.
ProcessNameFile::ProcessNameFile(ProcessNameFile&& other) noexcept
    : pid_(other.pid_), fd_(std::exchange(other.fd_, -1)) {}

std::optional<std::string> ProcessNameFile::read() const {
    if (fd_ < 0) return std::nullopt;
    char buffer[64];  // the kernel keeps at most 16 bytes of a name
    // Offset 0 rereads the name from its start; a plain read() would go on from where the last one
    // ended.
    const ssize_t length = ::pread(fd_, buffer, sizeof buffer, 0);
    if (length <= 0) return std::nullopt;
    std::string_view name(buffer, static_cast<std::size_t>(length));
    name = name.substr(0, name.find('\n'));
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

}  // namespace reroder
