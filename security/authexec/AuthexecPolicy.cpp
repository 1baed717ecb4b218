/*
 * Decides which programs the root starter may run and with which arguments, and checks that a path
 * or folder cannot be swapped by an account outside a trusted set. installedPrograms gives the
 * fixed list; a caller finds the entry for an exact path with findAllowedProgram and tests the
 * arguments against that entry's rule with argumentsAllowed. checkTrustedExecutable and
 * checkTrustedFolder share one walk that resolves symbolic links itself with lstat and readlink,
 * checking owner and mode at each step. The remaining functions vet the KEEPWALL_ROOT value, look
 * accounts up in the password and group databases, and escape text for the log.
 */
#include "AuthexecPolicy.h"

#include "AuthexecRequest.h"

#include "base/CommandVocabulary.h"
#include "base/HostLayout.h"
#include "base/InstallPaths.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kw::authexec {

const std::vector<std::string>& toolCommandWords()
{
    // Built on the first call from the vocabulary table and kept, in table order, for the life of
    // the process; later calls return the same vector.
    static const std::vector<std::string> words = [] {
        std::vector<std::string> all;
        for (const auto& command : vocabulary::kToolCommands) {
            all.emplace_back(command.word);
        }
        return all;
    }();
    return words;
}

const std::vector<AllowedProgram>& installedPrograms()
{
    // The platform commands at their places in the host layout: Keepwall's own programs,
    // installed beside the starter, never whatever the distribution has at /sbin.
    static const std::vector<AllowedProgram> programs = {
        { install::kToolPath, ArgumentRule::ToolCommand },
        { host::placeOf("/sbin/ipfw"), ArgumentRule::FirewallCommand },
        { host::placeOf("/usr/sbin/periodic"), ArgumentRule::PeriodicDaily },
    };
    // A reference to a function-local static, so a pointer that findAllowedProgram returns into
    // this list stays valid for the whole run.
    return programs;
}

bool argumentsAllowed(ArgumentRule rule, const std::vector<std::string>& arguments)
{
    switch (rule) {
    case ArgumentRule::ToolCommand:
        return vocabulary::isApplicationToolCommand(arguments);
    case ArgumentRule::FirewallCommand:
        return vocabulary::isApplicationFirewallCommand(arguments);
    case ArgumentRule::PeriodicDaily:
        return vocabulary::isApplicationPeriodicCommand(arguments);
    case ArgumentRule::Any:
        return true;
    }
    // Reached only when the rule holds a value outside the enumerators, for example an integer
    // cast to ArgumentRule, and such a rule allows nothing.
    return false;
}

// Plain string equality with no normalising, so "/sbin//ipfw" or a path with a trailing slash
// finds no entry.
const AllowedProgram* findAllowedProgram(const std::vector<AllowedProgram>& programs, std::string_view path)
{
    for (const auto& program : programs) {
        if (program.path == path) {
            return &program;
        }
    }
    return nullptr;
}

namespace {

// Empty components are dropped while "." and ".." are kept for the walker. "/a//b/" gives ["a",
// "b"]. A deque lets a link's target components be pushed in front of the ones still pending.
std::deque<std::string> splitComponents(std::string_view path)
{
    std::deque<std::string> parts;
    std::size_t pos = 0;
    while (pos < path.size()) {
        const std::size_t slash = path.find('/', pos);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > pos) {
            parts.emplace_back(path.substr(pos, end - pos));
        }
        pos = end + 1;
    }
    return parts;
}

// "/usr/bin" gives "/usr", "/usr" gives "/" (slash at 0), and "/" stays "/", so ".." at the top
// goes nowhere.
std::string parentOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Keeps the top folder from producing "//name".
std::string joined(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

} // namespace

namespace {

TrustedPathCheck checkTrustedPath(std::string_view path, const std::set<uid_t>& trustedOwners, bool wantFolder)
{
    TrustedPathCheck result;
    // For a folder check, "/" is let through whatever isNormalAbsolutePath says about it.
    if (!isNormalAbsolutePath(path) && !(wantFolder && path == "/")) {
        result.reason = "not a plain absolute path";
        return result;
    }
    auto ownerTrusted = [&trustedOwners](const struct stat& st) { return trustedOwners.count(st.st_uid) != 0; };
    auto unsafeMode = [](const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; };

    struct stat st {};
    // The walk starts below "/" and never examines it in the loop, so the top folder is checked
    // here first.
    if (lstat("/", &st) != 0 || !ownerTrusted(st) || unsafeMode(st)) {
        result.reason = "\"/\" is not owned by root or is writable by others";
        return result;
    }
    std::deque<std::string> pending = splitComponents(path);
    std::string current = "/";
    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.pop_front();
        if (name == ".") {
            continue;
        }
        // ".." is applied to the already resolved prefix, not to the text, so after a link it
        // climbs from where the link actually led.
        if (name == "..") {
            current = parentOf(current);
            continue;
        }
        const std::string next = joined(current, name);
        if (lstat(next.c_str(), &st) != 0) {
            result.reason = next + " cannot be examined";
            return result;
        }
        if (S_ISLNK(st.st_mode)) {
            if (!ownerTrusted(st)) {
                result.reason = "link " + next + " has an untrusted owner";
                return result;
            }
            // The count covers the whole walk, so a loop such as a -> b -> a stops at the 41st
            // link.
            if (++links > 40) {
                result.reason = "too many symbolic links";
                return result;
            }
            char target[PATH_MAX];
            // readlink does not add a terminator, so n is used as the length; an error or an empty
            // target refuses the path.
            const ssize_t n = readlink(next.c_str(), target, sizeof target - 1);
            if (n <= 0) {
                result.reason = "link " + next + " cannot be read";
                return result;
            }
            const std::string_view text(target, static_cast<std::size_t>(n));
            std::deque<std::string> targetParts = splitComponents(text);
            // The target's components run before the remaining ones. An absolute target restarts
            // at "/"; a relative one resolves from the link's folder, because current was not
            // advanced past the link. With /opt/app/bin -> "../libexec/bin", current stays
            // "/opt/app" and ".." takes it to "/opt".
            pending.insert(pending.begin(), targetParts.begin(), targetParts.end());
            if (text.front() == '/') {
                current = "/";
            }
            continue;
        }
        if (!ownerTrusted(st) || unsafeMode(st)) {
            result.reason = next + " is not owned by root or is writable by others";
            return result;
        }
        // Any component with more still to come must be a folder to be walked into.
        if (!pending.empty() && !S_ISDIR(st.st_mode)) {
            result.reason = next + " is not a folder";
            return result;
        }
        if (pending.empty() && wantFolder && !S_ISDIR(st.st_mode)) {
            result.reason = next + " is not a folder";
            return result;
        }
        // The last component of an executable needs at least one of the owner, group or other
        // execute bits.
        if (pending.empty() && !wantFolder &&
            (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)) {
            result.reason = next + " is not an executable file";
            return result;
        }
        current = next;
    }
    // A path that resolves back to "/", such as through a link whose target is "/", passes no file
    // check in the loop, so it is refused here for an executable.
    if (current == "/" && !wantFolder) {
        result.reason = "not an executable file";
        return result;
    }
    result.trusted = true;
    result.resolvedPath = current;
    return result;
}

} // namespace

