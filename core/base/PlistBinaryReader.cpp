// A reader for the binary property-list form that builds Values directly. Documents in this
// form come from other tools, so nothing in them is trusted: every count, offset and reference
// is checked before use, and text is taken by its stored length, never by a terminating NUL.
#include "PlistBinaryReader.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace kw {

namespace {

// The first eight bytes of every binary property list; only this version is accepted.
constexpr std::string_view kMagic = "bplist00";
// The trailer is the fixed-length tail of the file.
constexpr size_t kTrailerSize = 32;
// Bounds the recursion of object() through nested arrays and dictionaries, so deeply nested input
// fails instead of exhausting the stack.
constexpr int kMaxDepth = 512;

class BinaryReader {
public:
    explicit BinaryReader(std::string_view bytes)
        : m_bytes(bytes)
    {}

    std::optional<Value> read()
    {
        // Needs room for the header and the whole trailer, so a file under 40 bytes fails before
        // any trailer byte is read.
        if (m_bytes.size() < kMagic.size() + kTrailerSize || m_bytes.substr(0, kMagic.size()) != kMagic) {
            return fail("the bytes are no binary property list");
        }
        const size_t trailer = m_bytes.size() - kTrailerSize;
        // As read here, trailer byte 6 is the width of each offset-table entry and byte 7 the
        // width of each object reference; then come three 8-byte numbers: the object count, the
        // index of the top object, and where the offset table begins.
        m_offsetSize = byteAt(trailer + 6);
        m_refSize = byteAt(trailer + 7);
        const std::uint64_t objects = bigEndian(trailer + 8, 8);
        const std::uint64_t top = bigEndian(trailer + 16, 8);
        const std::uint64_t table = bigEndian(trailer + 24, 8);
        if (m_offsetSize < 1 || m_offsetSize > 8 || m_refSize < 1 || m_refSize > 8) {
            return fail("its trailer gives an impossible offset or reference size");
        }
        // The objects lie between the header and the offset table, the table before the trailer.
        if (objects == 0 || top >= objects || table < kMagic.size() + 1 || table > trailer ||
            objects > (trailer - table) / m_offsetSize) {
            // The last test divides instead of multiplying so a huge count cannot overflow: 20
            // bytes between table and trailer with 2-byte offsets admit at most 10 objects.
            return fail("its trailer gives an object count or table place outside the file");
        }
        // Every object must end before the offset table, so fits() measures against the table's
        // start.
        m_objectsEnd = static_cast<size_t>(table);
        m_tableStart = static_cast<size_t>(table);
        m_objectCount = static_cast<size_t>(objects);
        // One flag per object, set while a container's children are being read, to catch a
        // container that holds itself.
        m_onPath.assign(m_objectCount, false);
        // Shared objects are read once per reference; this bounds what a file of references
        // to references could make of a few bytes.
        m_budget = 16 * m_bytes.size() + 4096;
        // For example, a 100-byte file allows 16 × 100 + 4096 = 5696 object visits before reading
        // stops.
        return object(static_cast<size_t>(top), 0);
    }

    const std::string& problem() const { return m_problem; }

private:
    std::optional<Value> fail(std::string why)
    {
        // Only the first problem is kept, so failures reported again on the way out of recursion
        // do not hide the innermost cause.
        if (m_problem.empty()) {
            m_problem = std::move(why);
        }
        return std::nullopt;
    }

    std::optional<Value> failAt(size_t index, const char* what)
    {
        return fail("object " + std::to_string(index) + " " + what);
    }

    unsigned byteAt(size_t at) const { return static_cast<unsigned char>(m_bytes[at]); }

    // The unsigned big-endian number of width bytes at the place; the caller checked the bounds.
    std::uint64_t bigEndian(size_t at, size_t width) const
    {
        std::uint64_t n = 0;
        for (size_t i = 0; i < width; ++i) {
            n = (n << 8) | byteAt(at + i);
        }
        return n;
    }

    // Checked in this order so at + length is never computed and cannot overflow; a range that
    // ends exactly at the table still fits.
    bool fits(size_t at, std::uint64_t length) const { return at <= m_objectsEnd && length <= m_objectsEnd - at; }

