#pragma once

#include <optional>
#include <string>

namespace reroder {

// Persistent string settings. Main thread only; each call reads or writes the settings file (at most
// 1 MiB) on the calling thread, and calls nothing back.
class UserDefaults {
public:
    virtual ~UserDefaults() = default;
    // The stored string; std::nullopt when absent or unreadable (never an error).
    virtual std::optional<std::string> stringForKey(const std::string& key) const = 0;
    // Stores the string for later launches; std::nullopt removes the entry.
    virtual void setObject(const std::optional<std::string>& value, const std::string& key) = 0;
};

}  // namespace reroder
