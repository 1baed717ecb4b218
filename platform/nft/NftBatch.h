#pragma once

#include "NftDiff.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kw::nft {

// How a raw batch went.
enum class BatchOutcome {
    Committed,   // the kernel applied the whole batch
    Refused,     // the kernel refused it: nothing changed
    NotSent,     // the batch could not be made (nothing was sent): nothing changed
    Uncertain,   // sent, but the answer could not be read: only a full load makes the table known
};

// A process an activation makes before its work, while this one is still small and runs one
// thread: it makes its throwaway network namespace while the plan is worked out, compiles the
// changed rules there when the batch asks, and at the end takes the batch socket's last
// reference, so that the kernel's delayed release of replaced rules is its wait and not the
// command's; it also removes the files the activation replaced. It holds no other descriptor of
// this process (no lock, no output). Without one, or when it cannot be made or has gone, the
// batch forks what it needs itself.
class BatchHelper {
public:
    BatchHelper() = default;
    ~BatchHelper();
    BatchHelper(const BatchHelper&) = delete;
    BatchHelper& operator=(const BatchHelper&) = delete;

    // Makes the process; false when it cannot be made.
    bool start();

    // Has the process load the script into its namespace and compile the named chains' rules;
    // take() then waits for them, as "<chain index> <length> <expressions>" records. False when
    // they cannot be had so.
    bool ask(const std::vector<std::string>& chains, const std::string& script);
    bool take(std::string& records);
    // Hands the descriptor over for the process to close once this one lets it go (when the
    // helper is ended, or this process ends), and closes this process's copy. False (nothing
    // handed over, fd still open) when it has gone.
    bool hold(int fd);
    // Files for the process to remove once this one lets it go; removed here at once when there
    // is no process to take them. Empty paths are skipped.
    void removeLater(const std::vector<std::string>& paths);

private:
    void stop();

    int m_socket = -1;
    pid_t m_pid = -1;
    bool m_asked = false;
    bool m_outlives = false; // the helper has work left after this process lets it go: never waited for
};

// Sends the delta to the kernel of the process's namespace as one raw netlink batch, without
// libnftables: libnftables first fetches every named object of the family into its cache, which
// for a table of many thousand rule counters costs far more than the change itself. The rules of
// the changed chains are compiled by libnftables all the same, in a child process, into a
// throwaway network namespace of its own that holds only what they refer to (`wanted` is the
// compiled script the delta leads to), and read back from there as the kernel keeps them.
// In each changed chain only the rules between its kept ends (see TableDelta::Chain) are deleted,
// by their kernel handles, and made again in their place; kept ends the kernel does not hold where
// the delta says (by the counters their rules count on) are not kept. The batch is made for the
// ruleset generation given: the kernel refuses it when any other change came after that one. Changed chains whose rules use anonymous sets ("{ ... }") are not sent so
// (NotSent).
BatchOutcome sendDeltaBatch(const TableDelta& delta, const std::string& wanted, std::uint32_t generation,
                            std::string& error, BatchHelper* helper = nullptr);

// sendDeltaBatch in steps, so that the caller's own work goes on while the changed rules are
// compiled: prepare() reads the changed chains from the kernel and has the helper start compiling
// their rules; compile() takes the compiled rules (false, with the reason, when no batch can be
// made: nothing was sent); send() makes and sends the batch, after the steps not yet taken.
class DeltaBatch {
public:
    // The delta and the script stay the caller's, and must outlive this.
    DeltaBatch(const TableDelta& delta, const std::string& wanted, std::uint32_t generation, BatchHelper* helper);
    ~DeltaBatch();
    DeltaBatch(const DeltaBatch&) = delete;
    DeltaBatch& operator=(const DeltaBatch&) = delete;

    // Called before the batch starts a process of its own (without a helper, or when it has
    // gone): a caller running threads of its own ends them there, since a process must not start
    // while another thread may hold a lock.
    void beforeStartingProcesses(std::function<void()> done) { m_beforeProcess = std::move(done); }

    bool prepare(std::string& error);
    bool compile(std::string& error);
    BatchOutcome send(std::string& error);

private:
    struct Work;
    std::unique_ptr<Work> m_work;
    std::function<void()> m_beforeProcess;
};

// The script a throwaway namespace loads to compile the delta's changed rules (those between the
// kept ends of each changed chain): the wanted script's table with only the counters those rules
// name, no set or map elements, the chains they jump or go to empty, and no other chain.
std::string scratchScript(const TableDelta& delta, const std::string& wanted);

} // namespace kw::nft
