// Writing a value as an XML property list, in the layout the store has always had, and finding
// text that XML cannot carry.
#include "PlistValue.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace kw {

namespace {

// The length of the UTF-8 sequence at text[i] that XML can carry, or 0.
size_t xmlCharLength(std::string_view text, size_t i)
{
    // ASCII control bytes other than tab, line feed and carriage return are refused; DEL (0x7F) is
    // accepted.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
        return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
    }
    size_t length = 0;
    uint32_t cp = 0;
    // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above would
    // exceed U+10FFFF, so neither starts a sequence; a stray continuation byte (0x80 to 0xBF) is
    // refused here too.
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused rather than read past.
    if (i + length > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        const auto cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xc0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (cc & 0x3f);
    }
    // The euro sign E2 82 AC decodes to 0x20AC with length 3; the same code point spread over four
    // bytes would fall below 0x10000 and count as overlong.
    const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
    const bool surrogate = cp >= 0xd800 && cp <= 0xdfff;
    // UTF-16 surrogate halves, code points past U+10FFFF and the noncharacters U+FFFE and U+FFFF
    // are unwritable even when well formed.
    if (overlong || surrogate || cp > 0x10ffff || cp == 0xfffe || cp == 0xffff) {
        return 0;
    }
    return length;
}

std::optional<std::string> textProblem(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        const size_t n = xmlCharLength(text, i);
        if (n == 0) {
            const auto c = static_cast<unsigned char>(text[i]);
            char buf[64];
            // Bytes below 0x20 are named control characters; any other refused byte, including the
            // lead byte of a refused multi-byte sequence, gets the UTF-8 wording with that byte's
            // value. Only the first refused byte is reported.
            if (c < 0x20) {
                std::snprintf(buf, sizeof buf, "holds a control character (0x%02x)", c);
            } else {
                std::snprintf(buf, sizeof buf, "holds bytes that are no UTF-8 text (0x%02x)", c);
            }
            return std::string(buf);
        }
        i += n;
    }
    return std::nullopt;
}

std::optional<std::string> findUnwritable(const Value& value, const std::string& where)
{
    const auto at = [&where](const std::string& step) { return where.empty() ? step : where + " / " + step; };
    if (const auto* d = value.dictionary()) {
        for (const auto& [k, v] : *d) {
            // Keys are checked before their values are searched, so a path built from k only names
            // keys that already passed; dictionaries are searched in key order, so the same
            // document always reports the same first problem.
            if (auto p = textProblem(k)) {
                return "the key " + at(escapedControlCharacters(k)) + " " + *p;
            }
            if (auto p = findUnwritable(v, at(k))) {
                return p;
            }
        }
    } else if (const auto* a = value.array()) {
        for (size_t i = 0; i < a->size(); ++i) {
            // Entries are numbered from 1 in the path, e.g. "LIST / entry 2".
            if (auto p = findUnwritable((*a)[i], at("entry " + std::to_string(i + 1)))) {
                return p;
            }
        }
    } else if (const auto* s = value.string()) {
        if (auto p = textProblem(*s)) {
            // A bare string at the top has no path and is named "the text".
            return (where.empty() ? std::string("the text") : where) + " " + *p;
        }
    }
    return std::nullopt;
}

void appendXmlText(std::string& out, std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        const size_t n = xmlCharLength(text, i);
        if (n == 0) {
            // Each refused byte becomes one U+FFFD and the scan moves on by a single byte, so an
            // encoded surrogate such as ED A0 80 turns into three replacement characters.
            out += "\xef\xbf\xbd";
            ++i;
            continue;
        }
        if (n == 1) {
            switch (text[i]) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '\r':
                out += "&#13;"; // a raw one would read back as a line feed
                break;
            default:
                out += text[i];
            }
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
}

void appendReal(std::string& out, double d)
{
    if (std::isnan(d)) {
        // NaN, infinities and zero get fixed spellings; negative zero keeps its sign as -0.0,
        // which %.17g would print as -0.
        out += "nan";
    } else if (std::isinf(d)) {
        out += d > 0 ? "+infinity" : "-infinity";
    } else if (d == 0) {
        out += std::signbit(d) ? "-0.0" : "0.0";
    } else {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", d);
        out += buf;
    }
}

