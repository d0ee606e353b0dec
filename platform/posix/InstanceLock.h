#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace reroder {

struct InstanceClaim;

// One running program per user session: an exclusive flock(2) on a file in a folder that is the
// user's alone, so that nobody else can create the file first or hold the lock. The kernel drops
// the lock when its holder ends in any way, SIGKILL included, so a crash leaves no stale lock; the
// file itself may stay behind and means nothing. The descriptor is close-on-exec, so programs
// started from here (a browser for a link) never inherit the lock.
class InstanceLock {
public:
    // Where a session's lock may live, in the order they are tried.
    struct Places {
        const char* runtimeDir;  // $XDG_RUNTIME_DIR, null when unset
        std::string userRoot;    // holds the per-user runtime folders the system makes (/run/user)
        std::string tmpRoot;     // where a private folder is made when neither serves (/tmp)
        uid_t uid;
    };
    static Places sessionPlaces();

    // Takes the lock file <name>.lock in each of these folders that is the user's alone (a directory,
    // not a symlink, owned by the user, writable by nobody else): $XDG_RUNTIME_DIR; <userRoot>/<uid>,
    // so that a shell that lacks the variable (su -, cron, some ssh) meets a desktop start;
    // <tmpRoot>/<name>-<uid>, made 0700 when no earlier folder could hold the lock. Every one is
    // taken, since a start may find a folder that an earlier one lacked (Qt makes a missing
    // $XDG_RUNTIME_DIR). A folder that fails the test (another user made it, say) is passed over.
    static InstanceClaim claim(const std::string& name, const Places& places);

    // The lock on the file name inside the open folder folderFd (created 0600 when missing, never
    // through a symlink), or nullopt when another process holds it. Throws std::system_error when
    // the file cannot be opened or locked.
    static std::optional<InstanceLock> tryAcquire(int folderFd, const std::string& name);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_;
};

// What claiming the session's lock came to: the locks held; or another instance holds one; or no
// place could hold it (neither), with the reason for each place passed over.
struct InstanceClaim {
    std::vector<InstanceLock> locks;
    bool otherInstance = false;
    std::vector<std::string> passedOver;
};

}  // namespace reroder
