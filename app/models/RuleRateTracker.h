#pragma once

#include "monitor/IPFWListingParser.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kw::app {

// The monitor's packet rates: for each loaded rule, packets per second between the last two
// listings (the counters' difference over the time between them), and a bounded history of
// those rates over the session. A rule is known by its number, its text and its place among
// rules of the same number, so a rule put in anew starts afresh.
class RuleRateTracker {
public:
    // Rates kept per rule: at the shortest refresh interval (half a minute), an hour.
    static constexpr std::size_t kHistoryLength = 120;

    struct Point {
        double time; // seconds (the clock handed to update)
        double rate; // packets per second
    };

    // Takes a listing made at the time (seconds, of any monotonic origin). Rules whose counter
    // went down since the last listing (zeroed) get no rate this time; nor do rules new in it
    // or a listing not later than the last.
    void update(const std::vector<RuleRow>& rows, double time);
    void clear();

    // The rate of the row at that index of the last listing, if it has one.
    std::optional<double> rateAt(std::size_t row) const;
    // The rates of the row's rule, oldest first; at most kHistoryLength.
    std::vector<Point> historyAt(std::size_t row) const;
    std::size_t rowCount() const { return m_rowKeys.size(); }

    // The rate alone, rounded for reading ("2.5", "0.017", "1234").
    static std::string rateNumberText(double rate);
    // "12.5 packets/s", "0.02 packets/s", "0 packets/s".
    static std::string rateText(double rate);

private:
    struct Rule {
        std::int64_t packets = 0;
        std::optional<double> rate;
        std::vector<Point> history; // a ring would save little: 120 points are moved at most
    };

    std::unordered_map<std::string, Rule> m_rules;
    std::vector<std::string> m_rowKeys;
    std::optional<double> m_lastTime;
};

} // namespace kw::app
