// A stand-in application drawing through Wayland itself (no XWayland): one top-level window, for the
// tests of the compositors' focus reports. Built under several names (java, editor), since the process
// name is what the frontmost-application check goes by.
//
//   <name> [--title TEXT]
//
// Once the window is shown, "shown" is written on standard output. A line "raise" on standard input
// maps the window afresh: compositors give a newly mapped window the focus, and a Wayland client has
// no other way to take it. Ends when standard input closes or the compositor goes away.

#include <unistd.h>

#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <string>

namespace {

class Window final : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(QPoint(0, 0), size()), Qt::white); }
};

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "wayland");
    QGuiApplication application(argc, argv);
    QString title = QGuiApplication::applicationName();
    const QStringList arguments = QGuiApplication::arguments();
    for (int i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--title") && i + 1 < arguments.size()) {
            title = arguments[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--title TEXT]\n", argv[0]);
            return 2;
        }
    }
    Window window;
    window.setTitle(title);
    window.resize(200, 120);
    window.show();
    // The first frame is what makes the compositor map the window.
    QTimer::singleShot(0, [] {
        std::printf("shown\n");
        std::fflush(stdout);
    });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            QGuiApplication::quit();
            return;
        }
        if (std::string(buffer, static_cast<std::size_t>(n)).find("raise") == std::string::npos) return;
        window.hide();
        window.show();
        QTimer::singleShot(0, [] {
            std::printf("shown\n");
            std::fflush(stdout);
        });
    });
    return application.exec();
}