    // The length of a string, data, array or dictionary: the marker's low four bits, or, when
    // they are all set, the integer object that follows. at moves past the length.
    std::optional<std::uint64_t> lengthAfterMarker(size_t& at, unsigned low)
    {
        // Marker 0x53 gives length 3 here; marker 0x5f followed by 0x10 0x14 reads a one-byte
        // integer, giving 20, and moves at two bytes on.
        if (low != 0xf) {
            return low;
        }
        if (!fits(at, 1)) {
            return std::nullopt;
        }
        const unsigned marker = byteAt(at);
        // Only an integer marker of width 1, 2, 4 or 8 bytes is accepted as a length.
        if ((marker & 0xf0) != 0x10 || (marker & 0x0f) > 3) {
            return std::nullopt;
        }
        const size_t width = size_t { 1 } << (marker & 0x0f);
        if (!fits(at + 1, width)) {
            return std::nullopt;
        }
        const std::uint64_t n = bigEndian(at + 1, width);
        at += 1 + width;
        return n;
    }

    std::optional<size_t> reference(size_t at)
    {
        const std::uint64_t ref = bigEndian(at, m_refSize);
        // Every reference must name an entry of the offset table; the offset stored there is
        // checked later by objectOffset.
        if (ref >= m_objectCount) {
            return std::nullopt;
        }
        return static_cast<size_t>(ref);
    }

    // UTF-16 (big-endian) text as UTF-8; none for an unpaired surrogate.
    static std::optional<std::string> utf8FromUtf16(std::string_view units)
    {
        std::string out;
        out.reserve(units.size());
        const auto unit = [&units](size_t i) {
            return static_cast<std::uint32_t>((static_cast<unsigned char>(units[2 * i]) << 8) |
                                              static_cast<unsigned char>(units[2 * i + 1]));
        };
        const size_t count = units.size() / 2;
        for (size_t i = 0; i < count; ++i) {
            std::uint32_t cp = unit(i);
            // A high surrogate must be followed by a low one; 0xd800 then 0xdc00 combine to
            // 0x10000, which becomes the four bytes f0 90 80 80.
            if (cp >= 0xd800 && cp <= 0xdbff) {
                if (i + 1 >= count || unit(i + 1) < 0xdc00 || unit(i + 1) > 0xdfff) {
                    return std::nullopt;
                }
                cp = 0x10000 + ((cp - 0xd800) << 10) + (unit(i + 1) - 0xdc00);
                ++i;
            } else if (cp >= 0xdc00 && cp <= 0xdfff) {
                return std::nullopt;
            }
            // Each code point takes one to four UTF-8 bytes by its range; 0xe9 takes the two-byte
            // branch and becomes c3 a9.
            if (cp < 0x80) {
                out += static_cast<char>(cp);
            } else if (cp < 0x800) {
                out += static_cast<char>(0xc0 | (cp >> 6));
                out += static_cast<char>(0x80 | (cp & 0x3f));
            } else if (cp < 0x10000) {
                out += static_cast<char>(0xe0 | (cp >> 12));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
                out += static_cast<char>(0x80 | (cp & 0x3f));
            } else {
                out += static_cast<char>(0xf0 | (cp >> 18));
                out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
                out += static_cast<char>(0x80 | (cp & 0x3f));
            }
        }
        return out;
    }

    // The text of a string object; keys use it too.
    std::optional<std::string> text(size_t index)
    {
        // Looks the object up itself, so a dictionary key passes the same checks as a string
        // value.
        const size_t at = objectOffset(index);
        if (at == 0) {
            return std::nullopt;
        }
        const unsigned marker = byteAt(at);
        const unsigned type = marker >> 4;
        if (type != 0x5 && type != 0x6) {
            failAt(index, "is no string");
            return std::nullopt;
        }
        size_t start = at + 1;
        const auto length = lengthAfterMarker(start, marker & 0x0f);
        // UTF-16 lengths count units of two bytes.
        const std::uint64_t unit = type == 0x6 ? 2 : 1;
        // Comparing the raw length with m_objectsEnd first keeps the doubling of a UTF-16 length
        // from overflowing.
        if (!length || *length > m_objectsEnd || !fits(start, *length * unit)) {
            failAt(index, "has a length that runs past its place");
            return std::nullopt;
        }
        const std::string_view raw = m_bytes.substr(start, static_cast<size_t>(*length * unit));
        // Type 0x5 holds one byte per character and is taken as it stands; type 0x6 is UTF-16 and
        // is converted.
        std::optional<std::string> result = type == 0x5 ? std::optional<std::string>(std::string(raw)) : utf8FromUtf16(raw);
        if (!result) {
            failAt(index, "holds text that is no UTF-16");
            return std::nullopt;
        }
        // Strings and keys never hold a NUL byte: other readers of the same files would cut
        // them short, and the XML form refuses one too.
        if (result->find('\0') != std::string::npos) {
            failAt(index, "holds a NUL byte in its text");
            return std::nullopt;
        }
        return result;
    }

