#pragma once

#include <QString>
#include <optional>

#include "platform/UserDefaults.h"
#include "platform/posix/SettingsFile.h"

namespace reroder {

// Settings in an INI file (QSettings), which is outside input: only a regular file of at most 1 MiB, or
// a symlink to one that only the user could have placed, is read or written, and nothing blocks on it
// (SettingsFile). Anything else reads as empty, says why once on standard output and is left exactly as
// it is, also by later writes. A corrupt regular file reads as empty too; only a later setObject replaces
// it. Nothing goes anywhere but the file's folder: QSettings parses in memory and writes in a folder of
// our own there; a write replaces the file only once the new one is on the disk in full.
class QtUserDefaults final : public UserDefaults {
public:
    explicit QtUserDefaults(QString filePath);
    // $XDG_CONFIG_HOME/reroder/reroder.ini, or ~/.config/reroder/reroder.ini without that variable.
    static QString defaultFilePath();

    const QString& filePath() const { return filePath_; }
    std::optional<std::string> stringForKey(const std::string& key) const override;
    void setObject(const std::optional<std::string>& value, const std::string& key) override;

private:
    void report(const QString& problem) const;

    const QString filePath_;
    const SettingsFile file_;
    // The last problem written, so a broken file is reported once and not on every use.
    mutable std::optional<QString> reported_;
};

}  // namespace reroder
