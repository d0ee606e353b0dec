#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

#include "platform/UserDefaults.h"

namespace reroder {

// Settings in an INI file (QSettings). The file is outside input: only a regular file of at most
// 1 MiB (or a symlink to one) is read or written, and opening it never blocks. Anything else reads as
// empty, says why once on standard output and is left exactly as it is, also by later writes. A corrupt
// regular file reads as empty too; only a later setObject replaces it.
class QtUserDefaults final : public UserDefaults {
public:
    static constexpr qint64 kMaxFileSize = 1024 * 1024;

    explicit QtUserDefaults(QString filePath);
    // $XDG_CONFIG_HOME/reroder/reroder.ini, or ~/.config/reroder/reroder.ini without that variable.
    static QString defaultFilePath();

    const QString& filePath() const { return filePath_; }
    std::optional<std::string> stringForKey(const std::string& key) const override;
    void setObject(const std::optional<std::string>& value, const std::string& key) override;

private:
    // The file's bytes (none when it does not exist), or why it cannot be used.
    struct Contents {
        std::optional<QByteArray> bytes;
        std::optional<QString> problem;
    };
    Contents read() const;
    void report(const QString& problem) const;

    const QString filePath_;
    // The last problem written, so a broken file is reported once and not on every use.
    mutable std::optional<QString> reported_;
};

}  // namespace reroder
