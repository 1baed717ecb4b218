/*
 * Creates a unique temporary folder and puts it in force as KEEPWALL_ROOT for as long as the
 * object lives. The constructor saves any earlier KEEPWALL_ROOT value. The destructor restores
 * that value (or unsets the variable), calls endProcessesOfRoot on the folder and then deletes it.
 * The file helpers turn a system path into a host path by prefixing the folder, so system paths
 * should start with "/".
 */
#pragma once

#include "RootProcesses.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace kw::testing {

// A fresh temporary system root, in force (KEEPWALL_ROOT) while the object lives.
class TempRoot {
public:
    TempRoot()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kwroot.XXXXXX").string();
        // mkdtemp fills in the trailing XXXXXX in place inside tmpl's buffer, so on success tmpl
        // holds the name of the folder it created.
        if (::mkdtemp(tmpl.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_path = tmpl;
        // The outer value is saved before setenv overwrites it, so nested TempRoots hand the
        // variable back in reverse order.
        if (const char* old = std::getenv("KEEPWALL_ROOT")) {
            m_previous = old;
        }
        ::setenv("KEEPWALL_ROOT", m_path.c_str(), 1);
    }
    ~TempRoot()
    {
        if (m_previous) {
            ::setenv("KEEPWALL_ROOT", m_previous->c_str(), 1);
        } else {
            ::unsetenv("KEEPWALL_ROOT");
        }
        // Processes are ended before the folder is removed. Removal errors go into ec, so the
        // destructor never throws.
        endProcessesOfRoot(m_path);
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    // Copying is deleted because two copies would each restore the variable and each remove the
    // same folder.
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& path() const { return m_path; }
    // The host path of a system path inside this root.
    std::string operator/(const std::string& systemPath) const { return m_path + systemPath; }

    void writeFile(const std::string& systemPath, const std::string& text,
                   std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_write) const
    {
        const std::filesystem::path p = m_path + systemPath;
        // Parent folders are made first. The temporary ofstream closes at the end of its
        // statement, before permissions are set.
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        std::filesystem::permissions(p, mode);
    }

    std::string readFile(const std::string& systemPath) const
    {
        std::ifstream in(m_path + systemPath, std::ios::binary);
        // A missing file gives an empty string, because a stream that failed to open yields no
        // characters.
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Installs an executable shell script at a system path (a stand-in command for tests).
    void writeScript(const std::string& systemPath, const std::string& body) const
    {
        using std::filesystem::perms;
        // The mode works out to 0755, so the script runs through its "#!/bin/sh" line.
        writeFile(systemPath, "#!/bin/sh\n" + body,
                  perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec);
    }

private:
    std::string m_path;
    std::optional<std::string> m_previous;
};

} // namespace kw::testing
