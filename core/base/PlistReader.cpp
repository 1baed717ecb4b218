// Reading a property list from bytes: the XML form in any encoding (to UTF-8, then the XML
// reader) and the binary form (the binary reader).
#include "PlistValue.h"

#include "PlistBinaryReader.h"
#include "PlistXmlReader.h"

#include <cctype>
#include <cerrno>
#include <iconv.h>
#include <limits>

namespace kw {

namespace {

// True when the text holds a NUL byte, raw or as a character reference: property-list
// strings and keys never hold one (other readers of the same files would cut them short).
bool holdsNul(std::string_view xml)
{
    if (xml.find('\0') != std::string_view::npos) {
        return true;
    }
    for (size_t at = xml.find("&#"); at != std::string_view::npos; at = xml.find("&#", at + 2)) {
        size_t i = at + 2;
        const bool hex = i < xml.size() && (xml[i] == 'x' || xml[i] == 'X');
        i += hex ? 1 : 0;
        unsigned long value = 0;
        size_t digits = 0;
        for (; i < xml.size() && std::isxdigit(static_cast<unsigned char>(xml[i])) && digits < 12; ++i, ++digits) {
            const char c = xml[i];
            if (!hex && !std::isdigit(static_cast<unsigned char>(c))) {
                break;
            }
            const unsigned d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
            value = value * (hex ? 16 : 10) + d;
        }
        if (digits > 0 && value == 0) {
            return true;
        }
    }
    return false;
}

// The text converted to UTF-8 from the named encoding; none when it does not hold that encoding.
std::optional<std::string> toUtf8(std::string_view bytes, const char* encoding)
{
    const iconv_t cd = ::iconv_open("UTF-8", encoding);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return std::nullopt;
    }
    std::string out(bytes.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    size_t done = 0;
    bool ok = true;
    while (inLeft > 0) {
        char* o = out.data() + done;
        size_t outLeft = out.size() - done;
        const size_t r = ::iconv(cd, &in, &inLeft, &o, &outLeft);
        done = out.size() - outLeft;
        if (r == static_cast<size_t>(-1)) {
            if (errno != E2BIG) {
                ok = false;
                break;
            }
            out.resize(out.size() * 2);
        }
    }
    ::iconv_close(cd);
    if (!ok) {
        return std::nullopt;
    }
    out.resize(done);
    return out;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The encoding that an XML declaration at the start names, lower-cased; empty when there is
// no declaration or it names none.
std::string declaredEncoding(std::string_view xml)
{
    if (!startsWith(xml, "<?xml")) {
        return {};
    }
    const std::string_view declaration = xml.substr(0, xml.find("?>", 5));
    const size_t at = declaration.find("encoding");
    if (at == std::string_view::npos) {
        return {};
    }
    size_t i = at + 8;
    while (i < declaration.size() && (declaration[i] == ' ' || declaration[i] == '=')) {
        ++i;
    }
    if (i >= declaration.size() || (declaration[i] != '"' && declaration[i] != '\'')) {
        return {};
    }
    const char quote = declaration[i];
    const size_t end = declaration.find(quote, i + 1);
    if (end == std::string_view::npos) {
        return {};
    }
    std::string name(declaration.substr(i + 1, end - i - 1));
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

bool isSafeEncodingName(const std::string& name)
{
    if (name.empty() || name.size() > 40) {
        return false;
    }
    for (const unsigned char c : name) {
        if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':')) {
            return false;
        }
    }
    return true;
}

std::optional<Value> readUtf8Xml(std::string_view xml)
{
    if (xml.empty() || xml.size() > std::numeric_limits<uint32_t>::max()) {
        return std::nullopt;
    }
    if (xml.find("<plist") == std::string_view::npos || holdsNul(xml)) {
        return std::nullopt;
    }
    return readXmlPropertyList(xml);
}

} // namespace

std::optional<Value> valueFromXml(std::string_view bytes)
{
    constexpr std::string_view kUtf8Mark = "\xef\xbb\xbf";
    if (startsWith(bytes, kUtf8Mark)) {
        return readUtf8Xml(bytes.substr(kUtf8Mark.size()));
    }
    // UTF-16 shows in its mark, or in the zero byte beside the first "<".
    const char* utf16 = nullptr;
    if (startsWith(bytes, "\xfe\xff")) {
        utf16 = "UTF-16BE";
        bytes.remove_prefix(2);
    } else if (startsWith(bytes, "\xff\xfe")) {
        utf16 = "UTF-16LE";
        bytes.remove_prefix(2);
    } else if (bytes.size() >= 2 && bytes[0] == '\0' && bytes[1] == '<') {
        utf16 = "UTF-16BE";
    } else if (bytes.size() >= 2 && bytes[0] == '<' && bytes[1] == '\0') {
        utf16 = "UTF-16LE";
    }
    if (utf16 != nullptr) {
        const auto text = toUtf8(bytes, utf16);
        return text ? readUtf8Xml(*text) : std::nullopt;
    }
    const std::string encoding = declaredEncoding(bytes);
    if (encoding.empty() || encoding == "utf-8" || encoding == "utf8" || encoding == "us-ascii" ||
        encoding == "ascii") {
        return readUtf8Xml(bytes);
    }
    if (!isSafeEncodingName(encoding)) {
        return std::nullopt;
    }
    const auto text = toUtf8(bytes, encoding.c_str());
    return text ? readUtf8Xml(*text) : std::nullopt;
}

std::optional<Value> valueFromPropertyList(std::string_view bytes)
{
    return valueFromPropertyList(bytes, nullptr);
}

std::optional<Value> valueFromPropertyList(std::string_view bytes, std::string* problem)
{
    if (!startsWith(bytes, "bplist")) {
        auto value = valueFromXml(bytes);
        if (!value && problem != nullptr) {
            *problem = "it is no well-formed property list";
        }
        return value;
    }
    return readBinaryPropertyList(bytes, problem);
}

} // namespace kw
