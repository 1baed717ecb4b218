/*
 * Writes files so that readers of the path see either the old contents or the complete new
 * contents, and reads files whole. A StagedFile is used in order. reserve or stage creates a
 * hidden temporary beside the target, and fill writes one or more batches of bytes to it. sync and
 * identity may then be called, and place closes the temporary and renames it over the target, or
 * exchanges it so the old file survives under the temporary name. Anything not placed is removed
 * by discard or the destructor. FileBytes gives a file's bytes either as a read-only mapping or as
 * a copy read through readToEnd, and removeStaleTemporaryFiles deletes temporaries that were never
 * placed.
 */
#include "AtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kw {

// "a/b" gives "a", "/x" gives "/", "x" gives ".", and "a/" gives "a".
std::string parentFolder(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

// Writes all the bytes through the given call (write or send), going on after interruptions.
template <typename Write> bool writeAllWith(std::string_view bytes, Write write)
{
    // A call may write fewer bytes than asked. The view drops what was written and the loop tries
    // the rest. EINTR retries, and any other error returns false with errno left by the call.
    while (!bytes.empty()) {
        const ssize_t n = write(bytes);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

} // namespace

bool writeAll(int fd, std::string_view bytes)
{
    return writeAllWith(bytes, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

bool sendAll(int socket, std::string_view bytes)
{
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    return writeAllWith(bytes,
                        [socket](std::string_view rest) { return ::send(socket, rest.data(), rest.size(), MSG_NOSIGNAL); });
}

// Nothing is created on disk until reserve or stage runs. m_durable decides whether fill, sync and
// place flush to storage.
StagedFile::StagedFile(std::string path, mode_t mode, bool durable)
    : m_path(std::move(path))
    , m_mode(mode)
    , m_durable(durable)
{
}

StagedFile::~StagedFile()
{
    discard();
}

// Closes and removes the temporary if there is one, and may be called any number of times. After a
// successful place, m_temporary is empty, so the placed file is left alone.
void StagedFile::discard()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_temporary.empty()) {
        ::unlink(m_temporary.c_str());
        m_temporary.clear();
    }
}

namespace {

// Device, inode, size and modification time to the nanosecond. Two identities differ when the file
// was replaced, or rewritten with a new size or time.
FileIdentity identityOf(const struct stat& st)
{
    return { static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
             static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
             static_cast<std::int64_t>(st.st_mtim.tv_nsec) };
}

// Writes the parts one after the other, with as few calls as the system allows; false with errno
// set.
bool writeAllParts(int fd, const std::vector<std::string_view>& parts)
{
    // Empty parts are dropped, so every pending entry has at least one byte and the loop below can
    // pass written parts by their length.
    std::vector<iovec> pending;
    pending.reserve(parts.size());
    for (const auto part : parts) {
        if (!part.empty()) {
            pending.push_back({ const_cast<char*>(part.data()), part.size() });
        }
    }
    std::size_t first = 0;
    while (first < pending.size()) {
        // writev takes at most IOV_MAX entries per call, so more parts are written over several
        // calls.
        const int count = static_cast<int>(std::min<std::size_t>(pending.size() - first, IOV_MAX));
        const ssize_t n = ::writev(fd, pending.data() + first, count);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // Past the parts written whole, into the one written in part.
        auto left = static_cast<std::size_t>(n);
        // For parts of 5, 10 and 3 bytes and n = 8, the first part is passed (left 3). The second
        // is advanced by 3 to 7 bytes, so the next writev starts there.
        while (first < pending.size() && left >= pending[first].iov_len) {
            left -= pending[first].iov_len;
            ++first;
        }
        if (left > 0) {
            pending[first].iov_base = static_cast<char*>(pending[first].iov_base) + left;
            pending[first].iov_len -= left;
        }
    }
    return true;
}

} // namespace

bool StagedFile::stage(std::string_view bytes)
{
    return reserve(0) && fill(bytes);
}

// Starts over by discarding any earlier temporary. The temporary sits in the target's folder as
// .name.XXXXXX, so "/srv/settings.plist" stages through "/srv/.settings.plist.Ab12Cd". The rename
// in finish then stays within one file system.
bool StagedFile::reserve(std::size_t size)
{
    discard();
    m_synced = false;
    m_roomSetAside = false;
    const auto slash = m_path.find_last_of('/');
    const std::string base = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
    std::string tmp = parentFolder(m_path) + "/." + base + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    m_fd = fd;
    m_temporary = std::move(tmp);
    // mkostemp creates the file with mode 0600, so fchmod gives it the requested mode before any
    // bytes are written.
    if (::fchmod(fd, m_mode) != 0) {
        // errno is saved around discard because the close and unlink in it may change it.
        const int e = errno;
        discard();
        errno = e;
        return false;
    }
    if (size > 0) {
        // FALLOC_FL_KEEP_SIZE sets aside blocks without changing the file size, so a short fill
        // leaves no padding. EOPNOTSUPP is accepted with m_roomSetAside false, and any other
        // error, such as ENOSPC, fails reserve.
        m_roomSetAside = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0;
        if (!m_roomSetAside && errno != EOPNOTSUPP) {
            const int e = errno;
            discard();
            errno = e;
            return false;
        }
    }
    return true;
}

bool StagedFile::fill(std::string_view bytes)
{
    return fill(std::vector<std::string_view> { bytes });
}

// Writes at the current offset, so several fills append one after another. A failed write discards
// the temporary, so reserve must run again before another fill.
bool StagedFile::fill(const std::vector<std::string_view>& parts)
{
    if (m_fd < 0) {
        errno = ENOENT;
        return false;
    }
    if (!writeAllParts(m_fd, parts)) {
        const int e = errno;
        discard();
        errno = e;
        return false;
    }
    if (m_durable) {
        // Only started here: place() waits for it.
        ::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    return true;
}

// Describes the temporary, not the target. It returns false when nothing is staged or fstat fails.
bool StagedFile::identity(FileIdentity& out) const
{
    struct stat st {};
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0) {
        return false;
    }
    out = identityOf(st);
    return true;
}

// Lets the caller pay for the fsync before place. m_synced then keeps finish from syncing twice.
// Without durability it only checks that something is staged.
bool StagedFile::sync()
{
    if (m_fd < 0) {
        errno = ENOENT;
        return false;
    }
    if (m_durable && !m_synced) {
        if (::fsync(m_fd) != 0) {
            return false;
        }
        m_synced = true;
    }
    return true;
}

bool StagedFile::place()
{
    return finish(nullptr);
}

bool StagedFile::place(std::string& replaced)
{
    replaced.clear();
    return finish(&replaced);
}

// The steps run in order: fsync (durable only, and skipped after sync), close, exchange or rename,
// then a folder fsync. The first failure's errno is returned after the temporary is discarded.
// m_fd is -1 after the close even on failure, so discard does not close it again.
bool StagedFile::finish(std::string* replaced)
{
    if (m_fd < 0) {
        errno = ENOENT;
        return false;
    }
    int failure = 0;
    if (m_durable && !m_synced && ::fsync(m_fd) != 0) {
        failure = errno;
    }
    if (::close(m_fd) != 0 && failure == 0) {
        failure = errno;
    }
    m_fd = -1;
    // Exchanged, the old file goes on under the temporary name; where the file system cannot
    // exchange, or there is no old file, it is renamed over.
    bool exchanged = false;
    struct stat old {};
    // lstat does not follow a symbolic link, so a link at the path is never exchanged; the rename
    // replaces the link itself.
    if (failure == 0 && replaced != nullptr && ::lstat(m_path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        exchanged = ::renameat2(AT_FDCWD, m_temporary.c_str(), AT_FDCWD, m_path.c_str(), RENAME_EXCHANGE) == 0;
    }
    // The rename is also the fallback when renameat2 fails, for example on a file system without
    // RENAME_EXCHANGE.
    if (failure == 0 && !exchanged && ::rename(m_temporary.c_str(), m_path.c_str()) != 0) {
        failure = errno;
    }
    if (failure != 0) {
        discard();
        errno = failure;
        return false;
    }
    // The temporary name now holds the old contents and is left for the caller to remove. It is
    // cleared below so discard and the destructor leave it alone.
    if (exchanged) {
        *replaced = std::move(m_temporary);
    }
    m_temporary.clear();
    if (m_durable) {
        // Make the rename itself durable.
        const int dfd = ::open(parentFolder(m_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The result is ignored, because the file is already in place and place reports success.
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
    return true;
}

bool writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode)
{
    StagedFile file(path, mode);
    return file.stage(bytes) && file.place();
}

// Reads 64 KiB blocks and hands each to consume, which must copy whatever it keeps because buf is
// reused. Returns true at end of file, or false on a read error, with that errno kept across the
// zeroing.
bool readToEnd(int fd, const std::function<void(std::string_view)>& consume)
{
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int e = errno;
            // The block may have held a secret (a keychain file): it is not left on the stack.
            ::explicit_bzero(buf, sizeof buf);
            errno = e;
            return n == 0;
        }
        consume(std::string_view(buf, static_cast<size_t>(n)));
    }
}

// Appends without clearing out first; readAllAndClose does the clearing.
bool readAll(int fd, std::string& out)
{
    return readToEnd(fd, [&out](std::string_view block) { out.append(block); });
}

namespace {

// Reads from the descriptor to its end; closes it in every case.
bool readAllAndClose(int fd, std::string& out)
{
    // For a regular file, the fstat size is reserved up front so the string does not regrow block
    // by block. The read still goes to the end, so a file that grew meanwhile is read whole.
    out.clear();
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        out.reserve(static_cast<size_t>(st.st_size));
    }
    const bool ok = readAll(fd, out);
    const int e = errno;
    ::close(fd);
    errno = e;
    return ok;
}

} // namespace

// readlink adds no terminating NUL, so only n bytes are taken. An empty string means the call
// failed.
std::string ownExecutablePath()
{
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}

bool readFile(const std::string& path, std::string& out)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    return readAllAndClose(fd, out);
}

FileBytes::~FileBytes()
{
    release();
}

// Leaves an empty object: the mapping unmapped, the copy cleared and the identity zeroed. Each
// open starts here, so reusing a FileBytes drops its old bytes first.
void FileBytes::release()
{
    if (m_map != nullptr) {
        ::munmap(m_map, m_size);
        m_map = nullptr;
    }
    m_size = 0;
    m_copy.clear();
    m_identity = {};
}

// Accepts any path it can open. A regular file is mapped at its fstat size. Anything else, such as
// a pipe, is read to its end with size 0 and an empty identity.
bool FileBytes::open(const std::string& path)
{
    release();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular) {
        m_identity = identityOf(st);
    }
    return mapOrRead(fd, regular ? static_cast<size_t>(st.st_size) : 0);
}

