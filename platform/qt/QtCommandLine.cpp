/*
 * Decides from the arguments alone whether the program starts or exits with a text. Errors in
 * parsing come first, then help, then version, then stray arguments, so "--help --bogus" ends with
 * status 2 and "--help --version" shows the help.
 */
#include "platform/qt/QtCommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

namespace reroder {

std::optional<CommandLineExit> readCommandLine(int argc, char** argv, const std::string& program,
                                               const std::string& version, const std::string& description) {
    // A core application only, for the program's name in the usage line; it connects to nothing.
    int coreArgc = argc;
    // Destroyed on return, which leaves room for the real application object: only one may exist
    // at a time.
    const QCoreApplication core(coreArgc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromStdString(description));
    // Otherwise "-platform" would be read as the single letters p, l, a and so on.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help"), QStringLiteral("?")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption versionOption({QStringLiteral("v"), QStringLiteral("version")},
                                           QStringLiteral("Show the version and exit."));
    parser.addOption(help);
    parser.addOption(versionOption);
    for (const char* qtOption : {"platform", "display", "session"}) {
        // Declared with a value, so that in "-platform xcb" the "xcb" is not taken for a stray
        // argument.
        QCommandLineOption passed(QString::fromLatin1(qtOption), {}, QStringLiteral("value"));
        passed.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(passed);
    }

    const QString retry = QStringLiteral(" Try \"%1 --help\".").arg(QString::fromStdString(program));
    // parse() only reports, whereas process() would print and exit by itself.
    if (!parser.parse(QCoreApplication::arguments()))
        return CommandLineExit{2, (parser.errorText() + retry).toStdString()};
    if (parser.isSet(help)) return CommandLineExit{0, parser.helpText().trimmed().toStdString()};
    if (parser.isSet(versionOption)) return CommandLineExit{0, program + " " + version};
    if (!parser.positionalArguments().isEmpty()) {
        return CommandLineExit{
            2, (QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().constFirst()) + retry)
                   .toStdString()};
    }
    return std::nullopt;
}

}  // namespace reroder
