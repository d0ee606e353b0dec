#include "platform/qt/QtUserDefaults.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <cstdlib>

#include "platform/StandardOutput.h"

namespace reroder {

QtUserDefaults::QtUserDefaults(QString filePath) : filePath_(std::move(filePath)) {}

QString QtUserDefaults::defaultFilePath() {
    // The XDG rule: a relative or empty XDG_CONFIG_HOME is ignored.
    QString base = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/reroder/reroder.ini");
}

std::optional<QString> QtUserDefaults::problemWithFile() const {
    const QFileInfo info(filePath_);
    const qint64 size = info.exists() ? info.size() : -1;
    const qint64 modified = info.exists() ? info.lastModified().toMSecsSinceEpoch() : 0;
    if (broken_ && broken_->size == size && broken_->modified == modified) return broken_->problem;
    broken_.reset();
    const QSettings settings(filePath_, QSettings::IniFormat);
    switch (settings.status()) {
        case QSettings::NoError:
            return std::nullopt;
        case QSettings::AccessError:
            broken_ = Verdict{size, modified, QStringLiteral("cannot be read")};
            break;
        case QSettings::FormatError:
            broken_ = Verdict{size, modified, QStringLiteral("is corrupt")};
            break;
    }
    return broken_->problem;
}

std::optional<std::string> QtUserDefaults::stringForKey(const std::string& key) const {
    if (const auto problem = problemWithFile()) {
        report(QStringLiteral("Settings file %1 %2; no saved settings are used").arg(filePath_, *problem));
        return std::nullopt;
    }
    const QSettings settings(filePath_, QSettings::IniFormat);
    const QVariant value = settings.value(QString::fromStdString(key));
    if (!value.isValid()) return std::nullopt;
    if (value.typeId() != QMetaType::QString) {
        report(QStringLiteral("Setting %1 in %2 is not a single string; it is ignored")
                   .arg(QString::fromStdString(key), filePath_));
        return std::nullopt;
    }
    return value.toString().toStdString();
}

void QtUserDefaults::setObject(const std::optional<std::string>& value, const std::string& key) {
    QDir().mkpath(QFileInfo(filePath_).absolutePath());
    // QSettings would merge into a corrupt file whatever parts it could parse; start afresh instead.
    if (problemWithFile() == QStringLiteral("is corrupt")) QFile::remove(filePath_);
    broken_.reset();
    QSettings settings(filePath_, QSettings::IniFormat);
    if (value) {
        settings.setValue(QString::fromStdString(key), QString::fromStdString(*value));
    } else {
        settings.remove(QString::fromStdString(key));
    }
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        report(QStringLiteral("Settings file %1 cannot be written; the setting is not saved").arg(filePath_));
    } else {
        reported_.reset();
    }
}

void QtUserDefaults::report(const QString& problem) const {
    if (reported_ == problem) return;
    reported_ = problem;
    writeLine(problem.toStdString());
}

}  // namespace reroder
