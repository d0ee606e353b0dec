#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace reroder {

// /proc/PID/comm of one process, the name the focus rule goes by (a Java game is "java"). Opened once
// and kept open while that process's window is in front: each read is one system call, and it names
// that process even should its PID be reused. Any thread, one at a time.
class ProcessNameFile {
public:
    // PID 0 or below names no process: every read gives std::nullopt.
    explicit ProcessNameFile(pid_t pid);
    ~ProcessNameFile();
    ProcessNameFile(ProcessNameFile&& other) noexcept;
    ProcessNameFile& operator=(ProcessNameFile&&) = delete;

    pid_t pid() const { return pid_; }

    // The name now; std::nullopt once the process is gone (or could not be opened).
    std::optional<std::string> read() const;

private:
    pid_t pid_;
    int fd_ = -1;
};

}  // namespace reroder
