#include "platform/qt/QtUserDefaults.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <algorithm>
#include <variant>

#include "platform/StandardOutput.h"
#include "platform/posix/SettingsFile.h"

namespace reroder {

namespace {

// QSettings parses only named files: the bytes are handed to it in memory, so reading needs no disk
// space and leaves nothing anywhere.
class Parsed {
public:
    explicit Parsed(const QByteArray& bytes) : file_(std::string_view(bytes.constData(), bytes.size())) {
        if (!file_.path()) return;
        settings_.emplace(QString::fromStdString(*file_.path()), QSettings::IniFormat);
        // QSettings parses the entries of a section only when they are asked for, and reports a
        // corrupt entry only then: ask for all, so status() covers the whole file.
        settings_->allKeys();
    }
    // Absent when the bytes could not be handed over.
    QSettings* settings() { return settings_ ? &*settings_ : nullptr; }

private:
    MemoryFile file_;
    std::optional<QSettings> settings_;
};

// Why the file with a change made could not be had: a file not written in full, or entries QSettings
// cannot write back so that they read back.
struct Failure {
    bool unkeepable = false;
    std::string problem = "cannot be written";
};

// QSettings takes a file whose last write failed for complete (Qt 6.4's QSaveFile does not check its final
// flush): an entry it writes after all others, and that is then cut off, shows the file was written to its
// end. Qt 6.4 writes the sections in the order of their names, later Qts in the order their entries were
// added: a section added last, named with a longer run of U+FFFF than any key starts with, comes last
// either way. The length of that run.
qsizetype endSectionRun(const QStringList& keys) {
    qsizetype longest = 0;
    for (const QString& key : keys) {
        qsizetype run = 0;
        while (run < key.size() && key[run] == QChar(0xFFFF)) ++run;
        longest = std::max(longest, run);
    }
    return longest + 1;
}

// The file of these bytes with the change made (the entry set to the value, or removed), if QSettings can
// make it so that the change reads back.
std::variant<QByteArray, Failure> withChange(const SettingsFile::Scratch& scratch, const QByteArray& base,
                                             const QString& name, const std::optional<QString>& value) {
    const std::string path = scratch.newPath();
    if (auto problem = scratch.write(path, std::string_view(base.constData(), base.size()))) {
        return Failure{false, *problem};
    }
    QSettings settings(QString::fromStdString(path), QSettings::IniFormat);
    const QStringList keys = settings.allKeys();
    if (settings.status() != QSettings::NoError) return Failure{true};
    if (value) {
        settings.setValue(name, *value);
    } else {
        settings.remove(name);
    }
    const qsizetype run = endSectionRun(keys + QStringList{name});
    settings.setValue(QString(run, QChar(0xFFFF)) + QStringLiteral("end/end"), QStringLiteral("end"));
    settings.sync();
    const std::optional<std::string> written = scratch.read(path);
    if (settings.status() != QSettings::NoError || !written) return Failure{};
    QByteArray bytes = QByteArray::fromStdString(*written);
    // As Qt escapes a section name: U+FFFF as %UFFFF.
    const QByteArray tail = "[" + QByteArray("%UFFFF").repeated(run) + "end]\nend=end\n";
    if (bytes == tail) {
        bytes.clear();
    } else if (bytes.endsWith("\n" + tail)) {
        bytes.chop(tail.size() + 1);
    } else {
        return Failure{false, "cannot be written in full"};
    }
    Parsed check(bytes);
    QSettings* reread = check.settings();
    if (!reread) return Failure{};
    const QVariant now = reread->value(name);
    if (reread->status() != QSettings::NoError || (value ? now != QVariant(*value) : now.isValid())) {
        return Failure{true};
    }
    return bytes;
}

}  // namespace

QtUserDefaults::QtUserDefaults(QString filePath)
    : filePath_(std::move(filePath)), file_(QFile::encodeName(filePath_).toStdString()) {}

QString QtUserDefaults::defaultFilePath() {
    // The XDG rule: a relative or empty XDG_CONFIG_HOME is ignored.
    QString base = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/reroder/reroder.ini");
}

std::optional<std::string> QtUserDefaults::stringForKey(const std::string& key) const {
    SettingsFile::Contents contents = file_.read();
    if (!contents.problem && !contents.bytes) return std::nullopt;
    Parsed parsed(QByteArray::fromStdString(contents.bytes.value_or(std::string())));
    if (!contents.problem && !parsed.settings()) contents.problem = "cannot be read";
    if (!contents.problem && parsed.settings()->status() != QSettings::NoError) contents.problem = "is corrupt";
    if (contents.problem) {
        report(QStringLiteral("Settings file %1 %2; no saved settings are used")
                   .arg(filePath_, QString::fromStdString(*contents.problem)));
        return std::nullopt;
    }
    const QVariant value = parsed.settings()->value(QString::fromStdString(key));
    if (!value.isValid()) return std::nullopt;
    if (value.typeId() != QMetaType::QString) {
        report(QStringLiteral("Setting %1 in %2 is not a single string; it is ignored")
                   .arg(QString::fromStdString(key), filePath_));
        return std::nullopt;
    }
    return value.toString().toStdString();
}

void QtUserDefaults::setObject(const std::optional<std::string>& value, const std::string& key) {
    const auto refuse = [this](const std::string& problem) {
        report(QStringLiteral("Settings file %1 %2; the setting is not saved")
                   .arg(filePath_, QString::fromStdString(problem)));
    };
    // A file that cannot be used is never written over: it may hold what the user keeps there.
    const SettingsFile::Contents contents = file_.read();
    if (contents.problem) return refuse(*contents.problem);
    const QString name = QString::fromStdString(key);
    const std::optional<QString> wanted =
        value ? std::optional<QString>(QString::fromStdString(*value)) : std::optional<QString>();
    std::variant<QByteArray, Failure> bytes = Failure{};
    bool afresh = false;
    {
        // QSettings writes only named files, and takes a lock next to them: in a folder of our own, gone
        // before the file is replaced, so that its room on the disk is free again by then. (Not a memory
        // file: its name is a link, and QSaveFile writes where the link's text points, "/memfd:...").
        SettingsFile::ScratchOrProblem scratch = file_.scratch();
        if (!scratch.scratch) return refuse(*scratch.problem);
        bytes = withChange(*scratch.scratch, QByteArray::fromStdString(contents.bytes.value_or(std::string())), name,
                           wanted);
        // QSettings merges into a corrupt file whatever parts it could parse, and writes some odd entries
        // back in a form it then reads as corrupt (an empty key in a section whose name has a backslash):
        // either way the choice would be lost. The choice is what matters; start afresh.
        if (const Failure* failure = std::get_if<Failure>(&bytes); failure && failure->unkeepable) {
            bytes = withChange(*scratch.scratch, QByteArray(), name, wanted);
            afresh = true;
        }
    }
    const QByteArray* ready = std::get_if<QByteArray>(&bytes);
    if (!ready) return refuse(std::get<Failure>(bytes).problem);
    if (auto problem = file_.replace(std::string_view(ready->constData(), ready->size()))) return refuse(*problem);
    if (afresh) {
        report(
            QStringLiteral("Settings file %1 holds entries that cannot be kept; it is written afresh").arg(filePath_));
    }
    reported_.reset();
}

void QtUserDefaults::report(const QString& problem) const {
    if (reported_ == problem) return;
    reported_ = problem;
    writeLine(problem.toStdString());
}

}  // namespace reroder