void appendDate(std::string& out, double secondsSince2001)
{
    constexpr double kEpoch2001 = 978307200.0;
    // Fractional seconds are dropped toward zero, then the time is shifted from the 2001 epoch to
    // a Unix time.
    double t = std::trunc(secondsSince2001) + kEpoch2001;
    // The bounds are 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z; anything outside them, or NaN
    // and infinity, is written as the 2001 epoch itself.
    if (!std::isfinite(t) || t > 253402300799.0 || t < -62135596800.0) {
        t = kEpoch2001; // no four-digit year holds it
    }
    const auto when = static_cast<std::time_t>(t);
    std::tm tm {};
    gmtime_r(&when, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    out += buf;
}

void appendBase64Lines(std::string& out, const Value::Data& data, const std::string& pad, size_t lineLength)
{
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    encoded.reserve((data.size() + 2) / 3 * 4);
    // Each group of three bytes gives four digits; a final group is padded with '=', so two bytes
    // give three digits and one '=', and one byte gives two digits and two '='.
    for (size_t i = 0; i < data.size(); i += 3) {
        const uint32_t b0 = data[i];
        const uint32_t b1 = i + 1 < data.size() ? data[i + 1] : 0;
        const uint32_t b2 = i + 2 < data.size() ? data[i + 2] : 0;
        const uint32_t n = (b0 << 16) | (b1 << 8) | b2;
        encoded += kDigits[(n >> 18) & 63];
        encoded += kDigits[(n >> 12) & 63];
        encoded += i + 1 < data.size() ? kDigits[(n >> 6) & 63] : '=';
        encoded += i + 2 < data.size() ? kDigits[n & 63] : '=';
    }
    // Lines are cut every lineLength characters, each indented by pad; empty data writes no line
    // between the data tags.
    for (size_t at = 0; at < encoded.size(); at += lineLength) {
        out += pad;
        out.append(encoded, at, lineLength);
        out += '\n';
    }
}

// Writes the value as its element, indented by depth tabs, in the layout the store has always
// had: one element per line, empty containers as "<dict/>" and "<array/>".
void appendXml(std::string& out, const Value& value, size_t depth)
{
    const std::string pad(depth, '\t');
    switch (value.type()) {
    case Value::Type::Dictionary: {
        const auto& d = *value.dictionary();
        if (d.empty()) {
            out += pad + "<dict/>\n";
            return;
        }
        out += pad + "<dict>\n";
        for (const auto& [k, v] : d) {
            // A none member is skipped together with its key, so a dictionary holding only none
            // members is written as an open and close pair with nothing between, not as <dict/>.
            if (v.isNone()) {
                continue;
            }
            out += pad;
            out += "\t<key>";
            appendXmlText(out, k);
            out += "</key>\n";
            appendXml(out, v, depth + 1);
        }
        out += pad + "</dict>\n";
        return;
    }
    case Value::Type::Array: {
        const auto& a = *value.array();
        if (a.empty()) {
            out += pad + "<array/>\n";
            return;
        }
        out += pad + "<array>\n";
        for (const auto& v : a) {
            if (!v.isNone()) {
                appendXml(out, v, depth + 1);
            }
        }
        out += pad + "</array>\n";
        return;
    }
    case Value::Type::String:
        out += pad + "<string>";
        appendXmlText(out, *value.string());
        out += "</string>\n";
        return;
    case Value::Type::Integer:
        // stringValue prints a large unsigned integer as its unsigned digits.
        out += pad + "<integer>" + value.stringValue() + "</integer>\n";
        return;
    case Value::Type::Real:
        out += pad + "<real>";
        appendReal(out, *value.real());
        out += "</real>\n";
        return;
    case Value::Type::Boolean:
        out += pad + (*value.boolean() ? "<true/>\n" : "<false/>\n");
        return;
    case Value::Type::Data: {
        out += pad + "<data>\n";
        // Counting a tab as eight columns, indent plus text stays at 76 columns: depth 2 gives 60
        // characters per line. From depth 9 on the width stays at 4, so it never reaches zero or
        // wraps.
        const size_t width = depth < 9 ? 76 - 8 * depth : 4;
        appendBase64Lines(out, *value.data(), pad, width);
        out += pad + "</data>\n";
        return;
    }
    case Value::Type::Date:
        out += pad + "<date>";
        appendDate(out, value.date()->secondsSince2001);
        out += "</date>\n";
        return;
    case Value::Type::None:
        return;
    }
}

} // namespace

std::optional<std::string> findTextXmlCannotHold(const Value& value)
{
    return findUnwritable(value, "");
}

std::string valueToXml(const Value& value)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                      "<plist version=\"1.0\">\n";
    if (value.isNone()) {
        // A none root still yields a readable document holding an empty dictionary.
        out += "<dict/>\n";
    } else {
        appendXml(out, value, 0);
    }
    out += "</plist>\n";
    return out;
}

} // namespace kw
