// The address-translation daemon of the emulated platform:
//   natd [-f file] [-<keyword> [value]] ...
// Reads its configuration (the file's "keyword value" lines and the same keywords as options),
// refuses to start on any unknown keyword or bad value (naming the file and line), on an
// interface the machine lacks, and on a divert port another natd of this root holds. Then it
// goes to the background, registers in the root's process list (its command line shows
// "/usr/sbin/natd"), writes its pid file and waits; SIGQUIT, SIGTERM or SIGINT end it.
//
// On a root whose kernel is the machine's nftables, natd translates for real in the root's
// network namespace: it makes its own table (source translation of what leaves its interface,
// destination translation for each redirect_port), holds the lease on its divert port that lets
// the packet filter's divert rule hand packets on (renewed every second, so a natd that dies
// stops the hand-over within seconds; the kernel drops its table at once), and on its end ends
// the lease, deletes its table and puts the forwarding switch back as it was before sharing
// began (when it is the root's last natd).
// What the kernel cannot translate with natd's meaning is refused before it starts.
#include "common/Daemon.h"
#include "common/NatdConfiguration.h"
#include "common/NetworkInterfaces.h"
#include "common/PlatformRoot.h"
#include "common/ProcessTable.h"
#include "common/StateFile.h"

#include "base/AtomicFile.h"
#include "base/SystemRoot.h"

#include "KernelBackend.h"
#include "NftKernel.h"
#include "NftNat.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <net/if.h>
#include <string>
#include <unistd.h>

using namespace kw::platform;

namespace {

int usage()
{
    std::fprintf(stderr, "usage: natd [-f config_file] [-keyword [value]] ...\n");
    return 1;
}

bool readConfigFile(const std::string& systemPath, NatdConfiguration& config)
{
    std::string text;
    if (!kw::readFile(kw::SystemRoot::path(systemPath), text)) {
        complain(systemPath + ": " + std::strerror(errno));
        return false;
    }
    std::string error;
    if (!config.readText(text, systemPath, error)) {
        complain(error);
        return false;
    }
    return true;
}

bool interfacesExist(const NatdConfiguration& config)
{
    std::vector<NetworkInterface> interfaces;
    std::string error;
    if (!NetworkInterfaces::load(interfaces, error)) {
        complain(error);
        return false;
    }
    for (const auto& instance : config.instances) {
        if (instance.interfaceName.empty()) {
            continue;
        }
        const bool found = std::any_of(interfaces.begin(), interfaces.end(),
                                       [&](const NetworkInterface& i) { return i.name == instance.interfaceName; });
        if (!found) {
            complain("unknown interface name " + instance.interfaceName);
            return false;
        }
    }
    return true;
}

// In the backend's namespace: the real interfaces.
bool kernelInterfacesExist(const NatdConfiguration& config)
{
    for (const auto& instance : config.instances) {
        if (!instance.interfaceName.empty() && ::if_nametoindex(instance.interfaceName.c_str()) == 0) {
            complain("unknown interface name " + instance.interfaceName);
            return false;
        }
    }
    return true;
}

// Waits for the end signal (SIGHUP is ignored), renewing the divert port's lease meanwhile. The
// signals are blocked since the daemon detached, so they wait here.
void waitRenewingLease(kw::nft::NftKernel& kernel, int divertPort)
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : { SIGQUIT, SIGTERM, SIGINT, SIGHUP }) {
        sigaddset(&signals, s);
    }
    const timespec renewal { kw::nft::kDivertLeaseRenewalSeconds, 0 };
    for (;;) {
        const int sig = ::sigtimedwait(&signals, nullptr, &renewal);
        if (sig == SIGQUIT || sig == SIGTERM || sig == SIGINT) {
            return;
        }
        std::string error;
        kw::nft::leaseDivertPort(kernel, divertPort, true, false, error);
    }
}

// The end of a natd on a kernel root: the diverted packets are dropped before the translation
// goes, so nothing leaves untranslated.
void stopTranslation(kw::nft::NftKernel& kernel, int divertPort)
{
    std::string error;
    const auto held = kw::nft::divertPortsInUse();
    kw::nft::leaseDivertPort(kernel, divertPort, held.count(divertPort) != 0, true, error);
    kernel.run(kw::nft::removeTranslationScript(), error);
    if (held.empty()) {
        kw::nft::restoreForwarding(error);
    }
}

kw::Value registryInfo(const NatdConfiguration& config)
{
    kw::Value::Array instances;
    for (const auto& i : config.instances) {
        instances.push_back(i.toValue());
    }
    kw::Value info;
    info.set("Instances", kw::Value(std::move(instances)));
    return info;
}

std::vector<int> divertPorts(const kw::Value& info)
{
    std::vector<int> ports;
    if (const kw::Value* list = info.get("Instances"); list != nullptr && list->array() != nullptr) {
        for (const auto& i : *list->array()) {
            ports.push_back(static_cast<int>(kw::integerValueOf(i.get("DivertPort"))));
        }
    }
    return ports;
}

} // namespace

