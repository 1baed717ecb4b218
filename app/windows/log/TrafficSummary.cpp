#include "TrafficSummary.h"

#include "adapters/LogArchive.h"

#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <map>
#include <thread>
#include <tuple>
#include <unordered_map>

namespace kw::app {

namespace {

std::int64_t number(std::optional<std::string_view> text)
{
    std::int64_t value = 0;
    if (text) {
        std::from_chars(text->data(), text->data() + text->size(), value);
    }
    return value;
}

// A stored time stamp (or its first 10 or 13 characters) as a time in UTC, so that every day
// has 24 hours; invalid when it reads otherwise.
QDateTime parseStamp(const std::string& text)
{
    const QString s = QString::fromStdString(text);
    const QDate date = QDate::fromString(s.left(10), QStringLiteral("yyyy-MM-dd"));
    QTime time(0, 0);
    if (s.size() == 13) {
        time = QTime::fromString(s.mid(11), QStringLiteral("HH"));
    } else if (s.size() == 19) {
        time = QTime::fromString(s.mid(11), QStringLiteral("HH:mm:ss"));
    } else if (s.size() != 10) {
        return {};
    }
    if (!date.isValid() || !time.isValid() || (s.size() > 10 && s.at(10) != QLatin1Char(' '))) {
        return {};
    }
    return QDateTime(date, time, QTimeZone::utc());
}

// The periods from the first to the last, with those without entries, or the given ones when a
// label does not read as a time or there would be too many.
std::vector<std::string> filledPeriods(const std::vector<std::string>& periods, TrafficPeriod period)
{
    if (periods.size() < 2) {
        return periods;
    }
    const char* format = period == TrafficPeriod::Hour ? "yyyy-MM-dd HH" : "yyyy-MM-dd";
    const QDateTime first = parseStamp(periods.front());
    const QDateTime last = parseStamp(periods.back());
    if (!first.isValid() || !last.isValid() || last < first) {
        return periods;
    }
    const qint64 step = period == TrafficPeriod::Hour ? 3600 : 86400;
    const qint64 count = first.secsTo(last) / step + 1;
    if (count > TrafficSummary::kMaxFilledPeriods) {
        return periods;
    }
    std::vector<std::string> filled;
    filled.reserve(static_cast<std::size_t>(count));
    for (qint64 i = 0; i < count; ++i) {
        filled.push_back(first.addSecs(i * step).toString(QString::fromLatin1(format)).toStdString());
    }
    // Every period with entries must have its place; otherwise keep the labels as they are.
    for (const std::string& p : periods) {
        if (!std::binary_search(filled.begin(), filled.end(), p)) {
            return periods;
        }
    }
    return filled;
}

} // namespace

std::string TrafficSummary::actionKind(std::string_view action)
{
    const std::size_t space = action.find(' ');
    std::string kind(action.substr(0, space));
    if (kind.empty()) {
        return "(none)";
    }
    for (std::size_t i = 0; i < kind.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(kind[i]);
        if (c < 0x80) {
            kind[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
        }
    }
    return kind;
}

void TrafficSummary::countSetSpan(SQLDatabase& database, const std::optional<LogSearch>& search)
{
    const std::vector<SQLValue> values = searchValues(search);
    if (!search) {
        // Without a condition: the count from the smallest index, the span from the ends of the
        // time stamp index, each without reading the table.
        SQLStatement count = database.prepare("SELECT count(*) FROM log_archive");
        if (count.step()) {
            total = number(count.columnText(0));
        }
        for (auto [function, target] : { std::pair("min", &first), std::pair("max", &last) }) {
            SQLStatement end = database.prepare(std::string("SELECT ") + function + "(timestamp) FROM log_archive");
            if (end.step()) {
                *target = std::string(end.columnText(0).value_or(""));
            }
        }
        return;
    }
    SQLStatement statement = database.prepare(
        "SELECT count(*), min(timestamp), max(timestamp) FROM log_archive" + whereClause(search), values);
    if (statement.step()) {
        total = number(statement.columnText(0));
        first = std::string(statement.columnText(1).value_or(""));
        last = std::string(statement.columnText(2).value_or(""));
    }
}

void TrafficSummary::countPeriods(SQLDatabase& database, const std::optional<LogSearch>& search)
{
    // Entries per period and action. The action's first word is taken in C++: SQLite would
    // have to build a text per row for it.
    const std::string bucket = "substr(timestamp, 1, " + std::to_string(period == TrafficPeriod::Hour ? 13 : 10) + ")";
    SQLStatement statement = database.prepare("SELECT " + bucket + " AS period, action, count(*) FROM log_archive" +
                                                  whereClause(search) + " GROUP BY period, action ORDER BY period",
                                              searchValues(search));
    std::map<std::string, std::map<std::string, std::int64_t>> byAction; // period -> action -> count
    while (statement.step()) {
        byAction[std::string(statement.columnText(0).value_or(""))][std::string(statement.columnText(1).value_or(""))] +=
            number(statement.columnText(2));
    }
    fillPeriods(byAction);
}

void TrafficSummary::fillPeriods(const std::map<std::string, std::map<std::string, std::int64_t>>& byAction)
{
    std::map<std::string, std::map<std::string, std::int64_t>> byKind; // kind -> period -> count
    std::map<std::string, std::int64_t> kindTotals;
    std::vector<std::string> found;
    for (const auto& [p, actionCounts] : byAction) {
        found.push_back(p);
        for (const auto& [action, n] : actionCounts) {
            const std::string kind = actionKind(action);
            byKind[kind][p] += n;
            kindTotals[kind] += n;
        }
    }
    periods = filledPeriods(found, period);
    for (const auto& [kind, count] : kindTotals) {
        actions.push_back(kind);
    }
    std::stable_sort(actions.begin(), actions.end(),
                     [&](const std::string& a, const std::string& b) { return kindTotals[a] > kindTotals[b]; });
    for (const std::string& kind : actions) {
        const auto& perPeriod = byKind[kind];
        std::vector<std::int64_t> row;
        row.reserve(periods.size());
        for (const std::string& p : periods) {
            const auto it = perPeriod.find(p);
            row.push_back(it == perPeriod.end() ? 0 : it->second);
        }
        counts.push_back(std::move(row));
    }
}

void TrafficSummary::countTops(SQLDatabase& database, const std::optional<LogSearch>& search)
{
    const std::vector<SQLValue> values = searchValues(search);
    {
        // Along the source host index.
        SQLStatement statement =
            database.prepare("SELECT src_host, count(*) AS n FROM log_archive" + whereClause(search) +
                                 " GROUP BY src_host ORDER BY n DESC, src_host LIMIT " + std::to_string(kTopCount),
                             values);
        while (statement.step()) {
            topSources.emplace_back(std::string(statement.columnText(0).value_or("")), number(statement.columnText(1)));
        }
    }
    // A missing port is stored as the text "(null)" and is no port.
    SQLStatement statement = database.prepare("SELECT dst_port AS port, count(*) AS n FROM log_archive" +
                                                  whereClause(search, "typeof(dst_port) = 'integer'") +
                                                  " GROUP BY dst_port ORDER BY n DESC, port LIMIT " +
                                                  std::to_string(kTopCount),
                                              values);
    while (statement.step()) {
        topPorts.emplace_back(static_cast<int>(number(statement.columnText(0))), number(statement.columnText(1)));
    }
}

namespace {

// Hash lookups by string_view without making a string per row.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view> {}(text); }
};
template <typename Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

// The first count characters of a UTF-8 text, as SQLite's substr() counts them.
std::string_view characterPrefix(std::string_view text, std::size_t count)
{
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
            ++i;
        }
    }
    return text.substr(0, i);
}

