// Build step: draws each bundled SVG symbol at the given sizes into PNGs named NAME-SIZE.png, so that
// the program only tints finished pictures and never rasterises vector paths at run time (the SVG
// renderer and Qt's path rasteriser stay out of its memory). Only the pictures' coverage (alpha) is
// used; the colour is the palette's ink, applied when they are loaded.
//
// Usage: render_symbol_pictures OUTPUT_DIR SIZE,SIZE,... FILE.svg...

#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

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
            QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            QPainter painter(&image);
            renderer.render(&painter);
            painter.end();
            const QString target =
                QStringLiteral("%1/%2-%3.png").arg(output, QFileInfo(path).completeBaseName()).arg(size);
            if (!image.save(target, "PNG")) {
                std::fprintf(stderr, "%s: cannot write\n", qPrintable(target));
                return 1;
            }
        }
    }
    return 0;
}