TrustedPathCheck checkTrustedExecutable(std::string_view path, const std::set<uid_t>& trustedOwners)
{
    return checkTrustedPath(path, trustedOwners, false);
}

TrustedPathCheck checkTrustedFolder(std::string_view path, const std::set<uid_t>& trustedOwners)
{
    std::string trimmed(path);
    // "/usr/" becomes "/usr" and "///" becomes "/", which the walk accepts for a folder.
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    return checkTrustedPath(trimmed, trustedOwners, true);
}

std::optional<std::string> acceptableRootValue(const char* value)
{
    if (value == nullptr || *value == '\0') {
        // An empty string means "nothing to pass on" and differs from nullopt, which means refuse.
        return std::string();
    }
    const std::string_view text(value);
    for (const char c : text) {
        // Control bytes and DEL refuse the value; bytes of 0x80 and above pass this test.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return std::nullopt;
        }
    }
    std::string trimmed(text);
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    // The trimmed copy is only checked; the value handed back is the text as given, so "/opt/kw/"
    // comes back with its slash.
    if (trimmed != "/" && !isNormalAbsolutePath(trimmed)) {
        return std::nullopt;
    }
    return std::string(text);
}

bool isAdministratorAccount(const std::string& userName)
{
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // An entry too large for the 16384-byte buffer makes the lookup fail, and the account then
    // counts as no administrator.
    if (getpwnam_r(userName.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    // Any account with uid 0 is an administrator, whatever its name.
    if (pw.pw_uid == 0) {
        return true;
    }
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // getgrouplist fails when the array is too small and sets count to the number it needs. For a
    // member of 100 groups: 64 slots fail, count becomes 100, the array grows to 200 and the retry
    // succeeds. A need above 65536 refuses.
    while (getgrouplist(userName.c_str(), pw.pw_gid, groups.data(), &count) < 0) {
        if (count > 65536) {
            return false;
        }
        groups.resize(static_cast<std::size_t>(count) * 2);
        count = static_cast<int>(groups.size());
    }
    groups.resize(static_cast<std::size_t>(count));
    // A group name missing from the system is skipped; the first match among the three answers
    // true.
    for (const char* adminGroup : { "sudo", "wheel", "admin" }) {
        std::vector<char> groupBuffer(16384);
        struct group gr {};
        struct group* gfound = nullptr;
        if (getgrnam_r(adminGroup, &gr, groupBuffer.data(), groupBuffer.size(), &gfound) != 0 || gfound == nullptr) {
            continue;
        }
        for (const gid_t g : groups) {
            if (g == gr.gr_gid) {
                return true;
            }
        }
    }
    return false;
}

bool isKnownAccount(const std::string& userName)
{
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    return getpwnam_r(userName.c_str(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
}

std::string escapeForLog(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped too, so a literal "\x41" in the input reads "\x5cx41" and
        // cannot pass for an escape. "a\nb" becomes "a\x0ab", byte 0xc3 becomes "\xc3".
        if (byte < 0x20 || byte > 0x7e || c == '\\') {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

std::string commandLineForLog(std::string_view path, const std::vector<std::string>& arguments)
{
    // Escaping comes first, so every backslash left marks an escape; the quote is then written as
    // \x22. "/bin/echo" with {a b, x"y} gives "/bin/echo" "a b" "x\x22y".
    auto quoted = [](std::string_view text) {
        std::string escaped = escapeForLog(text);
        std::string out = "\"";
        for (const char c : escaped) {
            out += c == '"' ? std::string("\\x22") : std::string(1, c);
        }
        return out + "\"";
    };
    std::string line = quoted(path);
    for (const auto& argument : arguments) {
        // Appended in place: GCC 12 reports a false -Wrestrict for " " + std::string&&.
        line += ' ';
        line += quoted(argument);
    }
    return line;
}

} // namespace kw::authexec