    // The place of the object in the file, or 0 (never an object's place) when it lies outside.
    size_t objectOffset(size_t index)
    {
        // index is below m_objectCount, and read() made sure that many entries of m_offsetSize
        // bytes fit before the trailer, so this read stays inside the bytes.
        const std::uint64_t at = bigEndian(m_tableStart + index * m_offsetSize, m_offsetSize);
        // Offsets inside the eight-byte header are refused, which is what frees 0 to signal
        // failure.
        if (at < kMagic.size() || at >= m_objectsEnd) {
            failAt(index, "lies outside the file");
            return 0;
        }
        return static_cast<size_t>(at);
    }

    std::optional<Value> object(size_t index, int depth)
    {
        if (depth > kMaxDepth) {
            return fail("its values nest too deeply");
        }
        // Every call spends one unit, including calls for a shared object reached again through
        // another reference.
        if (m_budget == 0) {
            return fail("its shared values would make too large a document");
        }
        --m_budget;
        const size_t at = objectOffset(index);
        if (at == 0) {
            return std::nullopt;
        }
        const unsigned marker = byteAt(at);
        const unsigned low = marker & 0x0f;
        switch (marker >> 4) {
        case 0x0:
            // Marker 0x08 is false and 0x09 true; every other marker with a zero high nibble
            // fails.
            if (marker == 0x08 || marker == 0x09) {
                return Value::boolean(marker == 0x09);
            }
            return failAt(index, "is of a type a property list does not hold");
        case 0x1: {
            // The low bits give the width as a power of two: 0x10 is one byte, 0x13 eight, 0x14
            // sixteen; anything larger fails.
            if (low > 4 || !fits(at + 1, size_t { 1 } << low)) {
                return failAt(index, "is an integer of an impossible size");
            }
            // Only the low eight bytes are kept: when the high half is zero they are taken as
            // unsigned, otherwise as signed.
            if (low == 4) {
                // Sixteen bytes: written for unsigned numbers above the signed 64-bit range.
                const std::uint64_t high = bigEndian(at + 1, 8);
                const std::uint64_t n = bigEndian(at + 9, 8);
                return high == 0 ? Value::unsignedInteger(n) : Value::integer(static_cast<std::int64_t>(n));
            }
            // One, two and four bytes hold unsigned numbers, eight a signed one.
            return Value::integer(static_cast<std::int64_t>(bigEndian(at + 1, size_t { 1 } << low)));
        }
        case 0x2:
            // Low bits 2 mean a four-byte float, 3 an eight-byte double; the big-endian bits are
            // copied into the native value.
            if (low == 2 && fits(at + 1, 4)) {
                const auto bits = static_cast<std::uint32_t>(bigEndian(at + 1, 4));
                float f = 0;
                std::memcpy(&f, &bits, sizeof f);
                return Value::real(f);
            }
            if (low == 3 && fits(at + 1, 8)) {
                return Value::real(doubleAt(at + 1));
            }
            return failAt(index, "is a real number of an impossible size");
        case 0x3:
            // Only marker 0x33, an eight-byte double of seconds, is accepted as a date.
            if (marker == 0x33 && fits(at + 1, 8)) {
                return Value(Value::Date { doubleAt(at + 1) });
            }
            return failAt(index, "is a date of an impossible size");
        case 0x4: {
            size_t start = at + 1;
            const auto length = lengthAfterMarker(start, low);
            // A data length counts bytes and is checked against the objects' end like a string's.
            if (!length || !fits(start, *length)) {
                return failAt(index, "has a length that runs past its place");
            }
            const auto* p = reinterpret_cast<const std::uint8_t*>(m_bytes.data() + start);
            return Value(Value::Data(p, p + *length));
        }
        case 0x5:
        case 0x6: {
            auto s = text(index);
            if (!s) {
                return std::nullopt;
            }
            return Value(std::move(*s));
        }
        case 0xa:
        case 0xd:
            // Arrays (0xa) and dictionaries (0xd) both store a count followed by a run of
            // references, so one routine checks them.
            return container(index, at, marker, depth);
        default:
            return failAt(index, "is of a type a property list does not hold");
        }
    }

