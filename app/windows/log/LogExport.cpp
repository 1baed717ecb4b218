/*
 * Turns log rows into the text of three export formats: tab-delimited columns, system-log style
 * lines and DoorStop lines. A LogExportWriter keeps the text built so far, and append picks the
 * format's method for each row and then clears m_first. Because of that, the tab-delimited column
 * names come before the first row only when the writer was made with a header. header is static so
 * that a caller assembling parts written apart can put the beginning on once itself. Dates are
 * split by parseDate, and ports are tested by portValue or hasPort depending on the format.
 */
#include "LogExport.h"

namespace kw::app {

// Joins kLogFieldNames with ", " in enum order, so the columns a SELECT returns line up with the
// LogField indices; the empty check keeps the separator off the first name.
std::string logFieldList()
{
    std::string columns;
    for (const char* name : kLogFieldNames) {
        columns += columns.empty() ? "" : ", ";
        columns += name;
    }
    return columns;
}

namespace {

// The tab-delimited export's columns, in this order: every field except SrcLabel and DstLabel.
constexpr std::array<LogField, 11> kTabFields = {
    LogField::LogId,   LogField::Timestamp, LogField::RuleNo,  LogField::Action, LogField::Proto,     LogField::SrcHost,
    LogField::SrcPort, LogField::DstHost,   LogField::DstPort, LogField::Dir,    LogField::Interface,
};

// Indexed by month minus one; parseDate only lets months 1 to 12 through.
constexpr const char* kMonths[12] = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"
};

// True only for a non-empty run of ASCII digits.
bool allDigits(std::string_view text)
{
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return !text.empty();
}

// Splits "YYYY-MM-DD" into its parts; false for any other text.
bool parseDate(std::string_view text, std::string_view& year, int& month, std::string_view& day)
{
    // Length and dash positions are checked before the digits, so a one-digit month makes the text
    // 9 characters long and fails here.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !allDigits(text.substr(0, 4)) ||
        !allDigits(text.substr(5, 2)) || !allDigits(text.substr(8, 2))) {
        return false;
    }
    // The month from its two digits, e.g. "07" gives 7; "00" and "13" pass the digit check but are
    // refused below.
    month = (text[5] - '0') * 10 + (text[6] - '0');
    if (month < 1 || month > 12) {
        return false;
    }
    year = text.substr(0, 4);
    day = text.substr(8, 2);
    return true;
}

// A port's integer value (its leading decimal integer; 0 for "(null)" or no digits).
long portValue(std::string_view port)
{
    // Reads an optional sign, then digits up to the first non-digit, so "80abc" gives 80 and
    // "(null)" or "" give 0.
    long value = 0;
    std::size_t i = 0;
    bool negative = false;
    if (i < port.size() && (port[i] == '-' || port[i] == '+')) {
        negative = port[i] == '-';
        ++i;
    }
    // Reading stops once value reaches 1000000, keeping it far inside long; e.g. "12345678" stops
    // after seven digits with 1234567.
    for (; i < port.size() && port[i] >= '0' && port[i] <= '9' && value < 1000000; ++i) {
        value = value * 10 + (port[i] - '0');
    }
    return negative ? -value : value;
}

bool hasPort(std::string_view port)
{
    // Archives store a missing port as the text "(null)".
    return !port.empty() && port != "(null)";
}

} // namespace

// m_first starts as withHeader, so a writer made without a header never writes tab-delimited
// column names.
LogExportWriter::LogExportWriter(Format format, std::string hostName, bool withHeader)
    : m_format(format)
    , m_hostName(std::move(hostName))
    , m_first(withHeader)
{
    // Only DoorStop's header is written here; anyRows is false, so the tab-delimited names wait
    // for the first row.
    if (withHeader) {
        m_text = header(m_format, false);
    }
}

std::string LogExportWriter::header(Format format, bool anyRows)
{
    std::string text;
    // DoorStop's header line is written even for an export with no rows, the tab-delimited names
    // only when anyRows holds, and the system-log format has no header.
    if (format == DoorStop) {
        text = "!!LOG FORMAT DATE TIME RESULT HOSTNAME SERVER_PORT METHOD\n";
    } else if (format == TabDelimited && anyRows) {
        for (std::size_t i = 0; i < kTabFields.size(); ++i) {
            text += i == 0 ? "" : "\t";
            text += kLogFieldNames[static_cast<std::size_t>(kTabFields[i])];
        }
        text += '\n';
    }
    return text;
}

