// The text form that "show" prints, and escaping of control characters for a terminal.
#include "PlistValue.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace kw {

namespace {

// Bare words may hold only letters, digits and _ $ : . /; anything else, and the empty string,
// which would otherwise print as nothing, gets quotes.
bool needsQuotes(const std::string& s)
{
    if (s.empty()) {
        return true;
    }
    for (const unsigned char c : s) {
        if (!(std::isalnum(c) || c == '_' || c == '$' || c == ':' || c == '.' || c == '/')) {
            return true;
        }
    }
    return false;
}

// Appends the text with control characters escaped; with quoted, also '"' and '\\'.
void appendEscaped(std::string& out, std::string_view s, bool quoted)
{
    // Bytes are walked one at a time, so multibyte UTF-8 passes through unchanged except for the
    // two-byte C1 controls.
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // A C1 control in UTF-8: 0xc2 and a byte from 0x80 to 0x9f.
        const bool c1 = c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(s[i + 1]) <= 0x9f;
        if (quoted && (c == '"' || c == '\\')) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f || c1) {
            char buf[16];
            if (c1) {
                std::snprintf(buf, sizeof buf, "\\%03o\\%03o", c, static_cast<unsigned char>(s[i + 1]));
                ++i;
            } else {
                std::snprintf(buf, sizeof buf, "\\%03o", c);
            }
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
}

void appendQuoted(std::string& out, const std::string& s)
{
    if (!needsQuotes(s)) {
        out += s;
        return;
    }
    out += '"';
    appendEscaped(out, s, true);
    out += '"';
}

void appendText(std::string& out, const Value& v, int indent)
{
    // Each level indents four spaces; children use the next level and the closing bracket the
    // current one.
    const std::string pad(static_cast<size_t>(indent) * 4, ' ');
    const std::string inner(static_cast<size_t>(indent + 1) * 4, ' ');
    switch (v.type()) {
    case Value::Type::Dictionary: {
        const auto& d = *v.dictionary();
        if (d.empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        // Each dictionary entry ends with ";", while array items are separated by commas with none
        // after the last.
        for (const auto& [k, child] : d) {
            out += inner;
            appendQuoted(out, k);
            out += " = ";
            appendText(out, child, indent + 1);
            out += ";\n";
        }
        out += pad + "}";
        return;
    }
    case Value::Type::Array: {
        const auto& a = *v.array();
        if (a.empty()) {
            out += "()";
            return;
        }
        out += "(\n";
        for (size_t i = 0; i < a.size(); ++i) {
            out += inner;
            appendText(out, a[i], indent + 1);
            out += i + 1 < a.size() ? ",\n" : "\n";
        }
        out += pad + ")";
        return;
    }
    case Value::Type::String:
        appendQuoted(out, *v.string());
        return;
    case Value::Type::Data: {
        out += '<';
        char buf[4];
        const auto& d = *v.data();
        for (size_t i = 0; i < d.size(); ++i) {
            // Bytes print as two hex digits in groups of four: bytes 01 to 06 give <01020304
            // 0506>.
            if (i > 0 && i % 4 == 0) {
                out += ' ';
            }
            std::snprintf(buf, sizeof buf, "%02x", d[i]);
            out += buf;
        }
        out += '>';
        return;
    }
    case Value::Type::Date: {
        constexpr double kEpoch2001 = 978307200.0;
        // Fractions of a second are dropped, then the seconds are moved onto the time_t scale that
        // gmtime_r reads.
        const double t = std::floor(v.date()->secondsSince2001) + kEpoch2001;
        std::tm tm {};
        char buf[64] = "";
        // A time that is not finite or is far out of range prints as the reference instant itself
        // instead of overflowing time_t.
        const auto when = static_cast<std::time_t>(std::isfinite(t) && std::fabs(t) < 1e15 ? t : kEpoch2001);
        // If the conversion fails, buf stays empty and nothing is appended.
        if (gmtime_r(&when, &tm) != nullptr) {
            std::strftime(buf, sizeof buf, "\"%Y-%m-%d %H:%M:%S +0000\"", &tm);
        }
        out += buf;
        return;
    }
    // An empty value prints as an empty quoted string, so the entry still shows.
    case Value::Type::None:
        out += "\"\"";
        return;
    default:
        // Types not handled above print through the value's own string form, unquoted.
        out += v.stringValue();
        return;
    }
}

} // namespace

std::string escapedControlCharacters(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // Unquoted: quotes and backslashes are left as they are; only control characters are escaped.
    appendEscaped(out, text, false);
    return out;
}

std::string valueToTextForm(const Value& value)
{
    std::string out;
    appendText(out, value, 0);
    return out;
}

} // namespace kw
