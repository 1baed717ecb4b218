/*
 * update rebuilds the rule map from each listing. It carries over each rule's history and computes
 * rates from the previous listing's counters. m_rowKeys keeps the listing's row order, so rateAt
 * and historyAt answer by row index. A rule's key joins its number, its text and how many
 * identical rules came before it in the listing.
 */
#include "RuleRateTracker.h"

#include <cmath>
#include <cstdio>

namespace kw::app {

void RuleRateTracker::update(const std::vector<RuleRow>& rows, double time)
{
    // later is false on the first update or when time has not advanced, so seconds is never zero
    // where it divides.
    const bool later = m_lastTime && time > *m_lastTime;
    const double seconds = later ? time - *m_lastTime : 0;
    std::unordered_map<std::string, Rule> rules;
    rules.reserve(rows.size());
    std::vector<std::string> keys;
    keys.reserve(rows.size());
    std::unordered_map<std::string, int> seen; // number + text -> rules of it so far
    for (const RuleRow& row : rows) {
        const std::string rule = row.text(RuleKey::OrderItem) + '\n' + row.text(RuleKey::FilterItem);
        // Example: two identical rules get places 0 and 1, giving keys ending in "\n0" and "\n1".
        const int place = seen[rule]++;
        std::string key = rule + '\n' + std::to_string(place);
        Rule state;
        // A row without a packet counter counts as 0.
        state.packets = row.number(RuleKey::PacketItem).value_or(0);
        const auto old = m_rules.find(key);
        if (old != m_rules.end()) {
            state.history = std::move(old->second.history);
            // Example: 600 packets after 500, 30 s apart, gives 100 / 30 ≈ 3.33 packets/s. A
            // counter that went down gives no rate and keeps the history as it was.
            if (later && state.packets >= old->second.packets) {
                state.rate = static_cast<double>(state.packets - old->second.packets) / seconds;
                // At kHistoryLength the oldest point is dropped first.
                if (state.history.size() == kHistoryLength) {
                    state.history.erase(state.history.begin());
                }
                state.history.push_back({ time, *state.rate });
            }
        }
        rules.emplace(key, std::move(state));
        keys.push_back(std::move(key));
    }
    // Rules no longer loaded are forgotten with their history.
    m_rules = std::move(rules);
    m_rowKeys = std::move(keys);
    // m_lastTime only moves forward; an earlier time leaves it as it was.
    if (!m_lastTime || time > *m_lastTime) {
        m_lastTime = time;
    }
}

void RuleRateTracker::clear()
{
    m_rules.clear();
    m_rowKeys.clear();
    m_lastTime.reset();
}

std::optional<double> RuleRateTracker::rateAt(std::size_t row) const
{
    if (row >= m_rowKeys.size()) {
        return std::nullopt;
    }
    // at() finds every key here, because each key in m_rowKeys was inserted into m_rules in the
    // same update.
    return m_rules.at(m_rowKeys[row]).rate;
}

std::vector<RuleRateTracker::Point> RuleRateTracker::historyAt(std::size_t row) const
{
    if (row >= m_rowKeys.size()) {
        return {};
    }
    return m_rules.at(m_rowKeys[row]).history;
}

std::string RuleRateTracker::rateNumberText(double rate)
{
    char text[64];
    // Examples: 0 gives "0", 99.96 gives "100", 12.34 gives "12.3" and 0.01666 gives "0.017".
    if (rate == 0) {
        std::snprintf(text, sizeof text, "0");
    } else if (rate >= 99.95) { // what would read "100.0"
        std::snprintf(text, sizeof text, "%.0f", rate);
    } else if (rate >= 1) {
        std::snprintf(text, sizeof text, "%.1f", rate);
    } else {
        std::snprintf(text, sizeof text, "%.2g", rate);
    }
    return text;
}

std::string RuleRateTracker::rateText(double rate)
{
    return rateNumberText(rate) + " packets/s";
}

} // namespace kw::app