// Only a blank, tab or newline starts a word; any other character, digits and punctuation
// included, continues it, so "ACCEPT" gives "Accept" and "deny-all" gives "Deny-all".
std::string LogExportWriter::capitalized(std::string_view text)
{
    std::string out(text);
    bool wordStart = true;
    for (char& c : out) {
        if (c == ' ' || c == '\t' || c == '\n') {
            wordStart = true;
            continue;
        }
        if (wordStart && c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (!wordStart && c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        wordStart = false;
    }
    return out;
}

void LogExportWriter::append(const LogRecordView& row)
{
    switch (m_format) {
    case TabDelimited:
        appendTabDelimited(row);
        break;
    case SystemLog:
        appendSystemLog(row);
        break;
    case DoorStop:
        appendDoorStop(row);
        break;
    }
    // Cleared after every row, so only the first row of a header-writing writer is preceded by the
    // column names.
    m_first = false;
}

void LogExportWriter::appendTabDelimited(const LogRecordView& row)
{
    // The column names are written here rather than in the constructor, so an export with no rows
    // gets none.
    if (m_first) {
        m_text += header(TabDelimited, true);
    }
    for (std::size_t i = 0; i < kTabFields.size(); ++i) {
        if (i > 0) {
            m_text += '\t';
        }
        m_text += row[kTabFields[i]];
    }
    m_text += '\n';
}

void LogExportWriter::appendSystemLog(const LogRecordView& row)
{
    // "%b %d %H:%M:%S" from "%Y-%m-%d %H:%M:%S"; a time stamp of another form is kept as stored.
    const std::string_view timestamp = row[LogField::Timestamp];
    std::string_view year;
    std::string_view day;
    int month = 0;
    // Only a 19-character text with a blank at index 10 and a valid date is rewritten; e.g. month
    // 03, day 07 at 12:00:01 becomes "Mar 07 12:00:01", with the year dropped.
    if (timestamp.size() == 19 && timestamp[10] == ' ' && parseDate(timestamp.substr(0, 10), year, month, day)) {
        m_text += kMonths[month - 1];
        m_text += ' ';
        m_text += day;
        m_text += ' ';
        m_text += timestamp.substr(11);
    } else {
        m_text += timestamp;
    }
    m_text += ' ';
    m_text += m_hostName;
    m_text += " mach_kernel: ipfw: ";
    m_text += row[LogField::RuleNo];
    m_text += ' ';
    m_text += capitalized(row[LogField::Action]);
    m_text += ' ';
    m_text += row[LogField::Proto];
    // Source, then destination: each host, followed by ":port" only when the port's leading
    // integer is positive, so ports "0", "(null)" and "" are left out.
    for (const auto& [host, port] :
         { std::pair { LogField::SrcHost, LogField::SrcPort }, std::pair { LogField::DstHost, LogField::DstPort } }) {
        m_text += ' ';
        m_text += row[host];
        if (portValue(row[port]) > 0) {
            m_text += ':';
            m_text += row[port];
        }
    }
    m_text += ' ';
    m_text += row[LogField::Dir];
    m_text += " via ";
    m_text += row[LogField::Interface];
    m_text += '\n';
}

void LogExportWriter::appendDoorStop(const LogRecordView& row)
{
    const std::string_view timestamp = row[LogField::Timestamp];
    // The date is the text before the first blank (all of it when there is none), and the time is
    // the text after that blank (empty when there is none).
    const std::size_t blank = timestamp.find(' ');
    const std::string_view date = timestamp.substr(0, blank);
    const std::string_view time = blank == std::string_view::npos ? std::string_view() : timestamp.substr(blank + 1);
    std::string_view year;
    std::string_view day;
    int month = 0;
    // A valid date becomes "MM/DD/YY", using the year's last two digits; any other date text is
    // written as stored.
    if (parseDate(date, year, month, day)) {
        m_text += date.substr(5, 2);
        m_text += '/';
        m_text += day;
        m_text += '/';
        m_text += year.substr(2);
    } else {
        m_text += date;
    }
    m_text += '\t';
    m_text += time;
    // Only the exact text "Accept" counts as OK; any other action, including a differently cased
    // one, gives "!ERR".
    m_text += row[LogField::Action] == "Accept" ? "\tOK" : "\t!ERR";
    m_text += '\t';
    m_text += row[LogField::SrcHost];
    // The protocol is upper-cased so that "icmp" and "ICMP" match alike, and it is written in
    // upper case.
    std::string proto(row[LogField::Proto]);
    for (char& c : proto) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    // ICMP lines leave the port column empty; other protocols get the destination port when
    // hasPort accepts it, so "(null)" gives an empty column.
    if (proto.starts_with("ICMP")) {
        m_text += "\t\tICMP";
    } else {
        m_text += '\t';
        if (hasPort(row[LogField::DstPort])) {
            m_text += row[LogField::DstPort];
        }
        m_text += '\t';
        m_text += proto;
    }
    m_text += '\n';
}

} // namespace kw::app
