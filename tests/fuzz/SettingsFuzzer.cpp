// The settings reader on whatever bytes the settings file holds: it never crashes, never reads a value
// out of a file it calls unusable, a choice written afterwards reads back exactly, and nothing of a save
// is left beside the file.

#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>

#include "platform/qt/QtUserDefaults.h"

namespace {

constexpr const char* kKey = "lastAudioInputUid";

void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "settings property broken: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The reader's diagnostic lines would drown the fuzzer's own output.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static QTemporaryDir folder;
    require(folder.isValid(), "a temporary folder");
    FuzzedDataProvider input(data, size);
    // A device's unique ID: a sound server's source name, any text without a NUL.
    std::string choice = input.ConsumeRandomLengthString(256);
    choice = QString::fromUtf8(choice.data(), static_cast<qsizetype>(choice.size())).toStdString();
    choice.erase(std::remove(choice.begin(), choice.end(), '\0'), choice.end());
    const std::string contents = input.ConsumeRemainingBytesAsString();

    const QString path = folder.filePath(QStringLiteral("reroder.ini"));
    {
        QFile file(path);
        require(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "the file written");
        file.write(contents.data(), static_cast<qint64>(contents.size()));
    }
    reroder::QtUserDefaults defaults(path);
    (void)defaults.stringForKey(kKey);
    {
        QFile file(path);
        require(file.open(QIODevice::ReadOnly) && file.readAll() == QByteArray::fromStdString(contents),
                "reading leaves the file as it was");
    }
    defaults.setObject(choice, kKey);
    require(reroder::QtUserDefaults(path).stringForKey(kKey) == choice, "a written choice reads back");
    defaults.setObject(std::nullopt, kKey);
    require(!reroder::QtUserDefaults(path).stringForKey(kKey), "a removed choice is gone");
    require(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot) ==
                QStringList{QStringLiteral("reroder.ini")},
            "nothing but the file is left in its folder");
    return 0;
}
