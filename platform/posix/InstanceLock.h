#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace reroder {

// One running program per user session: an exclusive flock(2) on a file in the session's runtime
// folder. The kernel drops the lock when its holder ends in any way, SIGKILL included, so a crash
// leaves no stale lock; the file itself may stay behind and means nothing. The descriptor is
// close-on-exec, so programs started from here (a browser for a link) never inherit the lock.
class InstanceLock {
public:
    // The lock on path (created 0600 when missing, never through a symlink), or nullopt when another
    // process holds it. Throws std::system_error when the file cannot be opened or locked.
    static std::optional<InstanceLock> tryAcquire(const std::string& path);

    // The lock file's path for this user session: in $XDG_RUNTIME_DIR; without it, in the runtime folder
    // the system makes for the user (/run/user/<uid>), so that a shell that lacks the variable finds the
    // lock of a desktop start; only failing that in /tmp, named for the user.
    static std::string sessionPath(const std::string& name);

    // The same with the variable's value (null when unset), the folder that holds the per-user runtime
    // folders and the user given.
    static std::string sessionPath(const std::string& name, const char* runtimeDir, const std::string& userRoot,
                                   uid_t uid);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace reroder
