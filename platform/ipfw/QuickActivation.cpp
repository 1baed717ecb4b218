#include "QuickActivation.h"

#include "IPFWSystem.h"
#include "KernelUpdate.h"

#include "NftCompiler.h"

#include "base/AtomicFile.h"
#include "base/SystemRoot.h"
#include "syntax/IPFWGrammar.h"
#include "syntax/IPFWParser.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <exception>
#include <numeric>
#include <set>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace kw::ipfwemu {

namespace {

constexpr std::string_view kRecordMagic = "kw-nft-activation 2\n";
constexpr std::string_view kStateHeader = "kw-ipfw-state 1";

// ---- the record's bytes ----

template <typename T> void put(std::string& out, T value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void putText(std::string& out, std::string_view text)
{
    put<std::uint64_t>(out, text.size());
    out.append(text);
}

class Reader {
public:
    explicit Reader(std::string_view bytes)
        : m_rest(bytes)
    {}

    template <typename T> bool take(T& value)
    {
        if (m_rest.size() < sizeof value) {
            return false;
        }
        std::memcpy(&value, m_rest.data(), sizeof value);
        m_rest.remove_prefix(sizeof value);
        return true;
    }
    // A view into the bytes read, or a copy.
    template <typename Text> bool takeText(Text& text)
    {
        std::uint64_t size = 0;
        if (!take(size) || size > m_rest.size()) {
            return false;
        }
        text = m_rest.substr(0, size);
        m_rest.remove_prefix(size);
        return true;
    }
    bool takeBytes(void* to, std::size_t size)
    {
        if (m_rest.size() < size) {
            return false;
        }
        if (size > 0) {
            std::memcpy(to, m_rest.data(), size);
        }
        m_rest.remove_prefix(size);
        return true;
    }
    std::size_t left() const { return m_rest.size(); }

private:
    std::string_view m_rest;
};

// An indexed rule's bytes in the record: id, number, offset, length, text offset.
constexpr std::size_t kIndexedRuleSize = 8 + 4 * 4;

std::uint64_t checksum(std::string_view bytes)
{
    return std::hash<std::string_view> {}(bytes);
}

// ---- lines and words ----

// The lines of a rule file as the rule file command reads them: split at line feeds, a last line
// without one included. Room is made for about `expected` lines when given, else they are counted
// first.
std::vector<std::string_view> splitLines(std::string_view text, std::size_t expected = 0)
{
    std::vector<std::string_view> lines;
    lines.reserve(expected > 0 ? expected + expected / 8
                               : static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    while (!text.empty()) {
        const auto eol = text.find('\n');
        lines.push_back(text.substr(0, eol));
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    }
    return lines;
}

enum class LineKind { Blank, Flush, Add, Other };

struct LineWords {
    std::string buffer;
    std::vector<const char*> words;
};

bool isRuleNumber(std::string_view word, std::uint32_t& number)
{
    const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), number);
    return ec == std::errc() && ptr == word.data() + word.size() && number >= 1 && number < kDefaultRuleNumber;
}

// What a line of a rule file is, read as the rule file command reads it; an "add" line with its
// rule number. Only the forms the quick path takes are told apart: anything else is Other.
LineKind classify(std::string_view line, LineWords& w, std::uint32_t& number)
{
    if (line.size() > kIPFWMaxLineLength) {
        return LineKind::Other;
    }
    line = line.substr(0, line.find('#'));
    w.buffer.assign(line);
    w.words.clear();
    const std::size_t count = ipfw::splitWords(w.buffer, w.words, static_cast<std::size_t>(kIPFWMaxWords) + 1);
    if (count == 0) {
        return LineKind::Blank;
    }
    if (count > static_cast<std::size_t>(kIPFWMaxWords)) {
        return LineKind::Other;
    }
    if (std::string_view(w.words.back()) == "flush") {
        for (std::size_t i = 0; i + 1 < count; ++i) {
            const std::string_view option = w.words[i];
            if (option.size() < 2 || option[0] != '-' || option.find_first_not_of("fq", 1) != std::string_view::npos) {
                return LineKind::Other;
            }
        }
        return LineKind::Flush;
    }
    if (count >= 3 && std::string_view(w.words[0]) == "add" && isRuleNumber(w.words[1], number)) {
        return LineKind::Add;
    }
    return LineKind::Other;
}

// Whether the line is an "add" of the rule number: a check that a record's lines are its rules'.
bool addsNumber(std::string_view line, std::uint32_t number)
{
    constexpr std::string_view kBlanks = " \t\f\v\r";
    const auto start = line.find_first_not_of(kBlanks);
    if (start == std::string_view::npos || line.substr(start, 3) != "add") {
        return false;
    }
    line.remove_prefix(start + 3);
    const auto digits = line.find_first_not_of(kBlanks);
    if (digits == 0 || digits == std::string_view::npos) {
        return false;
    }
    std::uint32_t n = 0;
    const auto [ptr, ec] = std::from_chars(line.data() + digits, line.data() + line.size(), n);
    return ec == std::errc() && n == number;
}

bool isOneOf(std::string_view word, std::initializer_list<std::string_view> words)
{
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Whether a word reads the same whatever the name databases say: a keyword, a number, an address,
// a port or a list of them, or an interface's name. A host, service or user name is not.
bool plainWord(std::string_view previous, std::string_view word)
{
    if (!word.empty() && word[0] >= '0' && word[0] <= '9' &&
        word.find_first_not_of("0123456789.,/:-") == std::string_view::npos) {
        return true;
    }
    if (previous == "unreach") {
        return isOneOf(word, { "net", "host", "protocol", "port", "needfrag", "srcfail", "net-unknown", "host-unknown",
                               "isolated", "net-prohib", "host-prohib", "tosnet", "toshost", "filter-prohib",
                               "host-precedence", "precedence-cutoff" });
    }
    if (isOneOf(previous, { "tcpflags", "tcpoptions", "ipoptions" })) {
        return !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyz,!") == std::string_view::npos;
    }
    if (isOneOf(previous, { "via", "recv", "xmit" })) {
        // A name, its unit or "*" after it.
        std::size_t letters = 0;
        while (letters < word.size() && std::isalpha(static_cast<unsigned char>(word[letters])) != 0) {
            ++letters;
        }
        const std::string_view unit = word.substr(letters);
        return letters > 0 && (unit == "*" || unit.find_first_not_of("0123456789") == std::string_view::npos);
    }
    return isOneOf(word,
                   { "add",         "allow",     "accept",    "pass",       "permit",    "deny",     "drop",
                     "reject",      "reset",     "unreach",   "count",      "skipto",    "divert",   "check-state",
                     "keep-state",  "log",       "logamount", "from",       "to",        "any",      "me",
                     "not",         "in",        "out",       "via",        "recv",      "xmit",     "setup",
                     "established", "frag",      "tcp",       "udp",        "icmp",      "ip",       "all",
                     "icmptype",    "icmptypes", "tcpflags",  "tcpoptions", "ipoptions", "src-port", "dst-port" });
}

bool plainLine(const LineWords& w)
{
    std::string_view previous;
    for (const char* word : w.words) {
        if (!plainWord(previous, word)) {
            return false;
        }
        previous = word;
    }
    return true;
}

std::uint8_t traitsOf(const IPFWRule& r)
{
    std::uint8_t traits = 0;
    if (r.keepState) {
        traits |= trait::kKeepState;
    }
    if (r.log) {
        traits |= trait::kLog;
    }
    switch (r.action) {
    case IPFWAction::CheckState:
        traits |= trait::kCheckState;
        break;
    case IPFWAction::Accept:
    case IPFWAction::Count:
    case IPFWAction::Deny:
    case IPFWAction::Reject:
        break;
    case IPFWAction::Divert:
    case IPFWAction::Tee:
    case IPFWAction::Forward:
    case IPFWAction::SkipTo:
        traits |= trait::kWholeTable;
        break;
    }
    if (r.hasLimit() || r.set != 0) {
        traits |= trait::kWholeTable;
    }
    return traits;
}

// Reads an "add N ..." line's rule as the rule file command adds it; false when the command would
// refuse it (the whole path then says why).
bool readRule(const LineWords& w, std::uint32_t number, NameServices& names, IPFWRule& rule)
{
    const bool accepted = parseIPFWRule(
        std::span<const char* const>(w.words), names, rule, [](const std::string&) {}, IPFWGrammarMode::Release);
    return accepted && rule.number == number && !nft::kernelRefusal(rule);
}

// ---- the rule table file, read without the grammar ----

TableFileIndex::Rule indexedRule(std::uint64_t id, std::uint32_t number, std::size_t offset, std::size_t length,
                                 std::size_t textOffset)
{
    return { id, number, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length),
             static_cast<std::uint32_t>(textOffset) };
}

// Reads a table file's rules into its index; false for anything but a table file the quick path
// takes.
bool readTableFile(std::string_view text, TableFileIndex& s)
{
    if (text.size() > UINT32_MAX) {
        return false; // beyond what an index holds
    }
    const std::string_view whole = text;
    s = {};
    s.rules.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    bool first = true;
    bool ended = false;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        if (eol == std::string_view::npos || ended) {
            return false;
        }
        const std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol + 1);
        if (first) {
            if (line != kStateHeader) {
                return false;
            }
            first = false;
            continue;
        }
        const auto space = line.find(' ');
        const std::string_view word = line.substr(0, space);
        std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space);
        if (word == "next") {
            if (!takeNumber(rest, s.nextId) || !takeNumber(rest, s.nextSerial) || !rest.empty()) {
                return false;
            }
        } else if (word == "rule") {
            std::uint64_t id = 0;
            std::uint64_t number = 0;
            std::uint64_t ignored = 0;
            if (!takeNumber(rest, id) || !takeNumber(rest, number) || !takeNumber(rest, ignored) ||
                !takeNumber(rest, ignored) || !takeNumber(rest, ignored) || !takeNumber(rest, ignored) ||
                !takeNumber(rest, ignored) || rest.size() < 2 || number == 0 || number > kDefaultRuleNumber ||
                (!s.rules.empty() && s.rules.back().number > number)) {
                return false;
            }
            const std::string_view ruleText = rest.substr(1);
            if (ruleText.substr(0, 4) == "set ") {
                return false; // the table keeps such a rule's text without its set
            }
            s.rules.push_back(indexedRule(id, static_cast<std::uint32_t>(number),
                                          static_cast<std::size_t>(line.data() - whole.data()), line.size(),
                                          static_cast<std::size_t>(ruleText.data() - line.data())));
        } else if (word == "dynamic") {
            continue; // the flush of an activation ends them
        } else if (word == "end") {
            std::uint64_t count = 0;
            std::uint64_t dynamic = 0;
            if (!takeNumber(rest, count) || !takeNumber(rest, dynamic) || !rest.empty() ||
                count != s.rules.size()) {
                return false;
            }
            ended = true;
        } else {
            return false;
        }
    }
    if (!ended || s.rules.empty() || s.rules.back().number != kDefaultRuleNumber) {
        return false;
    }
    for (const auto& r : s.rules) {
        if (r.id >= s.nextId) {
            return false;
        }
    }
    return true;
}

