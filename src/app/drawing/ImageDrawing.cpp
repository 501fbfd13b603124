/*
 * Draws a whole image source-over inside a save and restore pair, so the composition mode and
 * opacity set here do not leak to the caller; a null image draws nothing.
 */
#include "app/drawing/ImageDrawing.h"

#include <QPainter>

namespace telvo::app {

void drawInRect(QPainter& painter, const QImage& image, const QRectF& rect, double alpha) {
    if (image.isNull()) return;
    painter.save();
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // Multiplied: alpha 0.5 on a painter at 0.8 draws at 0.4.
    painter.setOpacity(painter.opacity() * alpha);
    painter.drawImage(rect, image);
    painter.restore();
}

void drawAtPoint(QPainter& painter, const QImage& image, QPointF point, double alpha) {
    if (image.isNull()) return;
    painter.save();
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setOpacity(painter.opacity() * alpha);
    painter.drawImage(point, image);
    painter.restore();
}

}  // namespace telvo::app
