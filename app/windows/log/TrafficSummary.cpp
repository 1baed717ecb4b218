#include "TrafficSummary.h"

#include "adapters/LogArchive.h"

#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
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

// The first count characters of a text, as SQLite's substr() counts them: a byte from 0xC0 up
// begins a character that takes the bytes 0x80 to 0xBF after it; any other byte is a character
// of its own (also 0x80 to 0xBF where no such byte stands before it, in a text not UTF-8).
std::string_view characterPrefix(std::string_view text, std::size_t count)
{
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) {
        if (static_cast<unsigned char>(text[i++]) >= 0xC0) {
            while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
                ++i;
            }
        }
    }
    return text.substr(0, i);
}

// Counts per IPv4 address in one open-addressed table of 8-byte slots: the address in the upper
// half, its count in the lower, a count of 0 marking a free slot. Tens of thousands of sources
// then fit the processor's cache, which a million rows in no order of source reach at random
// (two arrays of keys and counts twice as wide missed it on most rows). The part of a count
// beyond 32 bits is kept in a map beside the table.
class AddressCounts {
public:
    // n is at least 1.
    void add(std::uint32_t address, std::int64_t n)
    {
        if ((m_used + 1) * 4 > m_slots.size() * 3) {
            grow();
        }
        const std::size_t mask = m_slots.size() - 1;
        std::size_t i = slot(address);
        while (m_slots[i] != 0 && (m_slots[i] >> 32) != address) {
            i = (i + 1) & mask;
        }
        std::uint64_t& entry = m_slots[i];
        if (entry == 0) {
            entry = std::uint64_t { address } << 32;
            ++m_used;
        }
        // A free slot has room for at least 1, so the slot is taken from here on.
        const std::uint64_t room = kMaxCount - (entry & kMaxCount);
        const std::uint64_t here = std::min(static_cast<std::uint64_t>(n), room);
        entry += here;
        if (static_cast<std::uint64_t>(n) > here) {
            m_beyond[address] += n - static_cast<std::int64_t>(here);
        }
    }
    // Counts the address once, a little later: its slot is fetched into the cache now and
    // counted on the next call (or by flush), while the next row is read meanwhile. A row's
    // address is seldom in the cache, and waiting for it was most of the counting's time.
    void addSoon(std::uint32_t address)
    {
        flush();
        if (!m_slots.empty()) {
            __builtin_prefetch(&m_slots[slot(address)], 1);
        }
        m_pending = address;
        m_hasPending = true;
    }
    // Counts what addSoon left to count; before the counts are read.
    void flush()
    {
        if (m_hasPending) {
            m_hasPending = false;
            add(m_pending, 1);
        }
    }
    // Visits every address once with its whole count (after flush).
    template <typename Visit>
    void forEach(Visit&& visit) const
    {
        for (const std::uint64_t entry : m_slots) {
            if (entry == 0) {
                continue;
            }
            const auto address = static_cast<std::uint32_t>(entry >> 32);
            std::int64_t n = static_cast<std::int64_t>(entry & kMaxCount);
            if (!m_beyond.empty()) {
                if (const auto it = m_beyond.find(address); it != m_beyond.end()) {
                    n += it->second;
                }
            }
            visit(address, n);
        }
    }

private:
    static constexpr std::uint64_t kMaxCount = 0xFFFFFFFFu;
    std::size_t slot(std::uint32_t address) const
    {
        return static_cast<std::size_t>((std::uint64_t { address } * 0x9E3779B97F4A7C15ULL) >> (64 - m_bits));
    }
    void grow()
    {
        std::vector<std::uint64_t> old(m_slots.empty() ? std::size_t { 1 } << m_bits : m_slots.size() * 2, 0);
        std::swap(old, m_slots);
        if (!old.empty()) {
            ++m_bits;
        }
        const std::size_t mask = m_slots.size() - 1;
        for (const std::uint64_t entry : old) {
            if (entry != 0) {
                std::size_t i = slot(static_cast<std::uint32_t>(entry >> 32));
                while (m_slots[i] != 0) {
                    i = (i + 1) & mask;
                }
                m_slots[i] = entry;
            }
        }
    }
    std::vector<std::uint64_t> m_slots;
    std::uint32_t m_pending = 0;
    bool m_hasPending = false;
    std::size_t m_used = 0;
    int m_bits = 10;
    std::map<std::uint32_t, std::int64_t> m_beyond;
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
    AddressCounts addresses;     // sources that are plain IPv4 addresses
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
        other.addresses.forEach([this](std::uint32_t address, std::int64_t n) { addresses.add(address, n); });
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

// The characters of a time stamp that name its hour: "2026-12-05 14".
constexpr std::size_t kHourLength = 13;

// True for an hour of kHourLength ASCII characters.
bool isPlainHour(std::string_view hour)
{
    return hour.size() == kHourLength &&
           std::all_of(hour.begin(), hour.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// True when the stamp's hour (characterPrefix(stamp, kHourLength)) is the plain hour given,
// found without counting characters: the stamp begins with its bytes, and after ASCII ones
// nothing more belongs to the last character.
bool sameHour(std::string_view stamp, std::string_view hour, bool plain)
{
    return plain && stamp.size() >= kHourLength && std::memcmp(stamp.data(), hour.data(), kHourLength) == 0;
}

// The place in tallyRange's SELECT of a search's column, when it is read there anyway; -1
// otherwise.
int readColumn(const LogSearch& search)
{
    constexpr std::array<std::string_view, 3> kRead = { "timestamp", "action", "src_host" };
    const auto it = std::find(kRead.begin(), kRead.end(), search.column);
    return it == kRead.end() ? -1 : static_cast<int>(it - kRead.begin());
}

// Counts the matching rows whose log_id lies in [low, high] in one pass. A "begins with",
// "contains" or "ends with" search on a column read anyway is matched here rather than by
// SQLite's LIKE where the two surely agree: SQLite would read the value for LIKE and again
// for the row, and call the function on every row.
void tallyRange(SQLDatabase& database, const std::optional<LogSearch>& search, std::int64_t low, std::int64_t high,
                TrafficTally& tally)
{
    std::optional<PlainLikeMatch> plain;
    int matchedColumn = -1;
    if (search && (matchedColumn = readColumn(*search)) >= 0) {
        plain = PlainLikeMatch::of(*search);
        if (plain && !PlainLikeMatch::agreesWith(database)) {
            plain.reset();
        }
    }
    const std::optional<LogSearch> condition = plain ? std::nullopt : search;
    SQLStatement statement = database.prepare("SELECT timestamp, action, src_host, dst_port FROM log_archive" +
                                              whereClause(condition, "log_id BETWEEN ? AND ?"));
    int parameter = 1;
    std::string bound;
    if (condition) {
        bound = condition->boundValue();
        statement.bindText(parameter++, bound);
    }
    statement.bindInt64(parameter++, low);
    statement.bindInt64(parameter, high);
    std::string lastHour;
    bool lastHourPlain = false;
    ActionCounts* hourActions = nullptr;
    while (statement.step()) {
        // The searched column first: the others are read only for a row that matches.
        std::optional<std::string_view> texts[3];
        if (plain) {
            // NULL is LIKE nothing.
            const auto& value = texts[matchedColumn] = statement.columnText(matchedColumn);
            if (!value || !plain->matches(*value)) {
                continue;
            }
        }
        for (int column = 0; column < 3; ++column) {
            if (column != matchedColumn || !plain) {
                texts[column] = statement.columnText(column);
            }
        }
        ++tally.total;
        const auto& stamp = texts[0];
        if (stamp) {
            // Mostly a newer stamp than any before; assigned in place, without a text made per row.
            if (!tally.first) {
                tally.first.emplace(*stamp);
                tally.last.emplace(*stamp);
            } else if (*stamp > *tally.last) {
                tally.last->assign(*stamp);
            } else if (*stamp < *tally.first) {
                tally.first->assign(*stamp);
            }
        }
        // Rows come mostly in time order: the hour of the row before is usually this one's.
        if (!stamp || !sameHour(*stamp, lastHour, lastHourPlain) || hourActions == nullptr) {
            const std::string_view hour = stamp ? characterPrefix(*stamp, kHourLength) : std::string_view();
            if (hourActions == nullptr || hour != lastHour) {
                lastHour = std::string(hour);
                lastHourPlain = isPlainHour(lastHour);
                hourActions = &entry(tally.hours, hour);
            }
        }
        ++actionEntry(*hourActions, texts[1].value_or(std::string_view()));
        if (const auto& source = texts[2]) {
            if (const auto address = plainAddress(*source)) {
                tally.addresses.addSoon(*address);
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
    tally.addresses.flush();
}

} // namespace

std::shared_ptr<const TrafficTally> TrafficSummary::tally(SQLDatabase& database, SQLDatabase* second,
                                                          const std::optional<LogSearch>& search)
{
    std::vector<SQLDatabase*> connections { &database };
    if (second != nullptr) {
        connections.push_back(second);
    }
    return tally(connections, search);
}

std::shared_ptr<const TrafficTally> TrafficSummary::tally(const std::vector<SQLDatabase*>& connections,
                                                          const std::optional<LogSearch>& search)
{
    auto counted = std::make_shared<TrafficTally>();
    if (connections.empty()) {
        return counted;
    }
    std::int64_t low = 0;
    std::int64_t high = -1;
    {
        SQLStatement ends = connections.front()->prepare("SELECT min(log_id), max(log_id) FROM log_archive");
        if (ends.step() && ends.columnText(0)) {
            low = number(ends.columnText(0));
            high = number(ends.columnText(1));
        }
    }
    if (high < low) {
        return counted;
    }
    // Equal spans of log_ids, one per connection; the first on this thread, each other on a
    // thread of its own.
    const std::size_t parts = connections.size();
    const std::uint64_t width = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    const auto partStart = [&](std::size_t part) {
        const std::uint64_t offset = width / parts * part + std::min<std::uint64_t>(part, width % parts);
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + offset);
    };
    std::vector<TrafficTally> others(parts - 1);
    std::vector<std::exception_ptr> failures(parts - 1);
    std::vector<std::thread> threads;
    struct Join {
        std::vector<std::thread>& threads;
        ~Join()
        {
            for (std::thread& thread : threads) {
                if (thread.joinable()) {
                    thread.join();
                }
            }
        }
    } join { threads };
    for (std::size_t part = 1; part < parts; ++part) {
        threads.emplace_back([&, part] {
            try {
                tallyRange(*connections[part], search, partStart(part),
                           part + 1 == parts ? high : partStart(part + 1) - 1, others[part - 1]);
            } catch (...) {
                failures[part - 1] = std::current_exception();
            }
        });
    }
    tallyRange(*connections.front(), search, low, parts == 1 ? high : partStart(1) - 1, *counted);
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    for (const TrafficTally& other : others) {
        counted->add(other);
    }
    return counted;
}

void TrafficSummary::beginReading(SQLDatabase& database)
{
    // Up to 4 GiB mapped (SQLite may allow less); beyond it the pages are read as before.
    database.performQuery("PRAGMA mmap_size = 4294967296");
    database.performQuery("BEGIN");
    database.performQuery("SELECT count(*) FROM sqlite_master");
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
    tally.addresses.forEach([&](std::uint32_t address, std::int64_t n) { addresses.emplace_back(n, address); });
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