// Counts per integer key in one open-addressed table: a million rows of tens of thousands of
// source addresses are counted without a node per key.
class CountTable {
public:
    void add(std::uint64_t key, std::int64_t n)
    {
        if ((m_used + 1) * 2 > m_keys.size()) {
            grow();
        }
        std::size_t i = slot(key);
        const std::size_t mask = m_keys.size() - 1;
        while (m_keys[i] != kEmpty && m_keys[i] != key) {
            i = (i + 1) & mask;
        }
        if (m_keys[i] == kEmpty) {
            m_keys[i] = key;
            ++m_used;
        }
        m_counts[i] += n;
    }
    template <typename Visit>
    void forEach(Visit&& visit) const
    {
        for (std::size_t i = 0; i < m_keys.size(); ++i) {
            if (m_keys[i] != kEmpty) {
                visit(m_keys[i], m_counts[i]);
            }
        }
    }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t { 0 };
    std::size_t slot(std::uint64_t key) const
    {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> (64 - m_bits));
    }
    void grow()
    {
        std::vector<std::uint64_t> keys(std::size_t { 1 } << (m_bits + 1), kEmpty);
        std::vector<std::int64_t> counts(keys.size(), 0);
        std::swap(keys, m_keys);
        std::swap(counts, m_counts);
        ++m_bits;
        m_used = 0;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] != kEmpty) {
                add(keys[i], counts[i]);
            }
        }
    }
    std::vector<std::uint64_t> m_keys;
    std::vector<std::int64_t> m_counts;
    std::size_t m_used = 0;
    int m_bits = 9;
};

