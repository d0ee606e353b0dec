// Runs one compositor focus source on the session bus and prints what it reports, for the tests that
// drive it against a real compositor:
//
//   focus_probe kwin|gnome
//
// Writes "bus <unique name>" once, then "pid <N>" or "pid none" at the start and after every change, and
// "missing <text>" when the GNOME source finds no extension.
// Ends, destroying the source as the program does, when standard input closes.

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QSocketNotifier>
#include <cstdio>
#include <memory>

#include "platform/wayland/CompositorFocus.h"
#include "platform/wayland/GnomeShellFocus.h"
#include "platform/wayland/KWinFocus.h"

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QString kind = argc == 2 ? QString::fromUtf8(argv[1]) : QString();
    QDBusConnection bus = QDBusConnection::sessionBus();
    std::unique_ptr<reroder::CompositorFocus> source;
    if (kind == QLatin1String("kwin")) {
        source = std::make_unique<reroder::KWinFocus>(bus);
    } else if (kind == QLatin1String("gnome")) {
        auto gnome = std::make_unique<reroder::GnomeShellFocus>(bus);
        gnome->onExtensionMissing = [](const QString& text) {
            std::printf("missing %s\n", qPrintable(text));
            std::fflush(stdout);
        };
        source = std::move(gnome);
    } else {
        std::fprintf(stderr, "usage: %s kwin|gnome\n", argv[0]);
        return 2;
    }
    auto print = [&source] {
        const auto pid = source->focusedPid();
        if (pid) {
            std::printf("pid %d\n", static_cast<int>(*pid));
        } else {
            std::printf("pid none\n");
        }
        std::fflush(stdout);
    };
    source->onChange = print;
    std::printf("bus %s\n", qPrintable(bus.baseService()));
    print();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[64];
        if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) QCoreApplication::quit();
    });
    return application.exec();
}
