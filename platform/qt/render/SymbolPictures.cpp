// Build step: draws each bundled SVG symbol at the given sizes into PNGs named NAME-SIZE.png, so that
// the program only tints finished pictures and never rasterises vector paths at run time (the SVG
// renderer and Qt's path rasteriser stay out of its memory). Each picture holds two coverages: in its
// colour channels the symbol's own (R = G = B), in its alpha the symbol together with an outline
// around it (max(1, SIZE / 24) px wide). The program paints the symbol in the palette's ink and, for
// the tray, the outline in the opposite of the ink, so that the silhouette reads on a panel of any
// colour; menus take the symbol's coverage alone.
//
// Usage: render_symbol_pictures OUTPUT_DIR SIZE,SIZE,... FILE.svg...

#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// The outline is cut from the symbol drawn this many times larger and then averaged down, so that
// its edge is smoothed as the symbol's own is.
constexpr int kSubsamples = 8;

QImage draw(QSvgRenderer& renderer, int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    painter.end();
    return image;
}

// The coverage (0..1) of the symbol widened by radius pixels, at size pixels: the disc of that radius
// around every point of the symbol, on the finer grid. Per grid point, the distance along its row to
// the nearest point of the symbol first; then the nearest over the rows within the radius.
std::vector<double> widenedCoverage(QSvgRenderer& renderer, int size, double radius) {
    const int fine = size * kSubsamples;
    const QImage symbol = draw(renderer, fine);
    const int reach = int(radius * kSubsamples);
    const long long reachSquared = (long long)(radius * kSubsamples * radius * kSubsamples);
    const int far = fine + reach + 1;
    std::vector<int> along(std::size_t(fine) * fine, far);
    for (int y = 0; y < fine; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(symbol.constScanLine(y));
        int* row = &along[std::size_t(y) * fine];
        int last = -far;
        for (int x = 0; x < fine; ++x) {
            if (qAlpha(line[x]) >= 128) last = x;
            row[x] = x - last;
        }
        last = 2 * far;
        for (int x = fine - 1; x >= 0; --x) {
            if (qAlpha(line[x]) >= 128) last = x;
            row[x] = std::min(row[x], last - x);
        }
    }
    std::vector<int> covered(std::size_t(size) * size, 0);
    for (int y = 0; y < fine; ++y) {
        for (int x = 0; x < fine; ++x) {
            for (int dy = -reach; dy <= reach; ++dy) {
                const int row = y + dy;
                if (row < 0 || row >= fine) continue;
                const long long dx = along[std::size_t(row) * fine + x];
                if (dx * dx + (long long)dy * dy <= reachSquared) {
                    ++covered[std::size_t(y / kSubsamples) * size + x / kSubsamples];
                    break;
                }
            }
        }
    }
    std::vector<double> coverage(covered.size());
    for (std::size_t i = 0; i < covered.size(); ++i) coverage[i] = covered[i] / double(kSubsamples * kSubsamples);
    return coverage;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR SIZE,SIZE,... FILE.svg...\n", argv[0]);
        return 2;
    }
    const QString output = QString::fromLocal8Bit(argv[1]);
    QList<int> sizes;
    for (const QString& size : QString::fromLocal8Bit(argv[2]).split(QLatin1Char(','))) {
        bool ok = false;
        sizes.append(size.toInt(&ok));
        if (!ok || sizes.back() <= 0) {
            std::fprintf(stderr, "%s: not a size\n", qPrintable(size));
            return 2;
        }
    }
    for (int i = 3; i < argc; ++i) {
        const QString path = QString::fromLocal8Bit(argv[i]);
        QSvgRenderer renderer(path);
        if (!renderer.isValid()) {
            std::fprintf(stderr, "%s: not a valid SVG\n", argv[i]);
            return 1;
        }
        for (const int size : sizes) {
            const QImage symbol = draw(renderer, size);
            const std::vector<double> widened = widenedCoverage(renderer, size, std::max(1.0, size / 24.0));
            QImage picture(size, size, QImage::Format_ARGB32);
            for (int y = 0; y < size; ++y) {
                const auto* from = reinterpret_cast<const QRgb*>(symbol.constScanLine(y));
                auto* to = reinterpret_cast<QRgb*>(picture.scanLine(y));
                for (int x = 0; x < size; ++x) {
                    const int own = qAlpha(from[x]);
                    // The symbol laid over its outline: never less than the symbol alone.
                    const double outline = widened[std::size_t(y) * size + x];
                    const int both = std::max(own, int(own + outline * (255 - own) + 0.5));
                    to[x] = qRgba(own, own, own, std::min(both, 255));
                }
            }
            const QString target =
                QStringLiteral("%1/%2-%3.png").arg(output, QFileInfo(path).completeBaseName()).arg(size);
            if (!picture.save(target, "PNG")) {
                std::fprintf(stderr, "%s: cannot write\n", qPrintable(target));
                return 1;
            }
        }
    }
    return 0;
}