// A dotted IPv4 address written as the parser writes it (four decimal numbers up to 255,
// without leading zeros) as a number; none for any other text, which is then counted as text.
// The address is written back exactly as it was read.
std::optional<std::uint32_t> plainAddress(std::string_view text)
{
    std::uint32_t address = 0;
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') {
                return std::nullopt;
            }
            ++i;
        }
        const std::size_t start = i;
        unsigned value = 0;
        while (i < text.size() && i - start < 4 && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        const std::size_t digits = i - start;
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[start] == '0')) {
            return std::nullopt;
        }
        address = (address << 8) | value;
    }
    if (i != text.size()) {
        return std::nullopt;
    }
    return address;
}

std::string addressText(std::uint32_t address)
{
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 255) + '.' +
           std::to_string((address >> 8) & 255) + '.' + std::to_string(address & 255);
}

// The few actions of one period, counted by their text.
using ActionCounts = std::vector<std::pair<std::string, std::int64_t>>;

std::int64_t& actionEntry(ActionCounts& counts, std::string_view action)
{
    for (auto& [text, n] : counts) {
        if (text == action) {
            return n;
        }
    }
    return counts.emplace_back(std::string(action), 0).second;
}

} // namespace

// What one pass over (a part of) the matching rows counts: the same figures the GROUP BY
// queries give, per hour (a day's figures are the sums of its hours).
struct TrafficTally {
    static constexpr std::size_t kPortRange = 65536;

    std::int64_t total = 0;
    std::optional<std::string> first;
    std::optional<std::string> last;
    TextMap<ActionCounts> hours; // hour -> action -> count
    CountTable addresses;        // sources that are plain IPv4 addresses
    TextMap<std::int64_t> sources; // the other sources
    std::int64_t sourcesNull = 0;
    std::vector<std::int64_t> ports = std::vector<std::int64_t>(kPortRange, 0); // ports 0 to 65535
    std::map<std::int64_t, std::int64_t> otherPorts;

    void add(const TrafficTally& other)
    {
        total += other.total;
        if (other.first && (!first || *other.first < *first)) {
            first = other.first;
        }
        if (other.last && (!last || *other.last > *last)) {
            last = other.last;
        }
        for (const auto& [hour, actions] : other.hours) {
            auto& mine = hours[hour];
            for (const auto& [action, n] : actions) {
                actionEntry(mine, action) += n;
            }
        }
        other.addresses.forEach([this](std::uint64_t address, std::int64_t n) { addresses.add(address, n); });
        for (const auto& [source, n] : other.sources) {
            sources[source] += n;
        }
        sourcesNull += other.sourcesNull;
        for (std::size_t port = 0; port < kPortRange; ++port) {
            ports[port] += other.ports[port];
        }
        for (const auto& [port, n] : other.otherPorts) {
            otherPorts[port] += n;
        }
    }
};

