#pragma once

#include <QString>
#include <optional>

#include "platform/UserDefaults.h"

namespace reroder {

// Settings in an INI file (QSettings). A corrupt or unreadable file reads as empty, says so once on
// standard output and is left as it is; only a later setObject replaces it.
class QtUserDefaults final : public UserDefaults {
public:
    explicit QtUserDefaults(QString filePath);
    // $XDG_CONFIG_HOME/reroder/reroder.ini, or ~/.config/reroder/reroder.ini without that variable.
    static QString defaultFilePath();

    const QString& filePath() const { return filePath_; }
    std::optional<std::string> stringForKey(const std::string& key) const override;
    void setObject(const std::optional<std::string>& value, const std::string& key) override;

private:
    struct Verdict {
        qint64 size;
        qint64 modified;  // ms since the epoch
        QString problem;
    };
    // Why the file cannot be used now, if it cannot. QSettings keeps parsed files in a process-wide
    // cache and reports a parse error only on the first read of a file; the verdict is kept here for as
    // long as the file stays the same.
    std::optional<QString> problemWithFile() const;
    void report(const QString& problem) const;

    const QString filePath_;
    mutable std::optional<Verdict> broken_;
    // The last problem written, so a broken file is reported once and not on every read.
    mutable std::optional<QString> reported_;
};

}  // namespace reroder
