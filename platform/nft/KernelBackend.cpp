/*
 * Decides and stores which kernel a root's platform commands drive. loadKernelBackend reads
 * platform.conf from the state folder, parses it with parseBackendConfiguration (which uses
 * parseBackendWord), and hands the result to chooseKernelBackend along with whether the root is
 * the machine's own. storeKernelBackend rewrites the same file, keeping every non-kernel line.
 * enterNamespace then moves the process into the chosen named network namespace, and must come
 * before anything that binds to a namespace is opened.
 */
#include "KernelBackend.h"

#include "base/AtomicFile.h"
#include "base/ConfigurationLines.h"
#include "base/SystemRoot.h"
#include "common/PlatformRoot.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace kw::nft {

namespace {

constexpr const char* kNftablesWord = "nftables";
// Longest namespace name that parseBackendWord accepts.
constexpr std::size_t kMaxNamespaceName = 64;

} // namespace

std::string platformConfigurationPath()
{
    return platform::stateFolder() + "/platform.conf";
}

// Example: "nftables" gives Nftables in the current namespace and "nftables:blue" gives namespace
// blue, while "nftablesX" and "nftables:" are refused; the output is written only on success.
bool parseBackendWord(const std::string& word, KernelBackend& backend)
{
    if (word == "emulated") {
        backend = {};
        return true;
    }
    const std::string prefix = kNftablesWord;
    if (word.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    KernelBackend b;
    b.kind = KernelBackend::Kind::Nftables;
    if (word.size() > prefix.size()) {
        if (word[prefix.size()] != ':') {
            return false;
        }
        b.netns = word.substr(prefix.size() + 1);
        if (b.netns.empty() || b.netns.size() > kMaxNamespaceName || b.netns.front() == '.' ||
            b.netns.find('/') != std::string::npos) {
            return false;
        }
    }
    backend = b;
    return true;
}

// Each kernel line overwrites the previous one, so the last one wins; the "line N: " error prefix
// is what loadKernelBackend rewrites into "path:N:".
bool parseBackendConfiguration(const std::string& text, std::optional<KernelBackend>& backend, std::string& error)
{
    backend.reset();
    return forEachConfigurationLine(text, [&](const ConfigurationLine& line) {
        if (line.key == "network" && (line.value == "host" || line.value == "preferences")) {
            return true; // the network environment's: the machine's interfaces or the root's files
        }
        KernelBackend b;
        if (line.key != "kernel" || !parseBackendWord(std::string(line.value), b)) {
            error = "line " + std::to_string(line.number) + ": unknown setting";
            return false;
        }
        backend = b;
        return true;
    });
}

bool chooseKernelBackend(bool machineRoot, const std::optional<KernelBackend>& configured, KernelBackend& backend,
                         std::string& error)
{
    backend = {};
    // A sandbox root takes whatever is configured, or the emulation when nothing is.
    if (!machineRoot) {
        if (configured) {
            backend = *configured;
        }
        return true;
    }
#if defined(__linux__)
    // A machine root with no configuration gets nftables in the current namespace.
    if (!configured) {
        backend.kind = KernelBackend::Kind::Nftables;
        return true;
    }
    if (configured->isKernel()) {
        backend = *configured;
        return true;
    }
    error = "refusing to emulate the platform on the machine's own root \"/\" (" + platformConfigurationPath() +
            " says \"kernel emulated\")";
    return false;
#else
    error = "no kernel backend for the machine's own root \"/\" on this system";
    return false;
#endif
}

// A missing file (ENOENT) counts as no configuration; any other read failure is reported with
// errno's text.
bool loadKernelBackend(KernelBackend& backend, std::string& error)
{
    backend = {};
    const std::string path = platformConfigurationPath();
    std::string text;
    std::optional<KernelBackend> configured;
    if (!readFile(path, text)) {
        if (errno != ENOENT) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
    } else if (!parseBackendConfiguration(text, configured, error)) {
        error = path + ":" + error.substr(5); // "line N: ..." as "path:N: ..."
        return false;
    }
    return chooseKernelBackend(!SystemRoot::isSandbox(), configured, backend, error);
}

// Example: an old file "network host\nkernel emulated\n" stored with nftables:blue becomes
// "network host\nkernel nftables:blue\n"; the new kernel line always goes last.
bool storeKernelBackend(const KernelBackend& backend, std::string& error)
{
    std::string line = "kernel ";
    line += backend.isKernel() ? kNftablesWord : "emulated";
    if (backend.isKernel() && !backend.netns.empty()) {
        line += ":" + backend.netns;
    }
    line += "\n";
    const std::string path = platformConfigurationPath();
    // The other lines (the network environment's, comments) stay; the kernel line is replaced.
    std::string old;
    std::string text;
    if (readFile(path, old)) {
        std::string_view rest = old;
        // Each physical line is parsed on its own to see whether it is a kernel setting; kept
        // lines are copied verbatim and get a newline even when the old file's last line lacked
        // one.
        while (!rest.empty()) {
            const auto eol = rest.find('\n');
            const std::string_view l = rest.substr(0, eol);
            rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
            bool kernelLine = false;
            forEachConfigurationLine(l, [&](const ConfigurationLine& setting) {
                kernelLine = setting.key == "kernel";
                return true;
            });
            if (!kernelLine) {
                text.append(l).push_back('\n');
            }
        }
    }
    // Without a readable old file, the result holds only the kernel line.
    text += line;
    if (!writeFileAtomically(path, text, 0644)) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool enterNamespace(const KernelBackend& backend, std::string& error)
{
    if (backend.netns.empty()) {
        return true;
    }
    // parseBackendWord rejects names containing "/" or starting with ".", so a name that passed it
    // stays a single entry of this directory, where "ip netns" keeps its named namespaces.
    const std::string path = "/var/run/netns/" + backend.netns;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "network namespace " + backend.netns + ": " + std::strerror(errno);
        return false;
    }
    const int rc = ::setns(fd, CLONE_NEWNET);
    // errno is saved before close, which may overwrite it.
    const int saved = errno;
    ::close(fd);
    if (rc != 0) {
        error = "network namespace " + backend.netns + ": " + std::strerror(saved);
        return false;
    }
    return true;
}

} // namespace kw::nft