// Whether the index can be the one of this text: each rule's line within it, ended by a line
// feed, the default rule last. Only a file the index was made of, not written since, holds the
// rules it says, which this does not read.
bool indexFits(const TableFileIndex& index, std::string_view text)
{
    if (index.rules.empty() || index.rules.back().number != kDefaultRuleNumber) {
        return false;
    }
    for (const auto& r : index.rules) {
        if (r.offset >= text.size() || r.length >= text.size() - r.offset || r.textOffset > r.length ||
            text[r.offset + r.length] != '\n') {
            return false;
        }
    }
    return true;
}

// An indexed rule's line (without its line feed) and text, in the file's text.
std::string_view lineIn(std::string_view text, const TableFileIndex::Rule& r)
{
    return text.substr(r.offset, r.length);
}

std::string_view textIn(std::string_view text, const TableFileIndex::Rule& r)
{
    return text.substr(r.offset + r.textOffset, r.length - r.textOffset);
}

// The lines of a rule file from where they start (see splitLines); nothing when the starts are
// not those of the text's lines.
std::optional<std::vector<std::string_view>> linesFromStarts(std::string_view text,
                                                             const std::vector<std::uint32_t>& starts)
{
    if (starts.empty() != text.empty() || (!starts.empty() && starts[0] != 0)) {
        return std::nullopt;
    }
    std::vector<std::string_view> lines;
    lines.reserve(starts.size());
    for (std::size_t k = 0; k < starts.size(); ++k) {
        std::size_t end = text.size();
        if (k + 1 < starts.size()) {
            end = starts[k + 1];
            if (end <= starts[k] || end > text.size() || text[end - 1] != '\n') {
                return std::nullopt;
            }
            --end;
        } else if (text.back() == '\n') {
            end = text.size() - 1;
            if (text.find('\n', starts[k]) != end) {
                return std::nullopt;
            }
        } else if (starts[k] >= text.size() || text.find('\n', starts[k]) != std::string_view::npos) {
            return std::nullopt;
        }
        if (starts[k] > end) {
            return std::nullopt;
        }
        lines.push_back(text.substr(starts[k], end - starts[k]));
    }
    return lines;
}

