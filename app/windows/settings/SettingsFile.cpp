/*
 * Reads, checks and writes exported setting files, and marks them with type and creator codes kept
 * in extended attributes. writeSettingFile turns a setting into XML, writes it atomically and then
 * tags it. readSettingFile loads at most kMaxFileSize bytes, parses a property list and passes the
 * result to settingProblem. settingProblem checks in a fixed order and answers with the first
 * problem it finds: field kinds, a non-empty name, text the document can hold, control characters
 * in single-line fields, the rule and natd generators run on a quick-mode copy, unsafe rule text,
 * and rule number overflow.
 */
#include "SettingsFile.h"

#include "adapters/Document.h"
#include "adapters/FieldInput.h"
#include "adapters/RuleText.h"
#include "adapters/Runtime.h"

#include <array>
#include <cerrno>
#include <sys/xattr.h>

namespace kw::app::settingsfile {

namespace {

using namespace kw::keys;

// TextOrNumber accepts either a string or a number, so one kind covers two Value types.
enum class Kind { Text, TextOrNumber, List, Dictionary };

struct FieldKind {
    const char* key;
    Kind kind;
};

// The setting's own fields and what a reader takes them as; the insides of the lists and
// dictionaries are checked by running the generators over them.
constexpr std::array kFieldKinds {
    FieldKind { kSettingName, Kind::Text },
    FieldKind { kConfigMode, Kind::TextOrNumber },
    FieldKind { kExpertConfigEdit, Kind::TextOrNumber },
    FieldKind { kExpertConfigText, Kind::Text },
    FieldKind { kNatdExpertText, Kind::Text },
    FieldKind { kInterfaceList, Kind::List },
    FieldKind { kNatConfig, Kind::Dictionary },
    FieldKind { kAssociatedScset, Kind::Text },
};

// The phrase used for a kind inside a problem message, e.g. "... where a list is expected".
const char* kindText(Kind kind)
{
    switch (kind) {
    case Kind::Text:
        return "text";
    case Kind::TextOrNumber:
        return "text or a number";
    case Kind::List:
        return "a list";
    case Kind::Dictionary:
        return "a dictionary";
    }
    // Reached only by a value outside the four enumerators.
    return "";
}

bool hasKind(const Value& value, Kind kind)
{
    switch (kind) {
    case Kind::Text:
        return value.isString();
    case Kind::TextOrNumber:
        return value.isString() || value.isNumber();
    case Kind::List:
        return value.isArray();
    case Kind::Dictionary:
        return value.isDictionary();
    }
    // Reached only by a value outside the four enumerators, which then matches nothing.
    return false;
}

std::optional<std::string> controlProblem(std::string_view text, const std::string& where)
{
    // Tabs and "#" pass here. A line break gets its own message, while NUL and every other control
    // character share the message after the switch.
    switch (kw::fieldFault(text, { .tabAllowed = true, .commentSignAllowed = true })) {
    case FieldFault::None:
    case FieldFault::CommentSign:
        return std::nullopt;
    case FieldFault::LineBreak:
        return where + " contains a line break";
    case FieldFault::Nul:
    case FieldFault::ControlCharacter:
        break;
    }
    return where + " contains a control character";
}

// Names, labels, interface and host texts are single lines wherever they are written or shown.
std::optional<std::string> findControlCharacters(const Value& value, const std::string& where)
{
    if (const std::string* text = value.string()) {
        return controlProblem(*text, where);
    }
    if (const auto* entries = value.array()) {
        for (std::size_t i = 0; i < entries->size(); ++i) {
            // Entries are numbered from 1, so the third entry of field F is reported as "F entry
            // 3". The first fault found ends the walk.
            if (auto problem = findControlCharacters((*entries)[i], where + " entry " + std::to_string(i + 1))) {
                return problem;
            }
        }
    }
    if (const auto* fields = value.dictionary()) {
        for (const auto& [key, field] : *fields) {
            // Keys are checked as well as their values. A key k inside field F is reported as "F,
            // k", and with an empty where as the key alone.
            const std::string inner = where.empty() ? key : where + ", " + key;
            if (auto problem = controlProblem(key, inner)) {
                return problem;
            }
            if (auto problem = findControlCharacters(field, inner)) {
                return problem;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> codeAttribute(const std::string& path, const char* name)
{
    std::array<unsigned char, 4> bytes {};
    // Any length other than four, or a failed read such as a missing attribute, answers none.
    if (::getxattr(path.c_str(), name, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        return std::nullopt;
    }
    // The bytes are read big-endian, so 0x41 0x42 0x43 0x44 gives 0x41424344.
    return (std::uint32_t { bytes[0] } << 24) | (std::uint32_t { bytes[1] } << 16) | (std::uint32_t { bytes[2] } << 8) |
           std::uint32_t { bytes[3] };
}

} // namespace

std::uint32_t fourCharCodeToOSType(std::string_view code)
{
    std::uint32_t result = 0;
    // Shorter texts are padded with zero bytes and bytes past the fourth are ignored, so "AB"
    // gives 0x41420000.
    for (std::size_t i = 0; i < 4; ++i) {
        result = (result << 8) | (i < code.size() ? static_cast<unsigned char>(code[i]) : 0u);
    }
    return result;
}

bool setTypeAndCreator(const std::string& path, std::string_view type, std::string_view creator)
{
    // The type is written first. If its write fails, the creator is never tried, even when that
    // failure counts as success below.
    for (const auto& [name, code] : { std::pair { kTypeAttribute, type }, std::pair { kCreatorAttribute, creator } }) {
        const std::uint32_t value = fourCharCodeToOSType(code);
        const std::array<unsigned char, 4> bytes { static_cast<unsigned char>(value >> 24),
                                                   static_cast<unsigned char>(value >> 16),
                                                   static_cast<unsigned char>(value >> 8),
                                                   static_cast<unsigned char>(value) };
        if (::setxattr(path.c_str(), name, bytes.data(), bytes.size(), 0) != 0) {
            if (errno == ENOTSUP || errno == EOPNOTSUPP) {
                return true; // the file system keeps no such marks; the file itself is written
            }
            logf("Error setting type and creator. Error: %d", errno);
            return false;
        }
    }
    return true;
}

std::optional<std::uint32_t> typeCode(const std::string& path)
{
    return codeAttribute(path, kTypeAttribute);
}

std::optional<std::uint32_t> creatorCode(const std::string& path)
{
    return codeAttribute(path, kCreatorAttribute);
}

bool writeSettingFile(const std::string& path, const Value& setting)
{
    if (!writeFileAtomically(path, valueToXml(setting), 0644)) {
        return false;
    }
    // The marking's answer is not checked, so a written file counts as written whether or not the
    // codes were set.
    setTypeAndCreator(path, kFileType, kCreator);
    return true;
}

std::optional<std::string> settingProblem(const Value& setting)
{
    if (!setting.isDictionary()) {
        return "the file holds no setting dictionary";
    }
    // Absent fields pass this loop. Only a present field of the wrong kind is refused, naming the
    // key and the kind found.
    for (const FieldKind& field : kFieldKinds) {
        const Value* value = setting.get(field.key);
        if (value != nullptr && !hasKind(*value, field.kind)) {
            return std::string(field.key) + " holds " + rules_detail::kindName(*value) + " where " +
                   kindText(field.kind) + " is expected";
        }
    }
    const Value* name = setting.get(kSettingName);
    // The kind check above guarantees that a present name is a string, so string() is not null
    // here.
    if (name == nullptr || name->string()->empty()) {
        return std::string(kSettingName) + " is missing or empty";
    }
    if (auto problem = findTextXmlCannotHold(setting)) {
        return problem;
    }
    // Only these four fields are walked for control characters; the expert text fields are not
    // walked here.
    for (const char* key : { kSettingName, kInterfaceList, kNatConfig, kAssociatedScset }) {
        if (const Value* value = setting.get(key)) {
            if (auto problem = findControlCharacters(*value, key)) {
                return problem;
            }
        }
    }
    // The quick part is checked as it would be generated with every interface switched on, so
    // that switching the setting to quick mode or an interface on later cannot bring it out.
    Value quick = setting;
    quick.set(kConfigMode, Value::integer(0));
    if (Value* interfaces = quick.get(kInterfaceList); interfaces != nullptr) {
        for (Value& entry : *interfaces->array()) {
            if (entry.isDictionary()) {
                entry.set(kEnableFirewall, Value::integer(1));
            }
        }
    }
    // The generated texts are discarded. The calls only test whether the setting makes them throw
    // SettingTypeError, whose message becomes the problem; other exception types pass out of this
    // function.
    try {
        ipfwTextForSetting(quick);
        generateNatdTextFromSetting(quick);
    } catch (const SettingTypeError& error) {
        return std::string(error.what());
    }
    if (auto problem = findUnsafeRuleText(quick)) {
        return problem;
    }
    // The last check, whose answer (none or a problem) is the function's answer.
    return findRuleNumberOverflow(quick);
}

std::optional<Value> readSettingFile(const std::string& path, std::string& problem)
{
    FileBytes file;
    if (!file.openRegular(path, kMaxFileSize)) {
        // kMaxFileSize >> 20 turns 4 << 20 bytes into the 4 in "larger than 4 MiB". Any other
        // errno is reported with its text.
        problem = errno == EFBIG ? "the file is larger than " + std::to_string(kMaxFileSize >> 20) + " MiB"
                                 : "the file cannot be read (" + FileBytes::errorText(errno) + ")";
        return std::nullopt;
    }
    std::optional<Value> setting = valueFromPropertyList(file.bytes());
    if (!setting) {
        problem = "the file is not a property list";
        return std::nullopt;
    }
    // A file that parses but fails the checks is refused with their problem, so callers get either
    // a checked setting or a reason.
    if (auto refusal = settingProblem(*setting)) {
        problem = *refusal;
        return std::nullopt;
    }
    return setting;
}

// Only "/" and ":" are replaced, so "Home/Work:1" becomes "Home_Work_1". No extension is added
// here.
std::string cleanedFileName(std::string_view settingName)
{
    std::string name(settingName);
    for (char& c : name) {
        if (c == '/' || c == ':') {
            c = '_';
        }
    }
    return name;
}

} // namespace kw::app::settingsfile
