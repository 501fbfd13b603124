#pragma once
// The short drawing calls of a whole image: at a point with the image's own size, or stretched
// into a rectangle, source-over, at full opacity or the given alpha (multiplied into the
// painter's own opacity). Every image of the cells and views is drawn through them.
#include <QImage>
#include <QPointF>
#include <QRectF>

class QPainter;

namespace telvo::app {

void drawAtPoint(QPainter& painter, const QImage& image, QPointF point, double alpha = 1.0);
void drawInRect(QPainter& painter, const QImage& image, const QRectF& rect, double alpha = 1.0);

}  // namespace telvo::app