std::vector<std::uint32_t> lineStartsOf(std::string_view text, const std::vector<std::string_view>& lines)
{
    std::vector<std::uint32_t> starts;
    starts.reserve(lines.size());
    for (const auto line : lines) {
        starts.push_back(static_cast<std::uint32_t>(line.data() - text.data()));
    }
    return starts;
}

std::string markText(std::uint64_t id)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", nft::connectionMark(id));
    return buf;
}

void appendNumber(std::string& out, std::uint64_t n)
{
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

// One rule of the activation's table, small: a table has many thousand.
struct NewRule {
    static constexpr std::uint32_t kNone = UINT32_MAX;
    std::uint32_t number = 0;
    std::uint32_t line = 0;         // in the new file
    std::uint32_t loaded = kNone;   // the previous table's rule its line made, same line
    std::uint32_t parsed = kNone;   // its rule read, in the pool (and its text, when read anew)
    std::uint32_t keptFrom = kNone; // the previous table's rule it is: id and counts go on
    std::uint8_t traits = 0;
    std::uint64_t id = 0;
    bool kept() const { return keptFrom != kNone; }
};

} // namespace

std::string activationRecordPath()
{
    return stateFolder() + "/nft.activation";
}

bool indexTableFile(std::string_view text, TableFileIndex& index)
{
    return readTableFile(text, index);
}

std::string serializeActivationRecord(const ActivationRecord& record)
{
    std::string out(kRecordMagic);
    out.reserve(out.size() + 160 + record.ruleFile.size() + record.lineStarts.size() * sizeof(std::uint32_t) +
                record.rules.size() * 5 + record.tableIndex.rules.size() * kIndexedRuleSize);
    put(out, record.generation.id);
    put(out, record.generation.netnsCookie);
    putText(out, record.generation.bootId);
    put(out, record.fingerprint);
    put(out, record.stamp);
    putText(out, record.ruleFile);
    put<std::uint64_t>(out, record.lineStarts.size());
    out.append(reinterpret_cast<const char*>(record.lineStarts.data()),
               record.lineStarts.size() * sizeof(std::uint32_t));
    put<std::uint64_t>(out, record.rules.size());
    for (const auto& r : record.rules) {
        put(out, r.line);
        put(out, r.traits);
    }
    put(out, record.table.device);
    put(out, record.table.inode);
    put(out, record.table.size);
    put(out, record.table.modifiedSeconds);
    put(out, record.table.modifiedNanoseconds);
    const TableFileIndex& index = record.tableIndex;
    put(out, index.nextId);
    put(out, index.nextSerial);
    put<std::uint64_t>(out, index.rules.size());
    for (const auto& r : index.rules) {
        put(out, r.id);
        put(out, r.number);
        put(out, r.offset);
        put(out, r.length);
        put(out, r.textOffset);
    }
    put(out, checksum(out));
    return out;
}

