#pragma once

#include "PlistValue.h"

#include <optional>
#include <string>
#include <string_view>

namespace kw {

// Reads a binary property list ("bplist00") straight into a Value. Every length, offset and
// reference is checked against the bytes before it is used, so no input can make it read
// outside them, loop or abort. None when the bytes are no such list, or when they hold what a
// property list cannot (a string or key with a NUL byte, text that is no UTF-16, a reference
// cycle, a type other tools' documents never hold); problem then says what was wrong, e.g.
// "the string of object 3 holds a NUL byte".
std::optional<Value> readBinaryPropertyList(std::string_view bytes, std::string* problem = nullptr);

} // namespace kw