namespace {

template <typename Map>
typename Map::mapped_type& entry(Map& map, std::string_view key)
{
    auto it = map.find(key);
    if (it == map.end()) {
        it = map.emplace(std::string(key), typename Map::mapped_type {}).first;
    }
    return it->second;
}

// Counts the matching rows whose log_id lies in [low, high] in one pass.
void tallyRange(SQLDatabase& database, const std::optional<LogSearch>& search, std::int64_t low, std::int64_t high,
                TrafficTally& tally)
{
    SQLStatement statement = database.prepare("SELECT timestamp, action, src_host, dst_port FROM log_archive" +
                                              whereClause(search, "log_id BETWEEN ? AND ?"));
    int parameter = 1;
    std::string bound;
    if (search) {
        bound = search->boundValue();
        statement.bindText(parameter++, bound);
    }
    statement.bindInt64(parameter++, low);
    statement.bindInt64(parameter, high);
    std::string lastHour;
    ActionCounts* hourActions = nullptr;
    while (statement.step()) {
        ++tally.total;
        const auto stamp = statement.columnText(0);
        if (stamp) {
            if (!tally.first || *stamp < *tally.first) {
                tally.first = std::string(*stamp);
            }
            if (!tally.last || *stamp > *tally.last) {
                tally.last = std::string(*stamp);
            }
        }
        // Rows come mostly in time order: the hour of the row before is usually this one's.
        const std::string_view hour = stamp ? characterPrefix(*stamp, 13) : std::string_view();
        if (hourActions == nullptr || hour != lastHour) {
            lastHour = std::string(hour);
            hourActions = &entry(tally.hours, hour);
        }
        ++actionEntry(*hourActions, statement.columnText(1).value_or(std::string_view()));
        if (const auto source = statement.columnText(2)) {
            if (const auto address = plainAddress(*source)) {
                tally.addresses.add(*address, 1);
            } else {
                ++entry(tally.sources, *source);
            }
        } else {
            ++tally.sourcesNull;
        }
        // A port counts when it is a number: a missing one is stored as the text "(null)".
        if (const auto value = statement.columnInteger(3)) {
            const std::int64_t port = *value;
            if (port >= 0 && port < static_cast<std::int64_t>(TrafficTally::kPortRange)) {
                ++tally.ports[static_cast<std::size_t>(port)];
            } else {
                ++tally.otherPorts[port];
            }
        }
    }
}

} // namespace

std::shared_ptr<const TrafficTally> TrafficSummary::tally(SQLDatabase& database, SQLDatabase* second,
                                                          const std::optional<LogSearch>& search)
{
    std::int64_t low = 0;
    std::int64_t high = -1;
    {
        SQLStatement ends = database.prepare("SELECT min(log_id), max(log_id) FROM log_archive");
        if (ends.step() && ends.columnText(0)) {
            low = number(ends.columnText(0));
            high = number(ends.columnText(1));
        }
    }
    auto counted = std::make_shared<TrafficTally>();
    TrafficTally& tally = *counted;
    if (high >= low) {
        // The two halves of the table on two cores when there is a second connection.
        const std::int64_t middle = second != nullptr ? low + (high - low) / 2 : high;
        TrafficTally upper;
        std::exception_ptr upperFailure;
        std::thread upperThread;
        if (second != nullptr) {
            upperThread = std::thread([&] {
                try {
                    tallyRange(*second, search, middle + 1, high, upper);
                } catch (...) {
                    upperFailure = std::current_exception();
                }
            });
        }
        struct Join {
            std::thread& thread;
            ~Join()
            {
                if (thread.joinable()) {
                    thread.join();
                }
            }
        } join { upperThread };
        tallyRange(database, search, low, middle, tally);
        if (upperThread.joinable()) {
            upperThread.join();
        }
        if (upperFailure) {
            std::rethrow_exception(upperFailure);
        }
        tally.add(upper);
    }
    return counted;
}

TrafficSummary TrafficSummary::fromTally(const TrafficTally& tally, TrafficPeriod chosen)
{
    TrafficSummary summary;
    summary.summarise(tally, chosen);
    return summary;
}

