/*
 * Draws SVG resources into pixmaps of a given size and shows them in a fixed-size, clickable
 * label. RenderPicture centres the picture in a transparent box and keeps its proportions, and it
 * can grey the result out. TPicture renders its source only when the path changes, and it emits
 * clicked on a left press.
 */
#include "app/pictures.h"

#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QSvgRenderer>

static void InitResourcesOutsideNamespace() {
    // Q_INIT_RESOURCE has to be used outside any namespace, so this wrapper sits at file scope and
    // InitAppResources calls it.
    Q_INIT_RESOURCE(resources);
}

namespace nuvar {

void InitAppResources() {
    InitResourcesOutsideNamespace();
}

QPixmap RenderPicture(const QString& path, QSize size, bool grey) {
    QImage img(size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QSvgRenderer svg(path);
    // A path that does not load leaves a fully transparent pixmap of the requested size.
    if (svg.isValid()) {
        QPainter p(&img);
        // Keep the picture's proportions inside the box.
        QSizeF s = svg.defaultSize();
        // For example, a default size of 100x50 in a 32x32 box scales to 32x16, and the next line
        // places it at y = 8.
        s.scale(size, Qt::KeepAspectRatio);
        const QRectF target((size.width() - s.width()) / 2, (size.height() - s.height()) / 2,
                            s.width(), s.height());
        svg.render(&p, target);
    }
    if (grey) {
        // Converts to straight (non-premultiplied) ARGB so that the formula below reads and writes
        // unscaled colour values.
        img = img.convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < img.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
            for (int x = 0; x < img.width(); ++x) {
                // Grey is lifted into 120..247 and alpha drops to three quarters, so opaque black
                // becomes grey 120 at alpha 191.
                const int g = 120 + qGray(line[x]) / 2;
                line[x] = qRgba(g, g, g, qAlpha(line[x]) * 3 / 4);
            }
        }
    }
    return QPixmap::fromImage(img);
}

TPicture::TPicture(const QString& objectName, QSize size, QWidget* parent)
    : QLabel(parent), fSize(size) {
    setObjectName(objectName);
    setFixedSize(size);
    setAlignment(Qt::AlignCenter);
}

void TPicture::SetSource(const QString& path) {
    // Setting the same path again skips re-rendering, and an empty path clears the pixmap.
    if (path == fPath) return;
    fPath = path;
    if (path.isEmpty())
        clear();
    else
        setPixmap(RenderPicture(path, fSize));
}

void TPicture::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) emit clicked();
    QLabel::mousePressEvent(e);
}

} // namespace nuvar
