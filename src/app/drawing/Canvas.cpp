/*
 * Draws images, three-part images and text onto a QPainter and, when a DrawLog is given, appends
 * one DrawCall per request, so tests can check what was asked even when nothing could be drawn.
 * Images come by name from the given ImageCache, else the shared one. renderToImage runs a paint
 * function against a fresh transparent image and returns it.
 */
#include "app/drawing/Canvas.h"

#include <QFont>
#include <QFontMetricsF>

#include "app/drawing/ImageDrawing.h"

namespace telvo::app {

// Families missing on the desktop map to installed look-alikes; any other name passes through
// unchanged.
QString installedFamily(const QString& family) {
    if (family == QLatin1String("Helvetica") || family == QLatin1String("Helvetica Neue"))
        return QStringLiteral("Liberation Sans");
    if (family == QLatin1String("Menlo")) return QStringLiteral("DejaVu Sans Mono");
    return family;
}

Canvas::Canvas(QPainter& painter, DrawLog* log, ImageCache* cache)
    : painter_(painter), log_(log), cache_(cache ? cache : &ImageCache::sharedCache()) {}

void Canvas::record(DrawCall call) {
    if (log_) log_->calls.push_back(std::move(call));
}

void Canvas::imageAt(const QString& name, QPointF point, double alpha) {
    QImage image = cache_->imageNamed(name);
    // The recorded rectangle takes the image's own size; a missing image records an empty
    // rectangle at the point.
    DrawCall call = makeDrawCall(DrawCall::Kind::Image, name, QRectF(point, QSizeF(image.size())), alpha);
    record(call);
    drawAtPoint(painter_, image, point, alpha);
}

void Canvas::imageAtOrigin(const QString& name, double viewHeight, double alpha) {
    QImage image = cache_->imageNamed(name);
    // Bottom-left placement: a 20-pixel image in a 100-pixel view is drawn at y 80.
    imageAt(name, QPointF(0, viewHeight - image.height()), alpha);
}

void Canvas::imageIn(const QString& name, const QRectF& rect, double alpha) {
    QImage image = cache_->imageNamed(name);
    record(makeDrawCall(DrawCall::Kind::Image, name, rect, alpha));
    drawInRect(painter_, image, rect, alpha);
}

void Canvas::threePart(const QString& name, int leftCap, const QRectF& rect, double alpha) {
    auto item = cache_->imageWithLeftCap(name, leftCap);
    // A name with no three-part item is still recorded, then nothing is drawn.
    if (!item) {
        record(makeDrawCall(DrawCall::Kind::ThreePart, name, rect, alpha));
        return;
    }
    threePart(name, *item, rect, alpha);
}

void Canvas::threePart(const QString& name, const ImageCacheItem& item, const QRectF& rect, double alpha) {
    record(makeDrawCall(DrawCall::Kind::ThreePart, name, rect, alpha));
    item.drawInRect(painter_, rect, alpha);
}

void Canvas::text(const QString& text, const QRectF& rect, const TextStyle& style) {
    DrawCall call = makeDrawCall(DrawCall::Kind::Text, text, rect, 1.0);
    call.fontFamily = style.family;
    call.fontSize = style.size;
    // The log keeps only the red component as the grey level.
    call.grey = style.colour.redF();
    call.alignment = int(style.alignment);
    record(call);
    // Recorded first, so an empty text or rectangle still shows in the log.
    if (text.isEmpty() || rect.width() <= 0 || rect.height() <= 0) return;
    QFont font(installedFamily(style.family));
    // Truncated to whole pixels: a size of 12.5 draws at 12.
    font.setPixelSize(int(style.size));
    QFontMetricsF metrics(font);
    QString shown = style.truncateTail ? metrics.elidedText(text, Qt::ElideRight, rect.width()) : text;
    // AlignTop is added so the text starts at the rectangle's top whatever horizontal alignment
    // the style asks for.
    const Qt::Alignment align = style.alignment | Qt::AlignTop;
    painter_.save();
    painter_.setFont(font);
    // The shadow is drawn first, so the text is painted over it.
    if (style.shadow) {
        painter_.setPen(style.shadowColour);
        painter_.drawText(rect.translated(style.shadowOffset), int(align), shown);
    }
    painter_.setPen(style.colour);
    painter_.drawText(rect, int(align), shown);
    painter_.restore();
}

void Canvas::recordFill(const QString& what, const QRectF& rect, double grey) {
    DrawCall call = makeDrawCall(DrawCall::Kind::Fill, what, rect, 1.0);
    call.grey = grey;
    record(call);
}

QImage renderToImage(QSize size, const std::function<void(Canvas&)>& paint, DrawLog* log, ImageCache* cache) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    Canvas canvas(painter, log, cache);
    paint(canvas);
    // Ended before returning so every paint command has reached the image.
    painter.end();
    return image;
}

}  // namespace telvo::app
