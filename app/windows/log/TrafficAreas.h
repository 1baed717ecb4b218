#pragma once

#include "TrafficSummary.h"

#include <QBrush>
#include <QImage>
#include <QList>
#include <QPen>
#include <QPointF>
#include <QRectF>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kw::app {

// The entries chart for many periods: one stacked area per action, in steps a period wide.
// Period p spans p - 0.5 to p + 0.5 on the time axis, as a bar of a bar chart would; each
// action's area lies on those of the actions before it. Made from a summary on any thread.
struct TrafficAreas {
    // Up to this many periods the chart shows bars; beyond it a bar would be a few pixels wide.
    static constexpr std::size_t kMaxBars = 240;

    // Per action (in the summary's order) the upper and lower edge, two points per period.
    std::vector<QList<QPointF>> upper;
    std::vector<QList<QPointF>> lower;
    std::size_t periods = 0;
    std::int64_t highest = 0; // the tallest stack

    static bool drawnAsAreas(const TrafficSummary& summary) { return summary.periods.size() > kMaxBars; }
    static TrafficAreas stack(const TrafficSummary& summary);
};

// How the chart would paint the areas: per area its pen and brush, where the plot area lies in
// the chart and which values its edges stand for.
struct TrafficAreasPainting {
    std::shared_ptr<const TrafficAreas> areas;
    std::vector<QPen> pens;
    std::vector<QBrush> brushes;
    QRectF plotArea;
    double minX = 0;
    double maxX = 1;
    double minY = 0;
    double maxY = 1;
    qreal devicePixelRatio = 1;
    bool antialiased = false;

    // The pixels the image covers: the plot area widened to whole pixels.
    QRect imageRect() const { return plotArea.toAlignedRect(); }
    // Paints every area, each in turn over those before it, clipped to the plot area, into a
    // transparent image of imageRect(): the same pixels the chart's own area series would
    // paint there. Uses no widget or chart object, so it may run on any thread.
    QImage paint() const;
};

} // namespace kw::app