    double doubleAt(size_t at) const
    {
        const std::uint64_t bits = bigEndian(at, 8);
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }

    std::optional<Value> container(size_t index, size_t at, unsigned marker, int depth)
    {
        const bool isDictionary = (marker >> 4) == 0xd;
        size_t start = at + 1;
        const auto count = lengthAfterMarker(start, marker & 0x0f);
        // A dictionary stores count key references followed by count value references, so it needs
        // twice as many; the count > m_objectsEnd test also keeps that doubling from overflowing.
        const std::uint64_t refs = isDictionary && count ? *count * 2 : count.value_or(0);
        if (!count || *count > m_objectsEnd || !fits(start, refs * m_refSize)) {
            return failAt(index, "has a length that runs past its place");
        }
        // The flag is true only while this container's own children are read, so a true flag means
        // it is its own ancestor; the same object reached twice by separate paths is allowed.
        if (m_onPath[index]) {
            return failAt(index, "holds itself");
        }
        m_onPath[index] = true;
        std::optional<Value> result = isDictionary ? dictionary(start, static_cast<size_t>(*count), depth)
                                                   : array(start, static_cast<size_t>(*count), depth);
        // Cleared whether or not the children were read, so the flag marks only the current path.
        m_onPath[index] = false;
        return result;
    }

    std::optional<Value> array(size_t start, size_t count, int depth)
    {
        Value::Array items;
        // count was bounded by the file's size, so the reservation stays proportional to the
        // input.
        items.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            const auto ref = reference(start + i * m_refSize);
            if (!ref) {
                return fail("an array refers to an object that is not there");
            }
            // depth grows by one per level; past kMaxDepth the read fails.
            auto item = object(*ref, depth + 1);
            if (!item) {
                return std::nullopt;
            }
            items.push_back(std::move(*item));
        }
        std::optional<Value> result;
        result.emplace(std::move(items));
        return result;
    }

    std::optional<Value> dictionary(size_t start, size_t count, int depth)
    {
        Value::Dictionary entries;
        for (size_t i = 0; i < count; ++i) {
            const auto keyRef = reference(start + i * m_refSize);
            // With count 2 and one-byte references, the keys are at start and start + 1, their
            // values at start + 2 and start + 3.
            const auto valueRef = reference(start + (count + i) * m_refSize);
            if (!keyRef || !valueRef) {
                return fail("a dictionary refers to an object that is not there");
            }
            auto key = text(*keyRef);
            if (!key) {
                return fail("a dictionary key is no string");
            }
            auto value = object(*valueRef, depth + 1);
            if (!value) {
                return std::nullopt;
            }
            // A key that repeats keeps the value assigned last.
            entries[std::move(*key)] = std::move(*value);
        }
        std::optional<Value> result;
        result.emplace(std::move(entries));
        return result;
    }

    std::string_view m_bytes;
    unsigned m_offsetSize = 0;
    unsigned m_refSize = 0;
    size_t m_objectsEnd = 0;
    size_t m_tableStart = 0;
    size_t m_objectCount = 0;
    size_t m_budget = 0;
    std::vector<bool> m_onPath;
    std::string m_problem;
};

} // namespace

std::optional<Value> readBinaryPropertyList(std::string_view bytes, std::string* problem)
{
    BinaryReader reader(bytes);
    auto value = reader.read();
    // problem is written only on failure; on success it is left as it was.
    if (!value && problem != nullptr) {
        *problem = reader.problem();
    }
    return value;
}

} // namespace kw