bool parseActivationRecord(std::string_view bytes, ActivationRecord& record)
{
    std::uint64_t sum = 0;
    if (bytes.size() < kRecordMagic.size() + sizeof sum || bytes.substr(0, kRecordMagic.size()) != kRecordMagic) {
        return false;
    }
    const std::string_view body = bytes.substr(0, bytes.size() - sizeof sum);
    std::memcpy(&sum, bytes.data() + body.size(), sizeof sum);
    if (sum != checksum(body)) {
        return false;
    }
    Reader in(body.substr(kRecordMagic.size()));
    std::uint64_t count = 0;
    if (!in.take(record.generation.id) || !in.take(record.generation.netnsCookie) ||
        !in.takeText(record.generation.bootId) || !in.take(record.fingerprint) || !in.take(record.stamp) ||
        !in.takeText(record.ruleFile) || !in.take(count) || count > in.left() / sizeof(std::uint32_t)) {
        return false;
    }
    record.lineStarts.resize(count);
    if (!in.takeBytes(record.lineStarts.data(), count * sizeof(std::uint32_t)) || !in.take(count) ||
        count > in.left() / 5) {
        return false;
    }
    record.rules.resize(count);
    for (auto& r : record.rules) {
        if (!in.take(r.line) || !in.take(r.traits)) {
            return false;
        }
    }
    TableFileIndex& index = record.tableIndex;
    if (!in.take(record.table.device) || !in.take(record.table.inode) || !in.take(record.table.size) ||
        !in.take(record.table.modifiedSeconds) || !in.take(record.table.modifiedNanoseconds) ||
        !in.take(index.nextId) || !in.take(index.nextSerial) || !in.take(count) ||
        count > in.left() / kIndexedRuleSize) {
        return false;
    }
    index.rules.resize(count);
    for (auto& r : index.rules) {
        if (!in.take(r.id) || !in.take(r.number) || !in.take(r.offset) || !in.take(r.length) ||
            !in.take(r.textOffset)) {
            return false;
        }
    }
    return in.left() == 0;
}

bool storeActivationRecord(const ActivationRecord& record)
{
    const std::string path = activationRecordPath();
    const std::string temporary = path + ".new." + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written = writeAll(fd, serializeActivationRecord(record));
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

void forgetActivationRecord()
{
    ::unlink(activationRecordPath().c_str());
}

std::uint64_t readingStamp()
{
    std::string s;
    const char* release = std::getenv("KEEPWALL_RELEASE");
    s += release != nullptr ? release : "-";
    s += '\n';
    std::vector<std::string> paths;
    for (const char* file : { "/etc/services", "/etc/protocols", "/etc/passwd", "/etc/group" }) {
        paths.push_back(SystemRoot::path(file));
        paths.emplace_back(file);
    }
    paths.emplace_back("/proc/self/exe");
    for (const auto& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            s += "-\n";
            continue;
        }
        for (const std::uint64_t n :
             { static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
               static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_mtim.tv_sec),
               static_cast<std::uint64_t>(st.st_mtim.tv_nsec) }) {
            appendNumber(s, n);
            s += ' ';
        }
        s += '\n';
    }
    return std::hash<std::string> {}(s);
}

std::optional<ActivationRecord> activationRecordOf(std::string_view ruleFile, const std::vector<TableRule>& rules)
{
    struct Added {
        std::uint32_t number;
        std::uint32_t line;
        bool plain;
    };
    const std::vector<std::string_view> lines = splitLines(ruleFile);
    std::vector<Added> added;
    added.reserve(lines.size());
    LineWords w;
    bool flushed = false;
    for (std::size_t j = 0; j < lines.size(); ++j) {
        std::uint32_t number = 0;
        switch (classify(lines[j], w, number)) {
        case LineKind::Blank:
            break;
        case LineKind::Flush:
            if (flushed || !added.empty()) {
                return std::nullopt;
            }
            flushed = true;
            break;
        case LineKind::Add:
            if (!flushed) {
                return std::nullopt;
            }
            added.push_back({ number, static_cast<std::uint32_t>(j), plainLine(w) });
            break;
        case LineKind::Other:
            return std::nullopt;
        }
    }
    if (added.size() + 1 != rules.size() || rules.back().rule.number != kDefaultRuleNumber) {
        return std::nullopt;
    }
    // The table holds the rules by number, those of one number in the order they were added.
    std::stable_sort(added.begin(), added.end(), [](const Added& a, const Added& b) { return a.number < b.number; });
    ActivationRecord record;
    record.ruleFile = ruleFile;
    if (ruleFile.size() <= UINT32_MAX) {
        record.lineStarts = lineStartsOf(ruleFile, lines);
    }
    record.rules.reserve(added.size());
    for (std::size_t i = 0; i < added.size(); ++i) {
        if (rules[i].rule.number != added[i].number) {
            return std::nullopt;
        }
        const std::uint8_t traits = traitsOf(rules[i].rule) | (added[i].plain ? 0 : trait::kReadAgain);
        record.rules.push_back({ added[i].line, static_cast<std::uint8_t>(traits) });
    }
    return record;
}

