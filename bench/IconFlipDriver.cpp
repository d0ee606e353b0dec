// Flips the real tray item between two symbols, as the relay does when speech starts and ends, and
// reports what the process spent on it. Run by bench/process/icon_flips.py, which provides the desktop
// and a stand-in panel that re-reads the item on every change.
//
//     icon_flip_driver FLIPS INTERVAL_MS
//
// Waits until the item is on the tray, warms up with 20 flips, then makes FLIPS flips INTERVAL_MS
// apart and prints one JSON line: CPU milliseconds per flip (utime + stime of the whole process, which
// includes answering the panel), RSS and peak RSS before and after.

#include <QApplication>
#include <QFile>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "platform/qt/QtImageLibrary.h"
#include "platform/qt/QtStatusBar.h"

namespace {

double cpuMilliseconds() {
    timespec used{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return double(used.tv_sec) * 1e3 + double(used.tv_nsec) / 1e6;
}

// VmRSS or VmHWM in KiB.
long statusKiB(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field)) return line.mid(int(qstrlen(field))).trimmed().split(' ').front().toLong();
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const int flips = argc > 1 ? std::stoi(argv[1]) : 1000;
    const int interval = argc > 2 ? std::stoi(argv[2]) : 10;
    constexpr int kWarmUp = 20;

    reroder::QtStatusBar bar;
    reroder::QtImageLibrary images;
    auto item = bar.statusItemWithVariableLength();
    auto& qtItem = dynamic_cast<reroder::QtStatusItem&>(*item);
    item->button()->setImage(images.systemSymbol("mic.slash", std::nullopt));

    int done = 0;
    double cpuStart = 0;
    long rssStart = 0;
    long peakStart = 0;
    QTimer flip;
    flip.setInterval(interval);
    QObject::connect(&flip, &QTimer::timeout, [&] {
        if (!qtItem.trayIcon() || !qtItem.trayIcon()->isVisible()) return;
        if (done == kWarmUp) {
            cpuStart = cpuMilliseconds();
            rssStart = statusKiB("VmRSS:");
            peakStart = statusKiB("VmHWM:");
        }
        if (done == kWarmUp + flips) {
            flip.stop();
            // Let the panel's last re-read be answered before the figures are taken.
            QTimer::singleShot(200, [&] {
                const double cpu = cpuMilliseconds() - cpuStart;
                std::printf(
                    "{\"flips\": %d, \"interval_ms\": %d, \"cpu_ms_per_flip\": %.3f, \"rss_kib_before\": %ld, "
                    "\"rss_kib_after\": %ld, \"peak_rss_kib_before\": %ld, \"peak_rss_kib_after\": %ld}\n",
                    flips, interval, cpu / flips, rssStart, statusKiB("VmRSS:"), peakStart, statusKiB("VmHWM:"));
                std::fflush(stdout);
                QApplication::quit();
            });
            return;
        }
        item->button()->setImage(images.systemSymbol(done % 2 ? "mic" : "mic.fill", std::nullopt));
        ++done;
    });
    flip.start();
    return QApplication::exec();
}