// Size 0, for an empty or non-regular file, skips mmap, which rejects a zero length. The
// descriptor is closed on both paths: after a successful mapping, which stays valid without it, or
// inside readAllAndClose. If mmap fails, the bytes are read into m_copy instead.
bool FileBytes::mapOrRead(int fd, size_t size)
{
    if (size > 0) {
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            ::close(fd);
            m_map = static_cast<char*>(map);
            m_size = size;
            return true;
        }
    }
    return readAllAndClose(fd, m_copy);
}

// Accepts only regular files of at most maxSize bytes. Others are refused with errno set to EISDIR
// for a folder, EINVAL for anything else that is not regular, or EFBIG when too large; errorText
// turns these codes into messages.
bool FileBytes::openRegular(const std::string& path, size_t maxSize)
{
    release();
    // Non-blocking, so that opening a FIFO without a writer does not wait for one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    int refusal = 0;
    if (::fstat(fd, &st) != 0) {
        refusal = errno;
    } else if (S_ISDIR(st.st_mode)) {
        refusal = EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
        refusal = EINVAL;
    } else if (static_cast<std::uint64_t>(st.st_size) > maxSize) {
        refusal = EFBIG;
    }
    if (refusal != 0) {
        ::close(fd);
        errno = refusal;
        return false;
    }
    // A regular file's reads never block; the flag only kept the open from waiting.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    m_identity = identityOf(st);
    return mapOrRead(fd, static_cast<size_t>(st.st_size));
}

