/*
 * Builds the entries chart's stacked step areas from a traffic summary and paints them into an
 * image off the chart. stack keeps a running height per period, so each action's lower edge is the
 * upper edge of the action before it. paint maps every edge point through the value ranges into
 * plot-area pixels. It then joins each upper edge with its reversed lower edge into one closed
 * outline and draws it with that action's pen and brush.
 */
#include "TrafficAreas.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace kw::app {

TrafficAreas TrafficAreas::stack(const TrafficSummary& summary)
{
    TrafficAreas areas;
    const std::size_t count = summary.periods.size();
    areas.periods = count;
    // below[p] is the stack height reached so far in period p: zero before the first action, the
    // whole stack after the last.
    std::vector<std::int64_t> below(count, 0);
    for (std::size_t a = 0; a < summary.actions.size(); ++a) {
        QList<QPointF> lowerPoints;
        QList<QPointF> upperPoints;
        lowerPoints.reserve(static_cast<qsizetype>(count * 2));
        upperPoints.reserve(static_cast<qsizetype>(count * 2));
        const std::vector<std::int64_t>& counts = summary.counts[a];
        for (std::size_t p = 0; p < count; ++p) {
            const double from = static_cast<double>(p) - 0.5;
            const double to = static_cast<double>(p) + 0.5;
            const auto low = static_cast<qreal>(below[p]);
            // A counts row shorter than the periods adds nothing there; e.g. a first action with
            // counts {3, 5} gets edges 0 to 3 and 0 to 5.
            below[p] += p < counts.size() ? counts[p] : 0;
            const auto high = static_cast<qreal>(below[p]);
            lowerPoints << QPointF(from, low) << QPointF(to, low);
            upperPoints << QPointF(from, high) << QPointF(to, high);
        }
        areas.upper.push_back(std::move(upperPoints));
        areas.lower.push_back(std::move(lowerPoints));
    }
    // With no periods below is empty, and max_element would return its end.
    areas.highest = count == 0 ? 0 : *std::max_element(below.begin(), below.end());
    return areas;
}

namespace {

// One edge as the chart draws a line: from its first point through every other, each point
// placed as the chart's value axes place it in a plot area of the given size.
QPainterPath edgePath(const QList<QPointF>& points, const TrafficAreasPainting& painting)
{
    QPainterPath path;
    const qreal spanX = painting.maxX - painting.minX;
    const qreal spanY = painting.maxY - painting.minY;
    // A zero span would divide by zero; the empty path draws nothing.
    if (points.isEmpty() || qFuzzyIsNull(spanX) || qFuzzyIsNull(spanY)) {
        return path;
    }
    const qreal deltaX = painting.plotArea.width() / spanX;
    const qreal deltaY = painting.plotArea.height() / spanY;
    const qreal height = painting.plotArea.height();
    const auto place = [&](const QPointF& point) {
        // Pixel rows grow downward, so y is flipped: minY 0, maxY 10, height 100 and value 3 give
        // y 70.
        return QPointF((point.x() - painting.minX) * deltaX, height - (point.y() - painting.minY) * deltaY);
    };
    path.moveTo(place(points.front()));
    for (qsizetype i = 1; i < points.size(); ++i) {
        path.lineTo(place(points[i]));
    }
    return path;
}

} // namespace

QImage TrafficAreasPainting::paint() const
{
    const QRect pixels = imageRect();
    if (pixels.isEmpty() || !areas) {
        return {};
    }
    // Sized in device pixels and rounded up, e.g. 101 pixels at ratio 1.5 give 152.
    QImage image(QSize(static_cast<int>(std::ceil(pixels.width() * devicePixelRatio)),
                       static_cast<int>(std::ceil(pixels.height() * devicePixelRatio))),
                 QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) {
        return {};
    }
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, antialiased);
    // The image's corner is the plot area's corner rounded down to a whole pixel: the areas are
    // drawn as far from it as in the chart, so the same pixels are covered.
    painter.translate(plotArea.topLeft() - QPointF(pixels.topLeft()));
    const QRectF clip(QPointF(0, 0), plotArea.size());
    for (std::size_t a = 0; a < areas->upper.size(); ++a) {
        QPainterPath path = edgePath(areas->upper[a], *this);
        if (!path.isEmpty()) {
            // Reversed so the outline runs along the top edge and back along the bottom.
            path.connectPath(edgePath(areas->lower[a], *this).toReversed());
            path.closeSubpath();
        }
        painter.save();
        painter.setPen(a < pens.size() ? pens[a] : QPen());
        painter.setBrush(a < brushes.size() ? brushes[a] : QBrush());
        painter.setClipRect(clip);
        painter.drawPath(path);
        painter.restore();
    }
    return image;
}

} // namespace kw::app
