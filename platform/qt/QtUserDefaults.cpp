#include "platform/qt/QtUserDefaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryFile>
#include <cerrno>

#include "platform/StandardOutput.h"

namespace reroder {

namespace {

// Why a file with this status cannot be used, if it cannot.
std::optional<QString> problemWith(const struct stat& status) {
    if (!S_ISREG(status.st_mode)) return QStringLiteral("is not a regular file");
    if (status.st_size > QtUserDefaults::kMaxFileSize) return QStringLiteral("is larger than 1 MiB");
    return std::nullopt;
}

// QSettings parses and writes only named files and opens them with a blocking open(). It therefore
// works on a private copy, so it never touches the user's path itself.
class Scratch {
public:
    explicit Scratch(const QByteArray& bytes) {
        if (file_.open() && file_.write(bytes) == bytes.size() && file_.flush()) {
            settings_.emplace(file_.fileName(), QSettings::IniFormat);
            // QSettings parses the entries of a section only when they are asked for, and reports a
            // corrupt entry only then: ask for all, so status() covers the whole file.
            settings_->allKeys();
        }
    }
    // Absent when the copy could not be made.
    QSettings* settings() { return settings_ ? &*settings_ : nullptr; }
    // What QSettings wrote after a sync (it replaces the copy by name).
    std::optional<QByteArray> written() const {
        QFile copy(file_.fileName());
        if (!copy.open(QIODevice::ReadOnly)) return std::nullopt;
        return copy.readAll();
    }

private:
    QTemporaryFile file_;
    std::optional<QSettings> settings_;
};

}  // namespace

QtUserDefaults::QtUserDefaults(QString filePath) : filePath_(std::move(filePath)) {}

QString QtUserDefaults::defaultFilePath() {
    // The XDG rule: a relative or empty XDG_CONFIG_HOME is ignored.
    QString base = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/reroder/reroder.ini");
}

QtUserDefaults::Contents QtUserDefaults::read() const {
    // Qt has no non-blocking open, hence POSIX here. stat() first, so a device in the file's place is
    // never opened; O_NONBLOCK and fstat() for whatever replaces the file in between (a FIFO would
    // block the open, a growing file the read).
    const QByteArray path = QFile::encodeName(filePath_);
    struct stat status {};
    if (::stat(path.constData(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return {std::nullopt, QStringLiteral("cannot be read")};
    }
    if (auto problem = problemWith(status)) return {std::nullopt, problem};
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {std::nullopt, QStringLiteral("cannot be read")};
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return {std::nullopt, QStringLiteral("cannot be read")};
    }
    if (::fstat(fd, &status) != 0) return {std::nullopt, QStringLiteral("cannot be read")};
    if (auto problem = problemWith(status)) return {std::nullopt, problem};
    QByteArray bytes = file.read(kMaxFileSize + 1);
    if (bytes.size() > kMaxFileSize) return {std::nullopt, QStringLiteral("is larger than 1 MiB")};
    if (file.error() != QFileDevice::NoError) return {std::nullopt, QStringLiteral("cannot be read")};
    return {std::move(bytes), std::nullopt};
}

std::optional<std::string> QtUserDefaults::stringForKey(const std::string& key) const {
    Contents contents = read();
    if (!contents.problem && !contents.bytes) return std::nullopt;
    Scratch scratch(contents.bytes.value_or(QByteArray()));
    if (!contents.problem && !scratch.settings()) contents.problem = QStringLiteral("cannot be read");
    if (!contents.problem && scratch.settings()->status() != QSettings::NoError)
        contents.problem = QStringLiteral("is corrupt");
    if (contents.problem) {
        report(QStringLiteral("Settings file %1 %2; no saved settings are used").arg(filePath_, *contents.problem));
        return std::nullopt;
    }
    const QVariant value = scratch.settings()->value(QString::fromStdString(key));
    if (!value.isValid()) return std::nullopt;
    if (value.typeId() != QMetaType::QString) {
        report(QStringLiteral("Setting %1 in %2 is not a single string; it is ignored")
                   .arg(QString::fromStdString(key), filePath_));
        return std::nullopt;
    }
    return value.toString().toStdString();
}

void QtUserDefaults::setObject(const std::optional<std::string>& value, const std::string& key) {
    const auto refuse = [this](const QString& problem) {
        report(QStringLiteral("Settings file %1 %2; the setting is not saved").arg(filePath_, problem));
    };
    // A file that cannot be used is never written over: it may hold what the user keeps there.
    const Contents contents = read();
    if (contents.problem) return refuse(*contents.problem);
    const QString name = QString::fromStdString(key);
    // The file with the change made, if QSettings can make it so that the change reads back.
    const auto changed = [&](const QByteArray& base) -> std::optional<QByteArray> {
        Scratch scratch(base);
        QSettings* settings = scratch.settings();
        if (!settings || settings->status() != QSettings::NoError) return std::nullopt;
        if (value) {
            settings->setValue(name, QString::fromStdString(*value));
        } else {
            settings->remove(name);
        }
        settings->sync();
        std::optional<QByteArray> bytes = settings->status() == QSettings::NoError ? scratch.written() : std::nullopt;
        if (!bytes) return std::nullopt;
        Scratch check(*bytes);
        QSettings* reread = check.settings();
        if (!reread || reread->status() != QSettings::NoError) return std::nullopt;
        const QVariant now = reread->value(name);
        if (value ? now != QVariant(QString::fromStdString(*value)) : now.isValid()) return std::nullopt;
        return bytes;
    };
    std::optional<QByteArray> bytes = changed(contents.bytes.value_or(QByteArray()));
    // QSettings merges into a corrupt file whatever parts it could parse, and writes some odd entries
    // back in a form it then reads as corrupt (an empty key in a section whose name has a backslash):
    // either way the choice would be lost. The choice is what matters; start afresh.
    if (!bytes && contents.bytes && !contents.bytes->isEmpty()) {
        bytes = changed(QByteArray());
        if (bytes) {
            report(QStringLiteral("Settings file %1 holds entries that cannot be kept; it is written afresh")
                       .arg(filePath_));
        }
    }
    // QSaveFile writes a new file next to the target of a symlink and renames it over the target, so
    // the link stays. Just before the rename, the target must still be a regular file (or absent).
    QDir().mkpath(QFileInfo(filePath_).absolutePath());
    QSaveFile file(filePath_);
    if (bytes && file.open(QIODevice::WriteOnly) && file.write(*bytes) == bytes->size()) {
        if (const Contents now = read(); now.problem) {
            file.cancelWriting();
            return refuse(*now.problem);
        }
        if (file.commit()) {
            reported_.reset();
            return;
        }
    }
    report(QStringLiteral("Settings file %1 cannot be written; the setting is not saved").arg(filePath_));
}

void QtUserDefaults::report(const QString& problem) const {
    if (reported_ == problem) return;
    reported_ = problem;
    writeLine(problem.toStdString());
}

}  // namespace reroder
