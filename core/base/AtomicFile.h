#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kw {

// Which file a path led to, and its contents' last change: equal for two looks at a file only
// when nothing wrote to it between them and it was not replaced (a file written anew and renamed
// into place is another file).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Replaces the file at path with the given bytes atomically: a temporary file in the same
// folder is written, flushed to disk, given the mode and renamed over the target. A reader
// sees the old or the new file, never a mix, also when the writer is killed mid-way. A
// symbolic link at path is replaced by the new file, never written through.
// Returns false with errno set when anything fails; the old file is then unchanged.
bool writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode);

// writeFileAtomically in two steps, for a caller that learns only later whether the new file is
// to replace the old one: stage() writes the temporary file beside the target and, when durable,
// starts its writing to disk without waiting for it; place() waits for that, renames the file
// over the target and makes the rename itself durable. The disk's work goes on meanwhile, while
// the caller does its own. A file staged and never placed is removed. Both return false with
// errno set when anything fails; the old file is then unchanged.
class StagedFile {
public:
    StagedFile(std::string path, mode_t mode, bool durable = true);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    bool stage(std::string_view bytes);
    // stage() in two steps: reserve() makes the temporary file with room set aside for size
    // bytes, so that a disk too full for them fails there (where the file system can set room
    // aside); fill() then writes the bytes. A file whose filling failed is not placed.
    bool reserve(std::size_t size);
    bool fill(std::string_view bytes);
    bool fill(const std::vector<std::string_view>& parts); // written one after the other
    // Whether reserve() set room aside: false where the file system cannot.
    bool roomSetAside() const { return m_roomSetAside; }
    // The staged file's identity, which it keeps when placed; false while none is staged.
    bool identity(FileIdentity& out) const;
    // Writes a durable file's data through to the disk now, which place() otherwise does: place()
    // is then left with the rename. False, with errno set, when it cannot be written.
    bool sync();
    bool place();
    // Places the file as place() does, but the file it replaces is not freed: it is left under
    // the staged file's temporary name, given in replaced (empty when nothing was replaced), for
    // the caller to remove when that costs nobody a wait (freeing a large file's blocks takes a
    // while on some file systems). One left behind is removed by removeStaleTemporaryFiles.
    bool place(std::string& replaced);

private:
    void discard();
    bool finish(std::string* replaced);

    std::string m_path;
    std::string m_temporary; // while a staged file waits
    int m_fd = -1;           // the staged file, until it is placed
    mode_t m_mode;
    bool m_durable;
    bool m_synced = false;       // the staged file's data is on the disk
    bool m_roomSetAside = false; // see reserve()
};

// Removes the temporary files that writeFileAtomically left beside path when it was killed
// between creating and renaming one. Only a caller that knows no other writer of path is at
// work (one holding the path's lock) may call it.
void removeStaleTemporaryFiles(const std::string& path);

// The largest file that openRegular is asked to read by the tools: settings documents and rule
// files stay far below it, and a file this large is no input of theirs.
inline constexpr size_t kMaxReadFileSize = size_t { 256 } << 20;

// The running program's own path (from /proc/self/exe); empty when it cannot be read.
std::string ownExecutablePath();

// Reads a whole file; false with errno set when it cannot be read.
bool readFile(const std::string& path, std::string& out);

// The bytes of a whole file, for reading only. A regular file is mapped rather than copied:
// a settings document of many megabytes is then read without a second copy of it. Other
// files (and empty ones) are read into memory. Files written here are replaced by rename,
// never rewritten in place, so a mapped file does not change under its reader.
class FileBytes {
public:
    FileBytes() = default;
    ~FileBytes();
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    // False with errno set when the file cannot be opened or read.
    bool open(const std::string& path);
    // Like open, but only for a regular file of at most maxSize bytes: a FIFO, device, socket
    // or folder is refused without waiting on it (EINVAL; EISDIR for a folder), and so is a
    // larger file (EFBIG).
    bool openRegular(const std::string& path, size_t maxSize);
    // What an errno of open or openRegular means, in words ("not a regular file", ...).
    static std::string errorText(int error);
    std::string_view bytes() const { return m_map != nullptr ? std::string_view(m_map, m_size) : m_copy; }
    // The file's identity when it was opened.
    const FileIdentity& identity() const { return m_identity; }

private:
    void release();
    // Maps the regular file of size bytes behind fd, else reads it; closes fd either way.
    bool mapOrRead(int fd, size_t size);

    char* m_map = nullptr;
    size_t m_size = 0;
    std::string m_copy;
    FileIdentity m_identity;
};

// Writes all the bytes to the descriptor, going on after interruptions; false with errno set.
bool writeAll(int fd, std::string_view bytes);
// writeAll for a connected socket: a peer that has gone is an error (EPIPE), never a signal
// that ends this process.
bool sendAll(int socket, std::string_view bytes);

// Reads the descriptor to its end, going on after interruptions, and hands each block read to
// consume; false with errno set on a read error (the blocks before it were handed over).
bool readToEnd(int fd, const std::function<void(std::string_view)>& consume);

// Reads the descriptor to its end, appending to out; false with errno set on a read error.
bool readAll(int fd, std::string& out);

// The folder part of a path: "/" for a path in the top folder, "." for a bare name.
std::string parentFolder(const std::string& path);

// Creates the folder and its missing parents with the given mode (existing ones are kept).
bool makeDirectories(const std::string& path, mode_t mode);

} // namespace kw
