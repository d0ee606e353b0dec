#pragma once

#include <optional>
#include <string>

namespace reroder {

// What the command line asks for instead of starting: a text (for standard output when the status is 0,
// standard error otherwise) and an exit status.
struct CommandLineExit {
    int status;
    std::string text;
};

// Reads the arguments with QCommandLineParser before anything else exists: --help and --version give
// their text and status 0, an unknown option or an argument one line and status 2; nullopt means
// start. Opens no display, sound server or socket. Qt's own -platform, -display and -session (a
// session manager restarts programs with it) are let through for QApplication.
// The version text is "<program> <version>".
std::optional<CommandLineExit> readCommandLine(int argc, char** argv, const std::string& program,
                                               const std::string& version, const std::string& description);

}  // namespace reroder