int main(int argc, char** argv)
{
    setProgramName("natd");
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!establishRoot("/usr/sbin/natd")) {
        return 1;
    }
    NatdConfiguration config;
    for (size_t k = 0; k < args.size(); ++k) {
        const std::string& a = args[k];
        if (a.size() < 2 || a[0] != '-') {
            complain("unexpected argument '" + a + "'");
            return usage();
        }
        std::string keyword = a.substr(a[1] == '-' ? 2 : 1);
        switch (NatdConfiguration::arity(keyword)) {
        case NatdConfiguration::Arity::Unknown:
            complain("unknown option " + a);
            return usage();
        case NatdConfiguration::Arity::Config:
            if (k + 1 >= args.size()) {
                complain(a + ": a file is required");
                return usage();
            }
            if (!readConfigFile(args[++k], config)) {
                return 1;
            }
            break;
        case NatdConfiguration::Arity::Boolean: {
            std::optional<std::string> value;
            if (k + 1 < args.size() && (args[k + 1] == "yes" || args[k + 1] == "no")) {
                value = args[++k];
            }
            std::string error;
            if (!config.apply(keyword, value, error)) {
                complain(error);
                return 1;
            }
            break;
        }
        case NatdConfiguration::Arity::Value: {
            if (k + 1 >= args.size()) {
                complain(a + ": a value is required");
                return usage();
            }
            std::string error;
            if (!config.apply(keyword, args[++k], error)) {
                complain(error);
                return 1;
            }
            break;
        }
        }
    }
    std::string error;
    if (!config.validate(error)) {
        complain(error);
        return 1;
    }
    if (!isSuperUser()) {
        complain("Unable to create divert socket.: Operation not permitted");
        return 1;
    }
    kw::nft::KernelBackend backend;
    if (!kw::nft::loadKernelBackend(backend, error)) {
        complain(error);
        return 1;
    }
    if (backend.isKernel()) {
        if (const auto refusal = kw::nft::translationRefusal(config)) {
            complain(*refusal);
            return 1;
        }
        if (!kw::nft::enterNamespace(backend, error)) {
            complain(error);
            return 1;
        }
        if (!kernelInterfacesExist(config)) {
            return 1;
        }
    } else if (!interfacesExist(config)) {
        return 1;
    }

    Daemon daemon;
    if (!daemon.detach(error)) {
        complain(error);
        return 1;
    }
    // From here on this is the daemon; every failure goes back to the starting process.
    const kw::Value info = registryInfo(config);
    std::unique_ptr<kw::nft::NftKernel> kernel;
    {
        if (!kw::makeDirectories(runFolder(), 0755)) {
            daemon.fail(std::string("cannot create ") + runFolder() + ": " + std::strerror(errno));
        }
        FileLock lock;
        if (!lock.acquire(ProcessRegistry::lockPath(), FileLock::Mode::Exclusive, error)) {
            daemon.fail(error);
        }
        // One divert port, one natd: a second one cannot bind it.
        const auto mine = divertPorts(info);
        for (const auto& other : ProcessRegistry::liveEntries("natd")) {
            for (int port : divertPorts(other.info)) {
                if (std::find(mine.begin(), mine.end(), port) != mine.end()) {
                    daemon.fail("Unable to bind divert socket.: Address already in use (port " + std::to_string(port) +
                                ", natd " + std::to_string(other.pid) + ")");
                }
            }
        }
        if (!ProcessRegistry::registerSelf("natd", info, error)) {
            daemon.fail(error);
        }
        if (backend.isKernel()) {
            // Made here, in the daemon: the table belongs to the socket of this context.
            kernel = std::make_unique<kw::nft::NftKernel>();
            const int port = config.instances.front().divertPort;
            if (!kernel->available(error) ||
                !kernel->run(kw::nft::compileTranslation(config.instances.front(), false), error) ||
                !kw::nft::leaseDivertPort(*kernel, port, true, true, error)) {
                ProcessRegistry::unregisterSelf();
                stopTranslation(*kernel, port);
                daemon.fail(error);
            }
        }
    }
    const std::string pidFile = kw::SystemRoot::path(config.pidFile);
    if (!kw::writeFileAtomically(pidFile, Daemon::pidFileText(), 0644)) {
        ProcessRegistry::unregisterSelf();
        if (kernel) {
            stopTranslation(*kernel, config.instances.front().divertPort);
        }
        daemon.fail("cannot write " + config.pidFile + ": " + std::strerror(errno));
    }
    // The daemon keeps no descriptor of the starting process's beyond this point, the library's
    // socket included: its context goes first and a new one takes its place below.
    kernel.reset();
    daemon.ready();
    if (backend.isKernel()) {
        // The table is made again, owned by the new context's socket, in one transaction: when
        // this process dies the kernel removes the translation with it. Kernels that know no
        // table owners keep the table made above.
        kernel = std::make_unique<kw::nft::NftKernel>();
        kernel->run(kw::nft::compileTranslation(config.instances.front(), true), error);
    }
    if (!kernel) {
        daemon.runUntilEndSignal(pidFile);
        return 0;
    }
    waitRenewingLease(*kernel, config.instances.front().divertPort);
    std::string current;
    if (kw::readFile(pidFile, current) && current == Daemon::pidFileText()) {
        ::unlink(pidFile.c_str());
    }
    ProcessRegistry::unregisterSelf();
    stopTranslation(*kernel, config.instances.front().divertPort);
    return 0;
}