void TrafficSummary::summarise(const TrafficTally& tally, TrafficPeriod chosen)
{
    total = tally.total;
    first = tally.first.value_or("");
    last = tally.last.value_or("");
    period = chosen == TrafficPeriod::Automatic ? automaticPeriod() : chosen;
    if (total == 0) {
        return;
    }
    std::map<std::string, std::map<std::string, std::int64_t>> byAction;
    for (const auto& [hour, hourActions] : tally.hours) {
        auto& counted = byAction[std::string(period == TrafficPeriod::Hour ? std::string_view(hour)
                                                                            : characterPrefix(hour, 10))];
        for (const auto& [action, n] : hourActions) {
            counted[action] += n;
        }
    }
    fillPeriods(byAction);

    // Most entries first, ties by value (SQL NULL before any text, texts bytewise).
    std::vector<std::tuple<std::int64_t, bool, std::string>> sources;
    if (tally.sourcesNull > 0) {
        sources.emplace_back(tally.sourcesNull, false, std::string());
    }
    for (const auto& [source, n] : tally.sources) {
        sources.emplace_back(n, true, source);
    }
    // Only addresses that may still be among the busiest are written out as text.
    std::vector<std::pair<std::int64_t, std::uint32_t>> addresses;
    tally.addresses.forEach([&](std::uint64_t address, std::int64_t n) {
        addresses.emplace_back(n, static_cast<std::uint32_t>(address));
    });
    if (addresses.size() > static_cast<std::size_t>(kTopCount)) {
        std::nth_element(addresses.begin(), addresses.begin() + (kTopCount - 1), addresses.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        const std::int64_t least = addresses[kTopCount - 1].first;
        std::erase_if(addresses, [least](const auto& a) { return a.first < least; });
    }
    for (const auto& [n, address] : addresses) {
        sources.emplace_back(n, true, addressText(address));
    }
    const auto busiest = [](const auto& a, const auto& b) {
        if (std::get<0>(a) != std::get<0>(b)) {
            return std::get<0>(a) > std::get<0>(b);
        }
        return std::tie(std::get<1>(a), std::get<2>(a)) < std::tie(std::get<1>(b), std::get<2>(b));
    };
    const std::size_t sourceCount = std::min<std::size_t>(kTopCount, sources.size());
    std::partial_sort(sources.begin(), sources.begin() + static_cast<std::ptrdiff_t>(sourceCount), sources.end(),
                      busiest);
    for (std::size_t i = 0; i < sourceCount; ++i) {
        topSources.emplace_back(std::get<2>(sources[i]), std::get<0>(sources[i]));
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> ports(tally.otherPorts.begin(), tally.otherPorts.end());
    for (std::size_t port = 0; port < TrafficTally::kPortRange; ++port) {
        if (tally.ports[port] > 0) {
            ports.emplace_back(static_cast<std::int64_t>(port), tally.ports[port]);
        }
    }
    const std::size_t portCount = std::min<std::size_t>(kTopCount, ports.size());
    std::partial_sort(ports.begin(), ports.begin() + static_cast<std::ptrdiff_t>(portCount), ports.end(),
                      [](const auto& a, const auto& b) {
                          return a.second != b.second ? a.second > b.second : a.first < b.first;
                      });
    for (std::size_t i = 0; i < portCount; ++i) {
        topPorts.emplace_back(static_cast<int>(ports[i].first), ports[i].second);
    }
}

TrafficPeriod TrafficSummary::automaticPeriod() const
{
    const QDateTime from = parseStamp(first);
    const QDateTime to = parseStamp(last);
    return from.isValid() && to.isValid() && from.secsTo(to) <= qint64(kHourlySpanHours) * 3600 ? TrafficPeriod::Hour
                                                                                                  : TrafficPeriod::Day;
}

TrafficSummary TrafficSummary::compute(SQLDatabase& database, const std::optional<LogSearch>& search,
                                       TrafficPeriod period, SQLDatabase* second, bool scan)
{
    TrafficSummary summary;
    if (scan) {
        return fromTally(*tally(database, second, search), period);
    }
    summary.countSetSpan(database, search);
    summary.period = period == TrafficPeriod::Automatic ? summary.automaticPeriod() : period;
    if (summary.total > 0) {
        summary.countPeriods(database, search);
        summary.countTops(database, search);
    }
    return summary;
}

} // namespace kw::app