std::optional<QuickActivation> planQuickActivation(const ActivationRecord& previous, std::string_view stateText,
                                                   const FileIdentity& stateFile, std::string_view ruleFile,
                                                   NameServices& names,
                                                   const std::function<std::uint64_t()>& verboseLimit, std::string& why)
{
    // The table file the record names, not written since, holds the rules the record's index
    // says, and the previous file's lines start where the record says. Any other table file is
    // read whole, and checked against the record, on a second thread while the rule files are
    // cut into lines.
    const bool asRecorded =
        previous.table.inode != 0 && previous.table == stateFile && indexFits(previous.tableIndex, stateText);
    TableFileIndex read;
    bool readable = false;
    bool sameTable = asRecorded;
    std::exception_ptr failure;
    std::thread reader;
    if (!asRecorded) {
        reader = std::thread([&] {
            try {
                readable = readTableFile(stateText, read);
                if (readable && read.rules.size() == previous.rules.size() + 1) {
                    RulesFingerprint fingerprint;
                    for (const auto& r : read.rules) {
                        fingerprint.add(r.id, r.number, textIn(stateText, r));
                    }
                    sameTable = fingerprint.value() == previous.fingerprint;
                }
            } catch (...) {
                failure = std::current_exception();
            }
        });
    }
    std::vector<std::string_view> oldLines;
    std::vector<std::string_view> lines;
    try {
        auto known = linesFromStarts(previous.ruleFile, previous.lineStarts);
        oldLines = known ? std::move(*known) : splitLines(previous.ruleFile);
        lines = splitLines(ruleFile, oldLines.size());
    } catch (...) {
        if (reader.joinable()) {
            reader.join();
        }
        throw;
    }
    if (reader.joinable()) {
        reader.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    const TableFileIndex* state = asRecorded ? &previous.tableIndex : readable ? &read : nullptr;
    if (state == nullptr || state->rules.size() != previous.rules.size() + 1) {
        why = "the rule table is not the one the record names";
        return std::nullopt;
    }
    if (!sameTable) {
        why = "the rule table changed since the record";
        return std::nullopt;
    }
    const auto loadedText = [&](std::size_t i) { return textIn(stateText, state->rules[i]); };
    const std::size_t loadedCount = previous.rules.size(); // without the default rule

    // The previous file's lines that read the same whatever the name databases say: the rule each
    // made.
    constexpr std::size_t kNoRule = static_cast<std::size_t>(-1);
    std::vector<std::size_t> ruleOfOldLine(oldLines.size(), kNoRule);
    for (std::size_t i = 0; i < loadedCount; ++i) {
        const auto& r = previous.rules[i];
        if (r.line >= oldLines.size() || !addsNumber(oldLines[r.line], state->rules[i].number)) {
            why = "the record does not hold its lines";
            return std::nullopt;
        }
        if ((r.traits & trait::kReadAgain) == 0) {
            ruleOfOldLine[r.line] = i;
        }
    }
    // The new file's lines are matched to the previous file's in order, as a line diff pairs them:
    // the next line of the previous file, one a few lines on (lines that went), or the line as far
    // from the end (after a changed stretch). A line that matches none (new, changed, or moved
    // from elsewhere) is read.
    constexpr std::size_t kLookAhead = 8;
    std::size_t cursor = 0;
    const auto previousLine = [&](std::string_view line, std::size_t fromEnd) {
        for (std::size_t k = 0; k <= kLookAhead && cursor + k < oldLines.size(); ++k) {
            if (oldLines[cursor + k] == line) {
                cursor += k + 1;
                return ruleOfOldLine[cursor - 1];
            }
        }
        if (fromEnd < oldLines.size() && oldLines.size() - 1 - fromEnd >= cursor &&
            oldLines[oldLines.size() - 1 - fromEnd] == line) {
            cursor = oldLines.size() - fromEnd;
            return ruleOfOldLine[cursor - 1];
        }
        return kNoRule;
    };

    // The new file: its lines known from the previous one, the others read.
    std::vector<NewRule> rules;
    rules.reserve(lines.size());
    std::vector<IPFWRule> pool;
    std::vector<std::string> poolTexts; // each pooled rule's text, when read anew
    LineWords w;
    bool flushed = false;
    for (std::size_t j = 0; j < lines.size(); ++j) {
        if (const std::size_t known = previousLine(lines[j], lines.size() - 1 - j); flushed && known != kNoRule) {
            NewRule r;
            r.number = state->rules[known].number;
            r.line = static_cast<std::uint32_t>(j);
            r.traits = previous.rules[known].traits;
            r.loaded = static_cast<std::uint32_t>(known);
            rules.push_back(r);
            continue;
        }
        std::uint32_t number = 0;
        switch (classify(lines[j], w, number)) {
        case LineKind::Blank:
            continue;
        case LineKind::Flush:
            if (flushed || !rules.empty()) {
                why = "a flush after the first command";
                return std::nullopt;
            }
            flushed = true;
            continue;
        case LineKind::Add:
            if (flushed) {
                break;
            }
            [[fallthrough]];
        case LineKind::Other:
            why = "line " + std::to_string(j + 1) + " is not an \"add N\" rule after a flush";
            return std::nullopt;
        }
        IPFWRule rule;
        if (!readRule(w, number, names, rule)) {
            why = "line " + std::to_string(j + 1) + " does not read";
            return std::nullopt;
        }
        NewRule r;
        r.number = number;
        r.line = static_cast<std::uint32_t>(j);
        r.traits = static_cast<std::uint8_t>(traitsOf(rule) | (plainLine(w) ? 0 : trait::kReadAgain));
        r.parsed = static_cast<std::uint32_t>(pool.size());
        poolTexts.push_back(ruleText(rule));
        pool.push_back(std::move(rule));
        rules.push_back(r);
    }
    if (rules.empty()) {
        why = "no rule: the table goes";
        return std::nullopt;
    }
    const auto textOf = [&](const NewRule& r) -> std::string_view {
        return r.loaded != NewRule::kNone ? loadedText(r.loaded) : std::string_view(poolTexts[r.parsed]);
    };

    // Ids as the whole path gives them: every added rule a new one, in the file's order; then a
    // rule equal to the loaded rule at its place (same number, same place among the rules of that
    // number, same text) is that rule (see keepLoadedRules).
    for (std::size_t k = 0; k < rules.size(); ++k) {
        rules[k].id = state->nextId + k;
    }
    std::vector<std::size_t> order(rules.size());
    std::iota(order.begin(), order.end(), std::size_t { 0 });
    const auto byNumber = [&](std::size_t a, std::size_t b) { return rules[a].number < rules[b].number; };
    if (!std::is_sorted(order.begin(), order.end(), byNumber)) { // a file written by number is
        std::stable_sort(order.begin(), order.end(), byNumber);
    }
    std::vector<bool> loadedKept(loadedCount, false);
    for (std::size_t k = 0, o = 0; k < order.size();) {
        const std::uint32_t number = rules[order[k]].number;
        std::size_t kEnd = k;
        while (kEnd < order.size() && rules[order[kEnd]].number == number) {
            ++kEnd;
        }
        while (o < loadedCount && state->rules[o].number < number) {
            ++o;
        }
        std::size_t oEnd = o;
        while (oEnd < loadedCount && state->rules[oEnd].number == number) {
            ++oEnd;
        }
        for (std::size_t p = 0; k + p < kEnd; ++p) {
            NewRule& r = rules[order[k + p]];
            if (o + p < oEnd && (r.loaded == o + p || loadedText(o + p) == textOf(r))) {
                r.keptFrom = static_cast<std::uint32_t>(o + p);
                r.id = state->rules[o + p].id;
                loadedKept[o + p] = true;
            }
        }
        k = kEnd;
        o = oEnd;
    }

    // The change must leave everything the whole table decides as it was: no skipto or divert,
    // keep-state rules before and after, the same first rule to check state, and the same
    // logging keep-state rules (whose connections every state check logs).
    bool loadedKeepState = false;
    std::optional<std::uint64_t> loadedFirstCheck;
    for (std::size_t i = 0; i < loadedCount; ++i) {
        const std::uint8_t t = previous.rules[i].traits;
        if ((t & trait::kWholeTable) != 0 ||
            (!loadedKept[i] && (t & trait::kKeepState) != 0 && (t & trait::kLog) != 0)) {
            why = "a rule that shapes the whole table";
            return std::nullopt;
        }
        loadedKeepState = loadedKeepState || (t & trait::kKeepState) != 0;
        if (!loadedFirstCheck && (t & (trait::kKeepState | trait::kCheckState)) != 0) {
            loadedFirstCheck = state->rules[i].id;
        }
    }
    bool keepState = false;
    std::optional<std::uint64_t> firstCheck;
    for (const std::size_t k : order) {
        const NewRule& r = rules[k];
        if ((r.traits & trait::kWholeTable) != 0 ||
            (!r.kept() && (r.traits & trait::kKeepState) != 0 && (r.traits & trait::kLog) != 0)) {
            why = "a rule that shapes the whole table";
            return std::nullopt;
        }
        keepState = keepState || (r.traits & trait::kKeepState) != 0;
        if (!firstCheck && (r.traits & (trait::kKeepState | trait::kCheckState)) != 0) {
            firstCheck = r.id;
        }
    }
    if (keepState != loadedKeepState || firstCheck != loadedFirstCheck) {
        why = "the state checks move";
        return std::nullopt;
    }

    // Both tables with stand-ins for their rules (state, log; the numbers go apart): enough for
    // their layout. Rules of the same traits share one stand-in.
    constexpr std::uint8_t kStandInTraits = trait::kKeepState | trait::kCheckState | trait::kLog;
    std::array<IPFWRule, kStandInTraits + 1> standIns;
    for (std::uint8_t t = 0; t <= kStandInTraits; ++t) {
        standIns[t].action = (t & trait::kCheckState) != 0 ? IPFWAction::CheckState : IPFWAction::Accept;
        standIns[t].keepState = (t & trait::kKeepState) != 0;
        standIns[t].log = (t & trait::kLog) != 0;
    }
    const IPFWRule lastRule = defaultRule();
    std::vector<nft::KernelRule> loadedTable(loadedCount + 1);
    std::vector<std::uint32_t> loadedNumbers(loadedCount + 1);
    for (std::size_t i = 0; i < loadedCount; ++i) {
        loadedTable[i] = { state->rules[i].id, &standIns[previous.rules[i].traits & kStandInTraits] };
        loadedNumbers[i] = state->rules[i].number;
    }
    loadedTable.back() = { state->rules.back().id, &lastRule };
    loadedNumbers.back() = lastRule.number;
    const nft::TableLayout loadedLayout = nft::tableLayout(loadedTable, loadedNumbers);
    std::vector<nft::KernelRule> table(rules.size() + 1);
    std::vector<std::uint32_t> numbers(rules.size() + 1);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const NewRule& r = rules[order[i]];
        table[i] = { r.id, &standIns[r.traits & kStandInTraits] };
        numbers[i] = r.number;
    }
    table.back() = { state->rules.back().id, &lastRule };
    numbers.back() = lastRule.number;

    // The chains that differ: a chain holding other rules, or jumping elsewhere. A new chain needs
    // the whole load (the kernel lists chains in the order they were made).
    const nft::TableLayout layout = nft::tableLayout(table, numbers);
    if (loadedLayout.blocked != layout.blocked) {
        why = "the table is cut into blocks on one side only";
        return std::nullopt;
    }
    std::unordered_map<std::string_view, std::size_t> loadedChains;
    for (std::size_t i = 0; i < loadedLayout.chains.size(); ++i) {
        loadedChains.emplace(loadedLayout.chains[i].name, i);
    }
    std::set<std::string> changed;
    std::vector<const nft::RuleChainLayout*> changedInOrder;
    std::vector<bool> loadedChainStays(loadedLayout.chains.size(), false);
    std::optional<std::size_t> lastPlace;
    for (const auto& c : layout.chains) {
        const auto found = loadedChains.find(c.name);
        if (found == loadedChains.end() || (lastPlace && found->second < *lastPlace)) {
            why = "a new chain";
            return std::nullopt;
        }
        lastPlace = found->second;
        loadedChainStays[found->second] = true;
        const auto& before = loadedLayout.chains[found->second];
        bool same = before.jumps == c.jumps && before.end - before.first == c.end - c.first;
        for (std::size_t i = 0; same && i < c.end - c.first; ++i) {
            same = loadedTable[before.first + i].id == table[c.first + i].id;
        }
        if (!same) {
            changed.insert(c.name);
            changedInOrder.push_back(&c);
        }
    }

    // The rules of the changed chains, read whole for their compiling.
    for (const auto* c : changedInOrder) {
        for (std::size_t i = c->first; i < c->end && i < order.size(); ++i) {
            NewRule& r = rules[order[i]];
            if (r.parsed == NewRule::kNone) {
                std::uint32_t number = 0;
                IPFWRule rule;
                if (classify(lines[r.line], w, number) != LineKind::Add || !readRule(w, number, names, rule) ||
                    ruleText(rule) != textOf(r)) {
                    why = "a kept line reads differently now";
                    return std::nullopt;
                }
                r.parsed = static_cast<std::uint32_t>(pool.size());
                poolTexts.emplace_back(); // its text is the loaded rule's
                pool.push_back(std::move(rule));
            }
        }
    }
    for (const auto* c : changedInOrder) {
        for (std::size_t i = c->first; i < c->end && i < order.size(); ++i) {
            table[i].rule = &pool[rules[order[i]].parsed];
        }
    }

    QuickActivation plan;
    plan.tableAsRecorded = asRecorded;
    plan.chainScript = nft::compileRuleChains(table, {}, changed, numbers);
    {
        // The changed chains' lines, as a full load's script writes them.
        std::string_view rest = plan.chainScript;
        auto& chains = plan.delta.changedChains;
        bool inChanged = false;
        while (!rest.empty()) {
            const auto eol = rest.find('\n');
            const std::string_view line = rest.substr(0, eol);
            rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
            if (line.substr(0, 7) == "\tchain " && line.size() > 9 && line.substr(line.size() - 2) == " {") {
                std::string name(line.substr(7, line.size() - 9));
                inChanged = changed.contains(name);
                if (inChanged) {
                    chains.push_back({ std::move(name), {} });
                }
            } else if (line == "\t}") {
                inChanged = false;
            } else if (inChanged) {
                chains.back().lines.emplace_back(line.substr(std::min<std::size_t>(2, line.size())));
            }
        }
        if (plan.delta.changedChains.size() != changed.size()) {
            why = "the changed chains did not compile";
            return std::nullopt;
        }
    }
    // The rules a changed chain starts and ends with that it held before, in the same places: the
    // kernel keeps them as they are. A rule kept by its id compiles to the lines it did, so the
    // kept ends are the lines of those rules.
    for (auto& chain : plan.delta.changedChains) {
        const auto& c = *std::find_if(changedInOrder.begin(), changedInOrder.end(),
                                      [&](const nft::RuleChainLayout* l) { return l->name == chain.name; });
        const auto& before = loadedLayout.chains[loadedChains.at(c->name)];
        const std::size_t most = std::min(before.end - before.first, c->end - c->first);
        std::size_t front = 0;
        while (front < most && loadedTable[before.first + front].id == table[c->first + front].id) {
            ++front;
        }
        std::size_t back = 0;
        while (front + back < most &&
               loadedTable[before.end - 1 - back].id == table[c->end - 1 - back].id) {
            ++back;
        }
        const auto keptRule = [&](std::uint64_t id, std::size_t from, std::size_t count) {
            for (std::size_t i = from; i < from + count; ++i) {
                if (table[i].id == id) {
                    return true;
                }
            }
            return false;
        };
        while (chain.keptFront < chain.lines.size()) {
            const std::uint64_t id = nft::counterOfLine(chain.lines[chain.keptFront]);
            if (id == 0 || !keptRule(id, c->first, front)) {
                break;
            }
            ++chain.keptFront;
        }
        while (chain.keptFront + chain.keptBack < chain.lines.size()) {
            const std::uint64_t id = nft::counterOfLine(chain.lines[chain.lines.size() - 1 - chain.keptBack]);
            if (id == 0 || !keptRule(id, c->end - back, back)) {
                break;
            }
            ++chain.keptBack;
        }
    }
    for (std::size_t i = 0; i < loadedLayout.chains.size(); ++i) {
        if (!loadedChainStays[i]) {
            plan.delta.goneChains.push_back(loadedLayout.chains[i].name);
        }
    }
    for (std::size_t i = 0; i < loadedCount; ++i) {
        if (!loadedKept[i]) {
            plan.delta.removedCounters.push_back(state->rules[i].id);
            if ((previous.rules[i].traits & trait::kKeepState) != 0) {
                plan.delta.removedMarkKeys.push_back(markText(state->rules[i].id));
                plan.delta.removedMarks.push_back(markText(state->rules[i].id));
            }
        }
    }
    std::sort(plan.delta.removedCounters.begin(), plan.delta.removedCounters.end());

    // The table file as the whole path writes it: kept rules with their lines as they were (ids,
    // counts, log limits), new ones from zero, the default rule as it was, no dynamic rule. Its
    // lines are gathered here; finishTableFile works out what the record says of them.
    plan.tableHead.append(kStateHeader).append("\nnext ");
    appendNumber(plan.tableHead, state->nextId + rules.size());
    plan.tableHead += ' ';
    appendNumber(plan.tableHead, std::max<std::uint64_t>(state->nextSerial, 1));
    plan.tableHead += '\n';
    plan.tableTail = "end ";
    appendNumber(plan.tableTail, rules.size() + 1);
    plan.tableTail += " 0\n";
    plan.record.tableIndex.nextId = state->nextId + rules.size();
    plan.record.tableIndex.nextSerial = std::max<std::uint64_t>(state->nextSerial, 1);
    plan.record.rules.reserve(rules.size());
    plan.tableLines.reserve(rules.size() + 1);
    plan.newLines.reserve(static_cast<std::size_t>(
        std::count_if(rules.begin(), rules.end(), [](const NewRule& r) { return !r.kept(); })));
    const auto keptLine = [&](const TableFileIndex::Rule& was) {
        plan.tableLines.push_back({ lineIn(stateText, was), was.id, was.number, was.textOffset });
    };
    for (const std::size_t k : order) {
        const NewRule& r = rules[k];
        plan.record.rules.push_back({ r.line, r.traits });
        if (r.kept()) {
            keptLine(state->rules[r.keptFrom]);
            continue;
        }
        // A new rule is in a changed chain, so it has been read.
        if (r.parsed == NewRule::kNone) {
            why = "a new rule was not read";
            return std::nullopt;
        }
        const IPFWRule& rule = pool[r.parsed];
        const std::uint64_t logLimit = !rule.log ? 0 : rule.logAmount != 0 ? rule.logAmount : verboseLimit();
        plan.delta.addedCounters.push_back(r.id);
        if ((r.traits & trait::kKeepState) != 0) {
            const std::string mark = markText(r.id);
            plan.delta.addedMarks.push_back(mark);
            plan.delta.addedMarkCounters.push_back(mark + " : \"r" + std::to_string(r.id) + "\"");
        }
        std::string line = "rule ";
        appendNumber(line, r.id);
        line += ' ';
        appendNumber(line, r.number);
        line += " 0 0 0 0 ";
        appendNumber(line, logLimit);
        line += ' ';
        const auto textOffset = static_cast<std::uint32_t>(line.size());
        line.append(textOf(r)).push_back('\n');
        plan.newLines.push_back(std::move(line));
        const std::string& added = plan.newLines.back(); // never moved: room was made for all
        plan.tableLines.push_back({ std::string_view(added).substr(0, added.size() - 1), r.id, r.number, textOffset });
    }
    keptLine(state->rules.back());
    std::sort(plan.delta.addedCounters.begin(), plan.delta.addedCounters.end());

    plan.record.stamp = previous.stamp;
    plan.record.ruleFile = ruleFile;
    if (ruleFile.size() <= UINT32_MAX) {
        plan.record.lineStarts = lineStartsOf(ruleFile, lines);
    }
    return plan;
}

