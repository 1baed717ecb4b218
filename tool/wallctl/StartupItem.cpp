/*
 * Builds, installs and removes the boot-time startup item under the system root. Every folder is
 * reached by descriptor from the root with O_NOFOLLOW, so no link below the root is followed, and
 * every file is written under a temporary name, flushed and renamed over its target.
 * installStartupScript runs a fixed order: make sure "StartupItems" exists, recreate the item
 * folder, write the parameter list and the script, write the rule file, copy the tool (or drop a
 * stale copy on the host layout), then write natd's file. An error notification reports each
 * failure, and most failures end the install there.
 */
#include "StartupItem.h"

#include "base/AtomicFile.h"
#include "base/CommandRunner.h"
#include "base/InstallPaths.h"
#include "base/Release.h"
#include "base/SystemRoot.h"
#include "config/ErrorNotification.h"
#include "config/SettingsKeys.h"
#include "nat/KWNatdManager.h"
#include "network/PlatformSettings.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kw::tool {

namespace {

// Mode for the item folder, its files, a freshly made "StartupItems" and a "/Library" made under
// the root.
constexpr mode_t kItemMode = 0755;
constexpr const char* kItemFolder = "Firewall";
constexpr const char* kParametersFile = "StartupParameters.plist";
constexpr const char* kScriptFile = "Firewall";
constexpr const char* kToolCopy = "wallctl";

// An owned file descriptor.
class Fd {
public:
    explicit Fd(int fd = -1)
        : m_fd(fd)
    {}
    ~Fd()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Fd(Fd&& other) noexcept
        : m_fd(other.m_fd)
    {
        other.m_fd = -1;
    }
    // Swapping rather than closing leaves this object's old descriptor in other, so it is closed
    // when other is destroyed, not here.
    Fd& operator=(Fd&& other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    bool ok() const { return m_fd >= 0; }
    int get() const { return m_fd; }

private:
    // Any negative value means no descriptor; -1 is what a failed open or openat returns.
    int m_fd;
};

Fd openRootFolder()
{
    const std::string prefix = SystemRoot::prefix();
    // An empty prefix stands for the machine's own "/".
    return Fd(::open(prefix.empty() ? "/" : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A folder inside a folder, never through a symbolic link.
Fd openFolderAt(const Fd& parent, const char* name)
{
    // A failed parent yields a failed child without a call, so a chain of openFolderAt calls needs
    // one check at its end.
    if (!parent.ok()) {
        return Fd();
    }
    return Fd(::openat(parent.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The folder that holds "StartupItems": "/Library" under a root folder, never through a link;
// on the host Keepwall's own state folder (/var/lib/keepwall), made when create is set.
Fd openItemsParent(bool create)
{
    if (SystemRoot::usesHostLayout()) {
        const std::string items = SystemRoot::path("/Library/StartupItems");
        // The parent is the path cut at its last '/', e.g. "<root>/Library/StartupItems" gives
        // "<root>/Library"; O_NOFOLLOW guards only that last component.
        const std::string parent = items.substr(0, items.find_last_of('/'));
        if (create && !makeDirectories(parent, kItemMode)) {
            return Fd();
        }
        return Fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    const Fd root = openRootFolder();
    struct stat st {};
    // A fresh system root may lack "/Library" itself.
    if (create && root.ok() && ::fstatat(root.get(), "Library", &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ::mkdirat(root.get(), "Library", kItemMode);
    }
    // A failed mkdirat above is not checked here; it shows up as a failed open.
    return openFolderAt(root, "Library");
}

// "/Library/StartupItems" under the root, or not ok with error telling why.
Fd openStartupItems(int& error)
{
    const Fd parent = openItemsParent(false);
    Fd items = openFolderAt(parent, "StartupItems");
    // error is read while errno still belongs to the open that failed; ENOENT when the folder is
    // absent.
    error = items.ok() ? 0 : errno;
    return items;
}

bool existsAt(const Fd& folder, const char* name, struct stat& st)
{
    // Without following, so a link is described as a link, never as its target.
    return ::fstatat(folder.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

gid_t startupGroup()
{
    if (const group* wheel = ::getgrnam("wheel")) {
        return wheel->gr_gid;
    }
    // Group 0 when no group named "wheel" exists.
    return 0;
}

// Mode first, then owner root and the wheel group; false when either step fails.
bool setAttributes(int fd)
{
    if (::fchmod(fd, kItemMode) != 0) {
        return false;
    }
    const gid_t group = startupGroup();
    if (::fchown(fd, 0, group) == 0) {
        return true;
    }
    // In a user namespace the host's wheel group may have no id: root's group stands in.
    return errno == EINVAL && group != 0 && ::fchown(fd, 0, 0) == 0;
}

bool setAttributesAt(const Fd& folder, const char* name)
{
    const Fd fd(::openat(folder.get(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return fd.ok() && setAttributes(fd.get());
}

// Replaces the file name in the folder atomically (temporary file, flush, rename): whatever
// was there, a symbolic link included, is replaced, never written through.
bool writeFileAtomicallyAt(const Fd& folder, const std::string& name, std::string_view bytes, mode_t mode)
{
    // Shared by every call, so two writes in one process never try the same name; with the pid it
    // gives e.g. ".Firewall.1234.0".
    static std::atomic<unsigned> counter { 0 };
    std::string temporary;
    int fd = -1;
    // Up to 100 names are tried while they already exist; any other error ends the write at once.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(counter++);
        // O_EXCL with O_NOFOLLOW means a file or link already at that name is never reused; the
        // file starts as 0600 and gets its mode only once it is ours.
        fd = ::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            return false;
        }
    }
    if (fd < 0) {
        return false;
    }
    // The bytes are flushed before the rename, so the name never points at a half-written file.
    const bool written = ::fchmod(fd, mode) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
        // errno is saved around the unlink so the caller sees why the write failed, not the
        // unlink's outcome.
        const int e = errno;
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        errno = e;
        return false;
    }
    ::fsync(folder.get());
    return true;
}

// Removes name from the folder, and everything below it when it is a folder. Symbolic links
// are removed themselves; their targets are never touched.
bool removeTreeAt(const Fd& folder, const char* name)
{
    struct stat st {};
    // A missing name gives false with errno ENOENT from fstatat, which callers take as nothing to
    // remove.
    if (!existsAt(folder, name, st)) {
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        return ::unlinkat(folder.get(), name, 0) == 0;
    }
    Fd inner = openFolderAt(folder, name);
    if (!inner.ok()) {
        return false;
    }
    std::vector<std::string> entries;
    // A duplicate goes to fdopendir because closedir closes the descriptor it holds; inner must
    // stay open for the unlinks below.
    const int listFd = ::dup(inner.get());
    DIR* listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (listing == nullptr) {
        if (listFd >= 0) {
            ::close(listFd);
        }
        return false;
    }
    // Names are collected and the listing closed before anything is removed, so nothing is deleted
    // while the folder is being read.
    while (const dirent* entry = ::readdir(listing)) {
        const std::string entryName = entry->d_name;
        if (entryName != "." && entryName != "..") {
            entries.push_back(entryName);
        }
    }
    ::closedir(listing);
    for (const auto& entry : entries) {
        // ENOENT is tolerated: an entry gone since it was listed needs no removal.
        if (!removeTreeAt(inner, entry.c_str()) && errno != ENOENT) {
            return false;
        }
    }
    // The folder itself goes last, once it is empty.
    return ::unlinkat(folder.get(), name, AT_REMOVEDIR) == 0;
}

std::string folderOf(const std::string& path)
{
    // "a/b" gives "a", "/b" gives "/", and "b" gives an empty string.
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return {};
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string besideIn(const std::string& folder, const char* name)
{
    // An empty folder gives the bare name; "/" gives "/name"; "a" gives "a/name".
    if (folder.empty()) {
        return name;
    }
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

void report(const std::string& message)
{
    sendKWErrorNotification(0, message);
}

} // namespace

Value generateStartupParameters()
{
    Value messages;
    messages.set("start", Value("Activating Firewall"));
    messages.set("stop", Value("Clearing Firewall"));
    Value parameters;
    parameters.set("Description", Value("Keepwall Firewall"));
    parameters.set("Messages", messages);
    parameters.set("Provides", Value(Value::Array { Value("Firewall") }));
    parameters.set("Requires",
                   Value(Value::Array { Value("NetworkExtensions"), Value("Resolver"), Value("Super Server") }));
    parameters.set("OrderPreferences", Value("Late"));
    return parameters;
}

namespace {

// The boot script of the machine's own "/" on Linux, which the boot unit runs: Keepwall's own
// commands at their host places, logging and IP sharing put back through the installed tool
// (which knows when the logger or natd already runs, so a second run changes nothing), and an
// exit status that says whether every step did what was stored.
std::string generateHostStartupScript(const KeepwallPrefs& prefs)
{
    const std::string separator = "#" + std::string(59, '=') + "\n";
    const std::string tool = install::kShellToolPath;
    // status starts at 0 and each failing step sets it to 1 while later steps still run, so the
    // boot unit sees one failure without losing the rest.
    std::string script = "#!/bin/sh\n# Firewall Boot Script\n# Generated by Keepwall\n\nstatus=0\n\n";
    script += separator + "# Activate Firewall Filters\n" + separator + SystemRoot::installedPath("/sbin/ipfw") +
              " -q /etc/firewall.conf || status=1\n\n";
    const Value* logging = prefs.document().get(keys::kEnableLogging);
    // A missing key counts as logging on; a stored value enables it only when above 0, so 0 leaves
    // this section out.
    if (logging == nullptr || logging->integerValue() > 0) {
        script += separator + "# Enable IP Firewall Logging\n" + separator + tool + " enable-log || status=1\n\n";
    }
    if (prefs.enableNatdForCurrentSetting()) {
        script += separator + "# Start IP Sharing\n" + separator + tool + " sharing-start || status=1\n\n";
    }
    return script + "exit $status\n";
}

} // namespace

std::string generateStartupScript(const KeepwallPrefs& prefs)
{
    if (SystemRoot::usesHostLayout()) {
        return generateHostStartupScript(prefs);
    }
    // This script keeps no status: its exit status is that of its last command.
    const std::string separator = "#" + std::string(59, '=') + "\n";
    std::string script = "#!/bin/sh\n# Firewall Boot Script\n# Generated by Keepwall\n\n";
    script += separator + "# Activate Firewall Filters\n" + separator + "/sbin/ipfw -q /etc/firewall.conf\n\n";
    const Value* logging = prefs.document().get(keys::kEnableLogging);
    if (logging == nullptr || logging->integerValue() > 0) {
        script += separator + "# Enable IP Firewall Logging\n" + separator;
        // Tiger uses verbosity 2 and starts ipfwloggerd; other releases set verbosity 1 only.
        if (KWRunningOnTiger) {
            script += "/usr/sbin/sysctl -w net.inet.ip.fw.verbose=2\n"
                      "/usr/sbin/sysctl -w net.inet.ip.fw.verbose_limit=65535\n"
                      "/usr/libexec/ipfwloggerd\n\n";
        } else {
            script += "/usr/sbin/sysctl -w net.inet.ip.fw.verbose=1\n"
                      "/usr/sbin/sysctl -w net.inet.ip.fw.verbose_limit=65535\n\n";
        }
    }
    if (prefs.enableNatdForCurrentSetting()) {
        // Runs the copy of the tool that copyToolInto places in the item folder.
        script +=
            separator + "# Start IP Sharing\n" + separator + "/Library/StartupItems/Firewall/wallctl sharing-start\n\n";
    }
    return script;
}

bool assureStartupItemDirectory()
{
    struct stat st {};
    const Fd library = openItemsParent(true);
    // Any entry by that name counts as present, whatever its kind.
    if (library.ok() && existsAt(library, "StartupItems", st)) {
        return true;
    }
    // Owner and mode are set only on a folder made here.
    if (!library.ok() || ::mkdirat(library.get(), "StartupItems", kItemMode) != 0 ||
        !setAttributesAt(library, "StartupItems")) {
        report("Cannot create directory /Library/StartupItems");
        return false;
    }
    return true;
}

std::string ownProgramPath(const std::string& argv0)
{
    if (argv0.find('/') == std::string::npos) {
        const std::string self = ownExecutablePath();
        // A bare name was found through PATH, so the running executable's folder is used; when
        // that is unknown, "wallctl" is left relative to the working folder.
        return self.empty() ? std::string(kToolCopy) : besideIn(folderOf(self), kToolCopy);
    }
    std::string path = argv0;
    struct stat st {};
    // One level of link only; readlink does not end the text with a NUL, so its length is used.
    // E.g. "/usr/local/bin/wallctl" linking to "../lib/kw/wallctl" gives
    // "/usr/local/bin/../lib/kw/wallctl".
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0) {
            const std::string stored(target, static_cast<size_t>(n));
            path = stored.front() == '/' ? stored : besideIn(folderOf(path), stored.c_str());
        }
    }
    return besideIn(folderOf(path), kToolCopy);
}

namespace {
bool copyToolInto(const Fd& item, ToolContext& context);
} // namespace

void installStartupScript(ToolContext& context)
{
    if (!assureStartupItemDirectory()) {
        return;
    }
    int error = 0;
    const Fd items = openStartupItems(error);
    struct stat st {};
    // st describes the entry without following it, so a link in place of the folder is not a
    // folder.
    const bool present = items.ok() && existsAt(items, kItemFolder, st);
    // A file or link in the item's place is unlinked itself and a folder is made where it was.
    if (present && !S_ISDIR(st.st_mode) && ::unlinkat(items.get(), kItemFolder, 0) != 0) {
        report("Cannot remove file /Library/StartupItems/Firewall.");
        return;
    }
    if ((!present || !S_ISDIR(st.st_mode)) && (!items.ok() || ::mkdirat(items.get(), kItemFolder, kItemMode) != 0)) {
        report("Cannot create directory /Library/StartupItems/Firewall.");
        return;
    }
    const Fd item = openFolderAt(items, kItemFolder);
    // Mode and owner are set again on every install, for a folder that already existed too.
    if (!item.ok() || !setAttributes(item.get())) {
        report("Cannot modify permissions: '/Library/StartupItems/Firewall/'.");
        return;
    }

    if (!writeFileAtomicallyAt(item, kParametersFile, valueToXml(generateStartupParameters()), kItemMode)) {
        report("Cannot create file '/Library/StartupItems/Firewall/StartupParameters.plist'.");
        return;
    }
    if (!setAttributesAt(item, kParametersFile)) {
        report("Cannot modify permissions: '/Library/StartupItems/Firewall/StartupParameters.plist'.");
        return;
    }
    if (!writeFileAtomicallyAt(item, kScriptFile, generateStartupScript(context.prefs), kItemMode)) {
        report("Cannot create file '/Library/StartupItems/Firewall/Firewall'.");
        return;
    }
    if (!setAttributesAt(item, kScriptFile)) {
        report("Cannot modify permissions: '/Library/StartupItems/Firewall/Firewall'.");
        return;
    }

    // A fresh prefs object writes "/etc/firewall.conf".
    KeepwallPrefs().writeCurrentConfiguration(); // reports its own failure; installing goes on

    if (SystemRoot::usesHostLayout()) {
        // The host's boot script runs the installed tool: no copy of it is kept beside the script.
        if (existsAt(item, kToolCopy, st)) {
            ::unlinkat(item.get(), kToolCopy, 0);
        }
    } else if (!copyToolInto(item, context)) {
        return;
    }

    if (!KWNatdManager::sharedInstance().writeConfigFileToPath(KWNatdManager::kNatdConfigPath)) {
        report("Cannot install file: '/etc/natd.conf'.");
    }
}

namespace {

bool copyToolInto(const Fd& item, ToolContext& context)
{
    struct stat st {};
    // Read before the old copy goes: the tool may be that copy itself.
    std::string program;
    const bool readable = readFile(ownProgramPath(context.args.at(0)), program);
    // The old copy is unlinked before readable is checked, so a program that could not be read
    // leaves no copy at all.
    if (existsAt(item, kToolCopy, st) && ::unlinkat(item.get(), kToolCopy, 0) != 0) {
        report("Cannot update file: '/Library/StartupItems/Firewall/wallctl'.");
        return false;
    }
    if (!readable || !writeFileAtomicallyAt(item, kToolCopy, program, kItemMode)) {
        report("Cannot copy file to '/Library/StartupItems/Firewall/wallctl'.");
        return false;
    }
    if (!setAttributesAt(item, kToolCopy)) {
        report("Cannot modify permissions: '/Library/StartupItems/Firewall/wallctl'.");
        return false;
    }
    return true;
}

} // namespace

// The rules in force stay on every kernel: the user only stops loading them at start. "clear" is
// the command that takes them away.
void uninstallStartupItem(ToolContext&)
{
    int error = 0;
    const Fd items = openStartupItems(error);
    if (items.ok()) {
        // A missing "StartupItems" leaves error at ENOENT from the open, which is not reported
        // below.
        error = removeTreeAt(items, kItemFolder) ? 0 : errno;
    }
    if (error != 0 && error != ENOENT) { // nothing installed is nothing to remove
        sendKWErrorNotification(error, "Error removing /Library/StartupItems/Firewall");
    }
}

} // namespace kw::tool
