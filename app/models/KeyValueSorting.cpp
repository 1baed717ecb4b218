/*
 * Free functions over arrays of dictionary Values, each working on the value under one key.
 * Lookups go through valueMatches. Sorts go through compareRowsByKey or its descending twin, which
 * rank present values with naturalCompare. The sorted... forms copy the array and sort the copy;
 * the sort... forms sort in place. Both use a stable sort, so rows with equal keys keep their
 * order. The update, remove and replace helpers build on indexOfObjectWithValue, which returns the
 * first match only.
 */
#include "KeyValueSorting.h"

#include <algorithm>

namespace kw::KeyValueSorting {

namespace {

// Integer, else real, else a boolean as 1.0 or 0.0; anything else gives 0.0. Integer 2 and real
// 2.0 both give 2.0.
double numberOf(const Value& v)
{
    if (auto i = v.integer()) {
        return static_cast<double>(*i);
    }
    if (auto r = v.real()) {
        return *r;
    }
    return v.boolean().value_or(false) ? 1.0 : 0.0;
}

// The natural order of two present values: numbers by value, texts by bytes, dates by time;
// values of different kinds by their kind.
int naturalCompare(const Value& a, const Value& b)
{
    // Integers and reals compare as doubles, so 2 equals 2.0 and 3 sorts before 3.5.
    if (a.isNumber() && b.isNumber()) {
        const double x = numberOf(a);
        const double y = numberOf(b);
        return x < y ? -1 : (y < x ? 1 : 0);
    }
    if (a.isString() && b.isString()) {
        // std::string::compare orders by bytes, so "Zeta" sorts before "alpha".
        const int c = a.string()->compare(*b.string());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (a.date() != nullptr && b.date() != nullptr) {
        const double x = a.date()->secondsSince2001;
        const double y = b.date()->secondsSince2001;
        return x < y ? -1 : (y < x ? 1 : 0);
    }
    // Values of different kinds order by the numeric value of type(). Two values of the same kind
    // that is neither number, text nor date compare equal.
    const auto ka = static_cast<int>(a.type());
    const auto kb = static_cast<int>(b.type());
    return ka < kb ? -1 : (kb < ka ? 1 : 0);
}

} // namespace

bool valueMatches(const Value* recordValue, const Value& value)
{
    // A record lacking the key never matches.
    if (recordValue == nullptr) {
        return false;
    }
    if (value.isString()) {
        // A text matches only a text: "2" does not match the number 2.
        return recordValue->isString() && *recordValue->string() == *value.string();
    }
    if (value.isNumber()) {
        return recordValue->isNumber() && numberOf(*recordValue) == numberOf(value);
    }
    return *recordValue == value;
}

bool compareRowsByKey(const Value& a, const Value& b, const std::string& key)
{
    const Value* x = a.get(key);
    const Value* y = b.get(key);
    // A missing key is never less, and a present one is less than a missing one, so
    // [{k:2},{},{k:1}] sorts to [{k:1},{k:2},{}]. Two missing keys compare equal and keep their
    // order.
    if (x == nullptr) {
        return false;
    }
    if (y == nullptr) {
        return true;
    }
    return naturalCompare(*x, *y) < 0;
}

bool compareRowsDescByKey(const Value& a, const Value& b, const std::string& key)
{
    const Value* x = a.get(key);
    const Value* y = b.get(key);
    // Missing keys come first here: the same input sorts to [{},{k:2},{k:1}].
    if (x == nullptr) {
        return y != nullptr;
    }
    if (y == nullptr) {
        return false;
    }
    // The arguments are swapped rather than the result negated, so equal values stay "not less"
    // and the stable sort keeps them in input order.
    return naturalCompare(*y, *x) < 0;
}

void sortArrayWithKey(Array& rows, const std::string& key)
{
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const Value& a, const Value& b) { return compareRowsByKey(a, b, key); });
}

void sortArrayDescWithKey(Array& rows, const std::string& key)
{
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const Value& a, const Value& b) { return compareRowsDescByKey(a, b, key); });
}

Array sortedArrayWithKey(const Array& rows, const std::string& key)
{
    // The caller's array is left untouched.
    Array sorted = rows;
    sortArrayWithKey(sorted, key);
    return sorted;
}

Array sortedArrayDescWithKey(const Array& rows, const std::string& key)
{
    Array sorted = rows;
    sortArrayDescWithKey(sorted, key);
    return sorted;
}

// A linear scan that stops at the first match.
std::optional<std::size_t> indexOfObjectWithValue(const Array& rows, const Value& value, const std::string& key)
{
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (valueMatches(rows[i].get(key), value)) {
            return i;
        }
    }
    return std::nullopt;
}

const Value* objectWithValue(const Array& rows, const Value& value, const std::string& key)
{
    const auto index = indexOfObjectWithValue(rows, value, key);
    // The pointer points into rows itself.
    return index ? &rows[*index] : nullptr;
}

Array objectsWithValue(const Array& rows, const Value& value, const std::string& key)
{
    Array found;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(found),
                 [&](const Value& row) { return valueMatches(row.get(key), value); });
    return found;
}

Array objectsWithoutValue(const Array& rows, const Value& value, const std::string& key)
{
    Array found;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(found),
                 [&](const Value& row) { return !valueMatches(row.get(key), value); });
    return found;
}

void replaceObject(Array& rows, const Value& old, Value replacement)
{
    // Matches by whole-Value equality, not by key.
    const auto it = std::find(rows.begin(), rows.end(), old);
    if (it != rows.end()) {
        *it = std::move(replacement);
    }
}

void removeObjectWithValue(Array& rows, const Value& value, const std::string& key)
{
    const auto index = indexOfObjectWithValue(rows, value, key);
    if (!index) {
        return;
    }
    // The match is copied before std::remove moves elements around, so the comparison never reads
    // an element that has been overwritten.
    const Value found = rows[*index];
    // Every element equal to the whole found record goes, not just the first.
    rows.erase(std::remove(rows.begin(), rows.end(), found), rows.end());
}

void updateObject(Array& rows, Value record, const Value& value, const std::string& key)
{
    // record is copied into updateExistingObject, so it is still intact to append when nothing
    // matched.
    if (!updateExistingObject(rows, record, value, key)) {
        rows.push_back(std::move(record));
    }
}

bool updateExistingObject(Array& rows, Value record, const Value& value, const std::string& key)
{
    const auto index = indexOfObjectWithValue(rows, value, key);
    if (!index) {
        return false;
    }
    // The whole record replaces the old one; fields are not merged.
    rows[*index] = std::move(record);
    return true;
}

} // namespace kw::KeyValueSorting