std::size_t QuickActivation::tableFileSize() const
{
    std::size_t size = tableHead.size() + tableTail.size();
    for (const auto& l : tableLines) {
        size += l.line.size() + 1;
    }
    return size;
}

std::vector<std::string_view> QuickActivation::tableFileParts() const
{
    // Each line is followed by its line feed where it is kept; lines one after the other in the
    // previous file stay one part.
    std::vector<std::string_view> parts { tableHead };
    const char* start = nullptr;
    std::size_t length = 0;
    for (const auto& l : tableLines) {
        if (start != nullptr && start + length == l.line.data()) {
            length += l.line.size() + 1;
            continue;
        }
        if (start != nullptr) {
            parts.emplace_back(start, length);
        }
        start = l.line.data();
        length = l.line.size() + 1;
    }
    if (start != nullptr) {
        parts.emplace_back(start, length);
    }
    parts.emplace_back(tableTail);
    return parts;
}

std::string QuickActivation::tableFileText() const
{
    std::string text;
    text.reserve(tableFileSize());
    for (const auto part : tableFileParts()) {
        text.append(part);
    }
    return text;
}

void finishTableFile(QuickActivation& plan)
{
    RulesFingerprint fingerprint;
    TableFileIndex& index = plan.record.tableIndex;
    index.rules.clear();
    index.rules.reserve(plan.tableLines.size());
    std::size_t at = plan.tableHead.size();
    for (const auto& l : plan.tableLines) {
        fingerprint.add(l.id, l.number, l.line.substr(l.textOffset));
        index.rules.push_back(indexedRule(l.id, l.number, at, l.line.size(), l.textOffset));
        at += l.line.size() + 1;
    }
    plan.record.fingerprint = fingerprint.value();
    if (at + plan.tableTail.size() > UINT32_MAX) {
        index.rules.clear(); // beyond what the record's offsets hold: the next activation reads the file
    }
}

} // namespace kw::ipfwemu