std::string FileBytes::errorText(int error)
{
    switch (error) {
    case EINVAL:
        return "not a regular file";
    case EISDIR:
        return "a folder, not a regular file";
    case EFBIG:
        // The limit is shown in MiB by shifting out 20 bits: a limit of 16,777,216 bytes reads "16
        // MB".
        return "larger than the " + std::to_string(kMaxReadFileSize >> 20) + " MB a file may have here";
    default:
        return std::strerror(error);
    }
}

// Matches exactly the names reserve creates: a dot, the target's base name, a dot and six
// characters. For "settings.plist", a leftover ".settings.plist.Ab12Cd" is removed, but
// ".settings.plist.bak" is not. Only regular files are unlinked, not links. Called while a
// StagedFile for the same path is pending, it removes that file's temporary too.
void removeStaleTemporaryFiles(const std::string& path)
{
    const std::string dir = parentFolder(path);
    const auto slash = path.find_last_of('/');
    const std::string prefix = "." + (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
    constexpr size_t kSuffixLength = 6; // the XXXXXX of mkostemp
    DIR* folder = ::opendir(dir.c_str());
    if (folder == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name.size() != prefix.size() + kSuffixLength || name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        struct stat st {};
        if (::fstatat(::dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            ::unlinkat(::dirfd(folder), entry->d_name, 0);
        }
    }
    ::closedir(folder);
}

// Calls mkdir on every prefix that ends before a slash, then on the whole path: "/a/b" tries "/a"
// and "/a/b", and "a/b" tries "a" and "a/b". EEXIST is accepted even when the existing entry is a
// file, so the final stat decides: the result is true only if the path is a folder.
bool makeDirectories(const std::string& path, mode_t mode)
{
    if (path.empty()) {
        return false;
    }
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) {
            continue;
        }
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
            return false;
        }
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace kw
