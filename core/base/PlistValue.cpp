// The property-list value type; its readers and writers live beside it (PlistReader.cpp,
// PlistXmlWriter.cpp, PlistTextForm.cpp).
#include "PlistValue.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kw {

std::optional<std::int64_t> Value::integer() const
{
    if (const auto* i = std::get_if<Int>(&m_v)) {
        // A large unsigned integer saturates here to INT64_MAX; callers that need the exact number
        // use unsignedInteger.
        return i->large ? std::numeric_limits<std::int64_t>::max() : i->v;
    }
    return std::nullopt;
}

bool Value::isLargeUnsigned() const
{
    const auto* i = std::get_if<Int>(&m_v);
    return i != nullptr && i->large;
}

std::optional<std::uint64_t> Value::unsignedInteger() const
{
    const auto* i = std::get_if<Int>(&m_v);
    // Plain negatives have no unsigned form; a large one returns its bits reinterpreted, so 2^63,
    // stored as v == INT64_MIN with large set, comes back as 9223372036854775808.
    if (i == nullptr || (!i->large && i->v < 0)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(i->v);
}

std::optional<double> Value::real() const
{
    if (const auto* r = std::get_if<Real>(&m_v)) {
        return r->v;
    }
    return std::nullopt;
}

std::optional<bool> Value::boolean() const
{
    if (const auto* b = std::get_if<Bool>(&m_v)) {
        return b->v;
    }
    return std::nullopt;
}

std::int64_t leadingInteger(std::string_view text)
{
    size_t i = 0;
    // Only the six C whitespace bytes count as blanks, whatever the locale; a blank after the sign
    // ends the number with no digits, giving 0.
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\v' || text[i] == '\f')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate as a negative number so that INT64_MIN fits; saturate on overflow.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t acc = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // acc * 10 - digit would pass kMin exactly when acc is below (kMin + digit) / 10, which
        // truncates toward zero. For "9223372036854775808" the last step has acc ==
        // -922337203685477580, equal to that bound, so acc becomes kMin; a final 9 instead would
        // overflow.
        if (acc < (kMin + digit) / 10) {
            overflow = true;
            // Remaining digits are stepped over without touching acc; the result is then decided
            // by the sign alone.
            continue;
        }
        acc = acc * 10 - digit;
    }
    if (overflow) {
        return negative ? kMin : kMax;
    }
    if (negative) {
        return acc;
    }
    // kMin has no positive counterpart, so an unsigned text of exactly 2^63 saturates to kMax.
    return acc == kMin ? kMax : -acc;
}

std::int64_t Value::integerValue() const
{
    switch (type()) {
    case Type::Integer:
        return *integer();
    case Type::Boolean:
        return std::get<Bool>(m_v).v ? 1 : 0;
    case Type::Real: {
        const double d = std::get<Real>(m_v).v;
        if (std::isnan(d)) {
            return 0;
        }
        // Doubles at or beyond ±9.2e18 saturate before the cast, which would be undefined for
        // values outside the int64 range.
        if (d >= 9.2e18) {
            return std::numeric_limits<std::int64_t>::max();
        }
        if (d <= -9.2e18) {
            return std::numeric_limits<std::int64_t>::min();
        }
        // The cast truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
        return static_cast<std::int64_t>(d);
    }
    case Type::String:
        return leadingInteger(std::get<std::string>(m_v));
    default:
        return 0;
    }
}

std::string Value::stringValue() const
{
    switch (type()) {
    case Type::String:
        return std::get<std::string>(m_v);
    case Type::Integer: {
        const Int i = std::get<Int>(m_v);
        // The bits of a large integer are printed as unsigned, so 2^64 - 1 reads as
        // 18446744073709551615, not -1.
        return i.large ? std::to_string(static_cast<std::uint64_t>(i.v)) : std::to_string(i.v);
    }
    case Type::Boolean:
        return std::get<Bool>(m_v).v ? "1" : "0";
    case Type::Real: {
        char buf[64];
        // 17 significant digits are enough for the text to read back as the same double.
        std::snprintf(buf, sizeof buf, "%.17g", std::get<Real>(m_v).v);
        return buf;
    }
    default:
        return {};
    }
}

const Value* Value::get(const std::string& key) const
{
    const auto* d = dictionary();
    if (d == nullptr) {
        return nullptr;
    }
    const auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

Value* Value::get(const std::string& key)
{
    auto* d = dictionary();
    if (d == nullptr) {
        return nullptr;
    }
    const auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

void Value::set(const std::string& key, Value value)
{
    // A value holding anything other than a dictionary or none is left unchanged, and the new
    // member is dropped.
    if (isNone()) {
        m_v = Dictionary {};
    }
    if (auto* d = dictionary()) {
        (*d)[key] = std::move(value);
    }
}

std::int64_t integerValueOf(const Value* value)
{
    return value ? value->integerValue() : 0;
}

std::string stringValueOf(const Value* value)
{
    return value ? value->stringValue() : std::string();
}

} // namespace kw
