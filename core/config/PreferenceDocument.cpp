/*
 * Reads and writes one property-list preference document in the SystemConfiguration preferences
 * folder under the system root. The file is named after the identifier, or preferences.plist when
 * there is none. The constructor loads the file into a dictionary root, which falls back to an
 * empty dictionary when the file is missing or cannot be used. lockForChange takes an exclusive
 * flock on a sibling ".lock" file and reloads, so that edits start from the latest committed
 * state. commit refuses text that XML cannot hold, takes the lock, clears leftover temporary files
 * and moves an unreadable original aside before writing atomically with mode 0644; the lock is
 * held until the object is destroyed.
 */
#include "PreferenceDocument.h"

#include "base/AtomicFile.h"
#include "base/Log.h"
#include "base/SystemRoot.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kw {

namespace {

// An identifier becomes a file name: it must not climb out of the store's folder.
bool isSafeIdentifier(const std::string& id)
{
    // Rejects an empty identifier, "." and "..", any slash and any embedded NUL, so folder() + "/"
    // + id + ".plist" names a single entry inside the folder; "../../escape", for example, fails
    // on its slashes.
    return !id.empty() && id.find('/') == std::string::npos && id != "." && id != ".." &&
           id.find('\0') == std::string::npos;
}

} // namespace

std::string PreferenceDocument::folder()
{
    return SystemRoot::path("/Library/Preferences/SystemConfiguration");
}

PreferenceDocument::PreferenceDocument(std::optional<std::string> identifier)
{
    // A refused identifier leaves m_path empty and m_validIdentifier false, so lock and commit
    // fail with EINVAL and the object acts only as an in-memory empty dictionary.
    if (identifier && !isSafeIdentifier(*identifier)) {
        logf("Refusing the preference identifier \"%s\"", identifier->c_str());
        m_validIdentifier = false;
        m_root = Value(Value::Dictionary {});
        return;
    }
    m_path = folder() + "/" + (identifier ? *identifier + ".plist" : std::string("preferences.plist"));
    load();
}

PreferenceDocument::~PreferenceDocument()
{
    if (m_lockFd >= 0) {
        ::close(m_lockFd); // releases the lock
    }
}

void PreferenceDocument::load()
{
    // The reset comes first so that every early return leaves an empty dictionary, not the
    // previous contents. m_unreadable is set only when a file exists but cannot be used.
    m_root = Value(Value::Dictionary {});
    m_unreadable = false;
    FileBytes bytes;
    if (!bytes.openRegular(m_path, kMaxReadFileSize)) {
        // A missing file is the normal fresh state and is not logged. Any other open failure marks
        // the document unreadable, so that commit keeps that file aside instead of overwriting it.
        if (errno != ENOENT) {
            logf("Could not read the preferences file %s: %s", m_path.c_str(), FileBytes::errorText(errno).c_str());
            m_unreadable = true;
        }
        return;
    }
    std::string problem;
    auto value = valueFromPropertyList(bytes.bytes(), &problem);
    if (!value || !value->isDictionary()) {
        if (value) {
            problem = "it holds no dictionary";
        }
        logf("The preferences file %s is not a property-list dictionary (%s); reading it as empty", m_path.c_str(),
             problem.c_str());
        m_unreadable = true;
        return;
    }
    m_root = std::move(*value);
}

bool PreferenceDocument::lock()
{
    // Calling this again on the same object returns at once: the descriptor stays open and the
    // lock stays held until the destructor closes it.
    if (m_lockFd >= 0) {
        return true;
    }
    if (!m_validIdentifier) {
        errno = EINVAL;
        return false;
    }
    if (!makeDirectories(folder(), 0755)) {
        return false;
    }
    // Readable by root only: anyone who could open it could hold the lock and stall every commit.
    const std::string lockPath = m_path + ".lock";
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        logf("Could not open the lock file %s: %s", lockPath.c_str(), std::strerror(errno));
        return false;
    }
    // The wait is retried when a signal interrupts it. On any other error, errno is saved before
    // close, so the caller sees the flock error and not one from close.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int e = errno;
            logf("Could not lock %s: %s", lockPath.c_str(), std::strerror(e));
            ::close(fd);
            errno = e;
            return false;
        }
    }
    m_lockFd = fd;
    return true;
}

// Only the first lock reloads. The file is reread under the lock so that values another committer
// wrote before it was taken are not overwritten with stale ones; later calls keep the in-memory
// edits.
bool PreferenceDocument::lockForChange()
{
    if (m_lockFd >= 0) {
        return true;
    }
    if (!lock()) {
        return false;
    }
    load();
    return true;
}

bool PreferenceDocument::commit()
{
    if (!m_validIdentifier) {
        errno = EINVAL;
        return false;
    }
    // This check runs before the lock is taken, so a string holding a control character such as
    // BEL fails with EILSEQ and the stored file is left as it was.
    if (const auto problem = findTextXmlCannotHold(m_root)) {
        logf("Not writing the preferences file %s: %s", m_path.c_str(), problem->c_str());
        errno = EILSEQ;
        return false;
    }
    if (!lock()) {
        return false;
    }
    // Under the lock no other commit is under way: temporary files are left-overs.
    removeStaleTemporaryFiles(m_path);
    // The unreadable original is renamed to "<path>.unreadable-" plus a UTC stamp of year, month
    // and day, a dash, then hour, minute and second. If the file has vanished meanwhile (ENOENT),
    // the write proceeds; any other rename failure aborts the commit.
    if (m_unreadable) {
        char stamp[32];
        const std::time_t now = std::time(nullptr);
        std::tm tm {};
        gmtime_r(&now, &tm);
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
        const std::string aside = m_path + ".unreadable-" + stamp;
        if (::rename(m_path.c_str(), aside.c_str()) == 0) {
            logf("Kept the unreadable preferences file as %s", aside.c_str());
        } else if (errno != ENOENT) {
            logf("Could not keep the unreadable preferences file %s aside: %s", m_path.c_str(), std::strerror(errno));
            return false;
        }
        m_unreadable = false;
    }
    return writeFileAtomically(m_path, valueToXml(m_root), 0644);
}

} // namespace kw
