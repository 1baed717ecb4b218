#include "IPFWCommand.h"

#include "IPFWEngine.h"
#include "IPFWListing.h"
#include "IPFWSystem.h"
#include "IPFWTable.h"
#include "KernelUpdate.h"
#include "PacketDescription.h"
#include "QuickActivation.h"
#include "common/Addresses.h"

#include "ConntrackTable.h"
#include "KernelBackend.h"
#include "NftBatch.h"
#include "NftCompiler.h"
#include "NftDiff.h"
#include "NftKernel.h"

#include "base/AtomicFile.h"
#include "base/SystemRoot.h"
#include "syntax/IPFWGrammar.h"
#include "syntax/IPFWParser.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

namespace kw::ipfwemu {

namespace {

using ipfw::matchesKeyword;

constexpr const char* kUsage = "usage: ipfw [-afqt] add [number] rule\n"
                               "       ipfw [-q] delete number ...\n"
                               "       ipfw [-aft] list|show [number ...]\n"
                               "       ipfw [-q] zero|resetlog [number ...]\n"
                               "       ipfw [-fq] flush\n"
                               "       ipfw [-nq] pathname\n"
                               "       ipfw inject <packet file | -> [--me address,...]\n";

struct Options {
    bool counters = false;
    bool times = false;
    bool force = false;
    bool quiet = false;
    bool sets = false;
    bool checkOnly = false; // -n: read and check everything, change nothing
};

enum class Command { None, Add, Delete, Flush, List, Show, Zero, ResetLog };

Command commandOf(const std::string& word)
{
    static const std::pair<const char*, Command> kCommands[] = {
        { "add", Command::Add },           { "delete", Command::Delete }, { "flush", Command::Flush },
        { "list", Command::List },         { "show", Command::Show },     { "zero", Command::Zero },
        { "resetlog", Command::ResetLog },
    };
    for (const auto& [keyword, command] : kCommands) {
        if (matchesKeyword(word, keyword)) {
            return command;
        }
    }
    return Command::None;
}

// Reads the options in front of the command word; false for an unknown one.
bool takeOptions(const std::vector<std::string>& words, std::size_t& i, Options& o, std::string& bad)
{
    for (; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--") {
            ++i;
            return true;
        }
        if (w.size() < 2 || w[0] != '-') {
            return true;
        }
        for (std::size_t k = 1; k < w.size(); ++k) {
            switch (w[k]) {
            case 'a':
                o.counters = true;
                break;
            case 't':
                o.times = true;
                break;
            case 'f':
                o.force = true;
                break;
            case 'q':
                o.quiet = true;
                break;
            case 'S':
                o.sets = true;
                break;
            case 'n':
                o.checkOnly = true;
                break;
            case 'd': // dynamic rules are always listed
            case 'e':
            case 'N': // addresses are always numeric
            case 's':
            case 'v':
                break;
            default:
                bad = std::string(1, w[k]);
                return false;
            }
        }
    }
    return true;
}

// A rule number as the commands take it: decimal digits only.
bool ruleNumber(const std::string& word, std::uint32_t& number)
{
    std::uint64_t n = 0;
    const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
    if (ec != std::errc() || ptr != word.data() + word.size() || word.empty() || n > kDefaultRuleNumber) {
        return false;
    }
    number = static_cast<std::uint32_t>(n);
    return true;
}

// Keeps the default rule and the rules whose ids the kernel holds; false when it holds ids the
// table never had.
bool pruneToHeldRules(Table& table, const std::unordered_set<std::uint64_t>& held, bool tableFound, bool& changed,
                      std::string& error)
{
    auto& rules = table.rules();
    std::unordered_set<std::uint64_t> known;
    for (const auto& r : rules) {
        known.insert(r.id);
    }
    const auto before = rules.size();
    // A rule with no kernel rule of its own (check-state) is there while our table is.
    std::erase_if(rules, [&](const TableRule& r) {
        return r.rule.number != kDefaultRuleNumber && !held.contains(r.id) &&
               (!tableFound || nft::hasKernelRules(r.rule));
    });
    changed = rules.size() != before;
    if (changed) {
        table.dynamic().clear();
        table.touch();
    }
    for (const auto id : held) {
        if (!known.contains(id)) {
            error = std::string("the kernel's table ") + nft::kTableFamily + " " + nft::kTableName +
                    " holds rules this system root did not load (counter r" + std::to_string(id) +
                    "); see it with nft, or replace it with a flush or a rule file";
            return false;
        }
    }
    return true;
}

class Session {
public:
    Session(std::istream& in, std::ostream& out, std::ostream& err)
        : m_in(in)
        , m_out(out)
        , m_err(err)
    {}

    int run(const std::vector<std::string>& args);

private:
    int fail(int status, const std::string& message)
    {
        m_err << "ipfw: ";
        if (m_line > 0) {
            m_err << "Line " << m_line << ": ";
        }
        m_err << message << '\n';
        return status;
    }
    int usage(const std::string& message)
    {
        fail(kExitUsage, message);
        m_err << kUsage;
        return kExitUsage;
    }

    int execute(const std::vector<std::string>& words, std::size_t first, Options o);
    int add(const std::vector<std::string>& words, std::size_t first, const Options& o);
    int remove(const std::vector<std::string>& words, std::size_t first);
    int zero(const std::vector<std::string>& words, std::size_t first, const Options& o, bool logOnly);
    int list(const std::vector<std::string>& words, std::size_t first, const Options& o);
    int flush(const Options& o);
    int loadFile(const std::string& path, const Options& o);
    // A rule file that flushes the table and adds its rules, applied from the record of the
    // previous one (see QuickActivation.h). NotTaken leaves the whole work to the usual path,
    // with nothing changed.
    enum class Quick { Done, Failed, NotTaken };
    Quick quickActivation(const std::string& path, std::string& error);
    // Keeps the record the next activation starts from, or removes it (see ActivationRecord).
    void noteActivation(bool fromRuleFile);
    void trace(const std::string& what) const;
    int inject(const std::vector<std::string>& words, std::size_t first);
    // The kernel backend: the table made the kernel's rule set, the kernel's counters read into
    // the table, and the kernel's counters zeroed.
    bool applyToKernel(std::string& error, bool checkOnly);
    // Makes the table the kernel's truth: the rules the kernel no longer holds leave it. False
    // when the kernel cannot be read; recognised false when its table holds rules this root
    // never loaded (error tells which).
    bool takeKernelRules(std::string& error, bool& recognised);
    bool readKernelCounters(std::string& error);
    // The connections keep-state rules let through, as the table's dynamic rules (for a listing
    // only: they are not kept in the state file).
    void readKernelConnections(std::int64_t now);

    std::istream& m_in;
    std::ostream& m_out;
    std::ostream& m_err;
    Table m_table;
    StateStore m_store;
    NameServices m_names;
    bool m_changed = false;
    int m_line = 0; // the rule file's line being applied, 0 on the command line
    std::int64_t m_verboseLimit = -1;
    nft::KernelBackend m_backend;
    std::unique_ptr<nft::NftKernel> m_kernel;
    // The rules the kernel held before this command (kernel backend), to change only what differs.
    std::optional<std::vector<TableRule>> m_loaded;
    nft::TableShape m_kernelShape; // the kernel's table as the command found it
    // What the kernel holds, when nothing changed it since this root loaded it.
    std::optional<LoadedScript> m_known;
    // The generation of the record the kernel change left (id 0: none).
    nft::RulesetGeneration m_recorded;
    std::string m_fileText; // the rule file being applied
    bool m_tracing = false; // KEEPWALL_IPFW_TRACE: how a change reached the kernel, on standard error
};

void Session::trace(const std::string& what) const
{
    if (m_tracing) {
        m_err << "ipfw: " << what << '\n';
    }
}

int Session::run(const std::vector<std::string>& args)
{
    Options o;
    std::size_t i = 0;
    std::string bad;
    if (!takeOptions(args, i, o, bad)) {
        return usage("illegal option -- " + bad);
    }
    if (i >= args.size()) {
        return usage("missing command");
    }
    const bool injecting = args[i] == "inject";
    const Command command = injecting ? Command::None : commandOf(args[i]);
    if (!injecting && command == Command::None && i + 1 != args.size()) {
        return usage("bad command `" + args[i] + "'");
    }
    if (::geteuid() != 0) {
        return fail(kExitOSError, "socket: Operation not permitted");
    }
    const bool readOnly = command == Command::List || command == Command::Show;
    std::string error;
    if (!nft::loadKernelBackend(m_backend, error)) {
        return fail(kExitIOError, error);
    }
    if (m_backend.isKernel()) {
        if (injecting) {
            return usage("inject: the kernel backend filters real packets");
        }
        if (!nft::enterNamespace(m_backend, error)) {
            return fail(kExitOSError, error);
        }
        m_kernel = std::make_unique<nft::NftKernel>();
        if (!m_kernel->available(error)) {
            return fail(kExitOSError, error);
        }
    }
    if (m_kernel && command == Command::None && !injecting && !o.checkOnly && o.quiet) {
        const char* tracing = std::getenv("KEEPWALL_IPFW_TRACE");
        m_tracing = tracing != nullptr && *tracing != '\0';
        switch (quickActivation(args[i], error)) {
        case Quick::Done:
            return 0;
        case Quick::Failed:
            return fail(kExitIOError, error);
        case Quick::NotTaken:
            error.clear();
            break;
        }
    }
    // With the kernel backend a listing records when counters last moved, so it writes too.
    const bool sharedLock = readOnly && !m_backend.isKernel();
    if (!m_store.open(sharedLock ? StateStore::Lock::Shared : StateStore::Lock::Exclusive, m_table, m_names, error)) {
        return fail(kExitIOError, error);
    }
    // The state file only caches what the kernel holds: after a reboot, or a table changed or
    // deleted by another program, every command starts from the kernel's rules.
    // A table that cannot be recognised is reported by a listing, never shown as the state
    // file's rules; a change replaces it.
    bool recognised = true;
    if (m_kernel) {
        // Nothing changed the kernel since this root's last load: it holds what was loaded then,
        // and its table need not be read back.
        m_known = trustedLoadedScript(m_table.rules());
    }
    if (m_kernel && !m_known && !takeKernelRules(error, recognised)) {
        return fail(kExitOSError, error);
    }
    if (!recognised && readOnly) {
        return fail(kExitIOError, error);
    }
    // What the kernel holds now, when it is ours: a change then sends only what differs.
    if (m_kernel && recognised && !readOnly) {
        m_loaded = m_table.rules();
        // Old files a quick activation's helper had not yet removed when the machine stopped.
        removeStaleTemporaryFiles(stateFilePath());
        removeStaleTemporaryFiles(activationRecordPath());
        removeStaleTemporaryFiles(loadedScriptPath());
    }
    int status = 0;
    if (injecting) {
        status = inject(args, i + 1);
    } else if (command == Command::None) {
        status = loadFile(args[i], o);
    } else {
        status = execute(args, i, o);
    }
    const bool tableCommand = command != Command::List && command != Command::Show && command != Command::Zero &&
                              command != Command::ResetLog && !injecting;
    if (o.checkOnly) {
        // The check changes nothing: on the kernel the whole resulting table is compiled and
        // handed over as a transaction the kernel checks and drops.
        if (status == 0 && m_kernel && tableCommand && m_changed && !applyToKernel(error, true)) {
            m_line = 0;
            return fail(kExitUsage, error);
        }
        return status;
    }
    // With the kernel backend the table file is written while the kernel takes the change, and
    // replaces the old one once it has.
    StagedFile tableFile(stateFilePath(), 0644);
    std::future<int> staging;
    if (m_kernel && m_changed) {
        if (command == Command::None && status != 0) {
            // A rule file that fails leaves the rules in force as they were, in the kernel and
            // in the table.
            return status;
        }
        if (tableCommand && m_loaded) {
            keepLoadedRules(*m_loaded, m_table.rules());
        }
        if (tableCommand && !m_known) {
            // The kernel change only reads the table, so both may read it at once. Not with a
            // kernel table known from its record: that change goes as a raw batch, which starts
            // processes, and a process must not start while another thread may hold a lock.
            staging = std::async(std::launch::async,
                                 [&]() { return tableFile.stage(m_table.serialize()) ? 0 : errno; });
        }
        if (tableCommand && !applyToKernel(error, false)) {
            m_line = 0;
            return fail(kExitOSError, error);
        }
    }
    if (staging.valid()) {
        const int failure = staging.get();
        if (failure != 0 || !tableFile.place()) {
            m_line = 0;
            return fail(kExitIOError, "cannot write the rule table " + stateFilePath() + ": " +
                                          std::strerror(failure != 0 ? failure : errno));
        }
    } else if (m_changed && !m_store.save(m_table, error)) {
        m_line = 0;
        return fail(kExitIOError, error);
    }
    if (m_kernel && m_changed && tableCommand) {
        noteActivation(command == Command::None);
    }
    return status;
}

void Session::noteActivation(bool fromRuleFile)
{
    if (fromRuleFile && m_recorded.id != 0) {
        if (auto record = activationRecordOf(m_fileText, m_table.rules())) {
            record->generation = m_recorded;
            record->fingerprint = rulesFingerprint(m_table.rules());
            record->stamp = readingStamp();
            // The table file just written, indexed for the next activation.
            FileBytes written;
            if (written.open(stateFilePath()) && indexTableFile(written.bytes(), record->tableIndex)) {
                record->table = written.identity();
            }
            if (storeActivationRecord(*record)) {
                return;
            }
        }
    }
    forgetActivationRecord();
}

Session::Quick Session::quickActivation(const std::string& path, std::string& error)
{
    const auto start = std::chrono::steady_clock::now();
    const auto notTaken = [this](const std::string& why) {
        trace("activation: the whole path (" + why + ")");
        return Quick::NotTaken;
    };
    nft::BatchHelper helper;
    if (!m_store.lock(StateStore::Lock::Exclusive, error)) {
        return notTaken(error);
    }
    // The record and the table file are mapped rather than copied: both are only ever replaced
    // by rename, never rewritten in place.
    FileBytes bytes;
    ActivationRecord record;
    if (!bytes.open(activationRecordPath()) || !parseActivationRecord(bytes.bytes(), record)) {
        return notTaken("no intact record of the last activation");
    }
    nft::RulesetGeneration now;
    std::string ignored;
    if (!nft::readRulesetGeneration(now, ignored) || !(now == record.generation)) {
        return notTaken("the kernel changed since the last activation");
    }
    if (record.stamp != readingStamp()) {
        return notTaken("the release, the name databases or the program changed");
    }
    // Made now, while this process is still small and runs one thread: its namespace is made
    // while the files are read and the plan worked out.
    helper.start();
    // Only a regular file: the usual path must still find whatever a pipe would hold.
    const std::string hostPath = SystemRoot::path(path);
    struct stat st {};
    FileBytes stateText;
    if (::stat(hostPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !stateText.open(stateFilePath()) ||
        !readFile(hostPath, m_fileText)) {
        return notTaken("the rule file or the rule table cannot be read");
    }
    const auto read = std::chrono::steady_clock::now();
    std::string why;
    auto plan = planQuickActivation(
        record, stateText.bytes(), stateText.identity(), m_fileText, m_names,
        [this]() {
            if (m_verboseLimit < 0) {
                m_verboseLimit = std::max<std::int64_t>(0, kernelVariable("net.inet.ip.fw.verbose_limit", 0));
            }
            return static_cast<std::uint64_t>(m_verboseLimit);
        },
        why);
    if (!plan) {
        return notTaken(why);
    }
    const auto planned = std::chrono::steady_clock::now();
    // The table file and the record the activation leaves are written (the disk taking them
    // while the kernel takes the change), and replace the old ones only once the kernel has. The
    // record names the generation the batch makes when it is committed.
    nft::RulesetGeneration after = record.generation;
    if (!plan->delta.empty()) {
        after.id = nextGenerationId(after.id);
    }
    plan->record.generation = after;
    // Room for the table file is set aside first, so that a disk too full for it changes nothing
    // (where the file system cannot set room aside, the file is written then). The kernel's
    // changed chains are then read and their rules compiled by the helper; the files are written
    // on a second thread while the kernel takes the change, and replace the old ones only once it
    // has. The thread is done before this returns (it is declared last), and before the batch
    // starts a process of its own.
    StagedFile tableFile(stateFilePath(), 0644);
    StagedFile recordFile(activationRecordPath(), 0644, false);
    const std::vector<std::string_view> tableParts = plan->tableFileParts();
    if (!tableFile.reserve(plan->tableFileSize()) || (!tableFile.roomSetAside() && !tableFile.fill(tableParts))) {
        // Nothing changed yet: the kernel keeps the table the file names.
        error = "cannot write the rule table " + stateFilePath() + ": " + std::strerror(errno);
        return Quick::Failed;
    }
    nft::DeltaBatch batch(plan->delta, plan->chainScript, record.generation.id, &helper);
    std::string unprepared;
    const bool prepared = plan->delta.empty() || (batch.prepare(unprepared) && batch.compile(unprepared));
    int writeFailure = 0; // why the table file could not be written
    std::jthread writer([&] {
        try {
            if (tableFile.roomSetAside() && !tableFile.fill(tableParts)) {
                writeFailure = errno;
                return;
            }
            finishTableFile(*plan);
            // The record names the file written, which keeps its identity when placed.
            tableFile.identity(plan->record.table);
            recordFile.stage(serializeActivationRecord(plan->record)); // one not staged is not placed
            tableFile.sync();                                          // place() tries again when this fails
        } catch (...) {
            writeFailure = ENOMEM; // memory ran out
        }
    });
    const auto finishWriting = [&writer] {
        if (writer.joinable()) {
            writer.join();
        }
    };
    batch.beforeStartingProcesses(finishWriting);
    bool known = true; // the kernel holds exactly the new table, at generation `after`
    if (!plan->delta.empty()) {
        why = unprepared;
        switch (prepared ? batch.send(why) : nft::BatchOutcome::NotSent) {
        case nft::BatchOutcome::Committed:
            break;
        case nft::BatchOutcome::Uncertain:
            // What the kernel holds is not known: the usual path reads it and loads it whole.
            forgetActivationRecord();
            forgetLoadedScript();
            return notTaken(why);
        case nft::BatchOutcome::Refused:
            return notTaken(why);
        case nft::BatchOutcome::NotSent:
            // Rules the raw batch cannot carry go as the same change in an nft script, as the
            // usual path sends it; the kernel is known after it only when that was the one commit.
            if (!m_kernel->run(nft::deltaScript(plan->delta), why)) {
                return notTaken(why); // refused whole: nothing changed
            }
            known = nft::readRulesetGeneration(after, ignored) && isNextGeneration(record.generation, after);
            break;
        }
    }
    const auto sent = std::chrono::steady_clock::now();
    finishWriting();
    // The files replaced are freed by the helper once this command is done.
    std::string replaced;
    const bool written = writeFailure == 0 && tableFile.place(replaced);
    const int failure = writeFailure != 0 ? writeFailure : errno;
    helper.removeLater({ replaced });
    const auto stored = std::chrono::steady_clock::now();
    if (!written) {
        error = "cannot write the rule table " + stateFilePath() + ": " + std::strerror(failure);
        forgetActivationRecord();
        forgetLoadedScript();
        return Quick::Failed;
    }
    if (!known) {
        forgetActivationRecord();
        forgetLoadedScript();
        trace("activation: quick, through nft (the kernel is read again next time)");
        return Quick::Done;
    }
    if (!plan->delta.empty()) {
        // The record a whole load left holds its script, a large file: the helper frees it.
        replaced.clear();
        if (!storeLoadedScript({ after, plan->record.fingerprint, {} }, &replaced)) {
            forgetLoadedScript();
        }
        helper.removeLater({ replaced });
    }
    if (!(after == plan->record.generation)) {
        plan->record.generation = after;
        if (!recordFile.stage(serializeActivationRecord(plan->record))) {
            forgetActivationRecord();
        }
    }
    if (!recordFile.place(replaced)) {
        forgetActivationRecord();
    }
    helper.removeLater({ replaced });
    const auto ms = [](auto from, auto to) {
        return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count() / 1000.0);
    };
    trace("activation: quick (" + std::to_string(plan->delta.changedChains.size()) + " chains" +
          (plan->tableAsRecorded ? ", the table file as recorded" : "") + "; read in " + ms(start, read) +
          " ms, planned in " + ms(read, planned) + " ms, sent in " + ms(planned, sent) + " ms, table file written in " +
          ms(sent, stored) + " ms, recorded in " + ms(stored, std::chrono::steady_clock::now()) + " ms)");
    return Quick::Done;
}

int Session::execute(const std::vector<std::string>& words, std::size_t first, Options o)
{
    switch (commandOf(words[first])) {
    case Command::Add:
        return add(words, first, o);
    case Command::Delete:
        return remove(words, first + 1);
    case Command::Flush:
        return flush(o);
    case Command::Show:
        o.counters = true;
        return list(words, first + 1, o);
    case Command::List:
        return list(words, first + 1, o);
    case Command::Zero:
        return zero(words, first + 1, o, false);
    case Command::ResetLog:
        return zero(words, first + 1, o, true);
    case Command::None:
        break;
    }
    return usage("bad command `" + words[first] + "'");
}

int Session::add(const std::vector<std::string>& words, std::size_t first, const Options& o)
{
    std::vector<const char*> av;
    av.reserve(words.size() - first);
    for (std::size_t i = first; i < words.size(); ++i) {
        av.push_back(words[i].c_str());
    }
    if (av.size() >= 2 && av[1][0] >= '0' && av[1][0] <= '9') {
        std::uint32_t n = 0;
        if (!ruleNumber(av[1], n) || n == kDefaultRuleNumber) {
            return fail(kExitUsage, std::string("illegal rule number ") + av[1] + " (rules are numbered 1 to 65534)");
        }
    }
    IPFWRule rule;
    std::vector<std::string> errors;
    // Read as the configured release's ipfw reads rules: no dynamic rules on 10.1, the newer
    // forms on 10.4.
    if (!parseIPFWRule(
            av, m_names, rule, [&](const std::string& m) { errors.push_back(m); }, IPFWGrammarMode::Release)) {
        if (errors.empty()) {
            errors.emplace_back("bad rule");
        }
        for (const auto& e : errors) {
            fail(kExitUsage, e);
        }
        return kExitUsage;
    }
    if (m_kernel) {
        if (const auto refusal = nft::kernelRefusal(rule)) {
            return fail(kExitUsage, *refusal);
        }
    }
    if (m_verboseLimit < 0) {
        m_verboseLimit = std::max<std::int64_t>(0, kernelVariable("net.inet.ip.fw.verbose_limit", 0));
    }
    const TableRule& added = m_table.add(rule, static_cast<std::uint64_t>(m_verboseLimit));
    m_changed = true;
    if (!o.quiet) {
        m_out << ruleNumberText(added.rule.number) << ' ' << ruleTextFor(added, configuredListingRelease()) << '\n';
    }
    return 0;
}

int Session::remove(const std::vector<std::string>& words, std::size_t first)
{
    if (first >= words.size()) {
        return usage("rule number required");
    }
    int status = 0;
    for (std::size_t i = first; i < words.size(); ++i) {
        std::uint32_t n = 0;
        if (!ruleNumber(words[i], n)) {
            return usage("illegal rule number " + words[i]);
        }
        if (!m_table.remove(n)) {
            status = fail(kExitUnavailable, "rule " + std::to_string(n) + ": setsockopt(IP_FW_DEL): Invalid argument");
        } else {
            m_changed = true;
        }
    }
    return status;
}

int Session::zero(const std::vector<std::string>& words, std::size_t first, const Options& o, bool logOnly)
{
    const auto clear = [&](std::optional<std::uint32_t> number) {
        bool found = false;
        for (auto& r : m_table.rules()) {
            if (!number || r.rule.number == *number) {
                if (!logOnly) {
                    r.packets = r.bytes = 0;
                    r.lastMatch = 0;
                }
                r.logged = 0;
                found = true;
            }
        }
        return found;
    };
    std::string error;
    if (first >= words.size()) {
        clear(std::nullopt);
        m_changed = true;
        if (m_kernel && !logOnly && !resetKernelCounters(*m_kernel, {}, error)) {
            return fail(kExitOSError, error);
        }
        if (!o.quiet) {
            m_out << (logOnly ? "Logging counts reset.\n" : "Accounting cleared.\n");
        }
        return 0;
    }
    int status = 0;
    for (std::size_t i = first; i < words.size(); ++i) {
        std::uint32_t n = 0;
        if (!ruleNumber(words[i], n)) {
            return usage("illegal rule number " + words[i]);
        }
        if (!clear(n)) {
            status = fail(kExitUnavailable, "rule " + std::to_string(n) + ": setsockopt(" +
                                                (logOnly ? "IP_FW_RESETLOG" : "IP_FW_ZERO") + "): Invalid argument");
            continue;
        }
        m_changed = true;
        if (m_kernel && !logOnly) {
            std::vector<std::uint64_t> ids;
            for (const auto& r : m_table.rules()) {
                if (r.rule.number == n) {
                    ids.push_back(r.id);
                }
            }
            if (!resetKernelCounters(*m_kernel, ids, error)) {
                return fail(kExitOSError, error);
            }
        }
        if (!o.quiet) {
            m_out << "Entry " << n << (logOnly ? " logging count reset\n" : " cleared\n");
        }
    }
    return status;
}

int Session::list(const std::vector<std::string>& words, std::size_t first, const Options& o)
{
    ListingOptions lo;
    lo.counters = o.counters;
    lo.times = o.times;
    lo.sets = o.sets;
    lo.release = configuredListingRelease();
    for (std::size_t i = first; i < words.size(); ++i) {
        std::uint32_t n = 0;
        if (!ruleNumber(words[i], n)) {
            return usage("illegal rule number " + words[i]);
        }
        lo.numbers.push_back(n);
    }
    for (const auto n : lo.numbers) {
        bool found = false;
        for (const auto& r : m_table.rules()) {
            found = found || r.rule.number == n;
        }
        if (!found) {
            return fail(kExitUnavailable, "rule " + std::to_string(n) + " does not exist");
        }
    }
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    if (m_kernel) {
        std::string error;
        if (!readKernelCounters(error)) {
            return fail(kExitOSError, error);
        }
        if (lo.numbers.empty()) {
            readKernelConnections(now);
        }
    }
    m_out << listing(m_table, lo, now);
    if (m_kernel) {
        m_table.dynamic().clear();
    }
    return 0;
}

bool Session::applyToKernel(std::string& error, bool checkOnly)
{
    const auto& rules = m_table.rules();
    if (rules.size() == 1) {
        // The default rule alone: an open host, no table of ours.
        return checkOnly || m_kernel->removeTable(error);
    }
    std::vector<nft::KernelRule> compiled;
    compiled.reserve(rules.size());
    for (const auto& r : rules) {
        compiled.push_back({ r.id, &r.rule });
    }
    if (const auto refusal = nft::tableRefusal(compiled)) {
        error = *refusal;
        return false;
    }
    if (checkOnly) {
        return m_kernel->check(nft::compileRuleset(compiled), error);
    }
    KernelUpdate how = KernelUpdate::Full;
    return updateKernelTable(*m_kernel, m_loaded ? *m_loaded : std::vector<TableRule> {}, rules, &m_kernelShape, how,
                             error, m_known ? &*m_known : nullptr, &m_recorded);
}

bool Session::takeKernelRules(std::string& error, bool& recognised)
{
    std::unordered_set<std::uint64_t> held;
    bool tableFound = false;
    // The table's rules chain by chain (fast on large tables); the library's way where the
    // build cannot read them so.
    nft::TableShape& shape = m_kernelShape;
    if (nft::readTableShape(shape, tableFound, error)) {
        for (const auto& [chain, counters] : shape) {
            held.insert(counters.begin(), counters.end());
        }
        held.erase(0);
    } else if (error.clear(); !m_kernel->readHeldRuleIds(held, tableFound, error)) {
        return false;
    }
    bool changed = false;
    recognised = pruneToHeldRules(m_table, held, tableFound, changed, error);
    m_changed = m_changed || changed;
    return true;
}

bool Session::readKernelCounters(std::string& error)
{
    std::unordered_map<std::uint64_t, nft::RuleCounter> counters;
    if (!m_kernel->readCounters(counters, error)) {
        return false;
    }
    // The kernel keeps no time of the last match: a rule whose count grew since the last look
    // gets the time of this look.
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    for (auto& r : m_table.rules()) {
        const auto found = counters.find(r.id);
        const nft::RuleCounter c = found == counters.end() ? nft::RuleCounter {} : found->second;
        if (c.packets > r.packets) {
            r.lastMatch = now;
        } else if (c.packets == 0) {
            r.lastMatch = 0;
        }
        if (c.packets != r.packets || c.bytes != r.bytes) {
            m_changed = true;
        }
        r.packets = c.packets;
        r.bytes = c.bytes;
    }
    return true;
}

void Session::readKernelConnections(std::int64_t now)
{
    std::vector<nft::TrackedConnection> connections;
    std::string error;
    auto& dynamic = m_table.dynamic();
    dynamic.clear();
    if (!nft::readMarkedConnections(connections, error)) {
        // The static rules still list; the dynamic ones are missing, and the reason is shown.
        m_err << "ipfw: dynamic rules: " << error << '\n';
        return;
    }
    // A connection marked by a rule that a later load replaced is no longer let through by its
    // state (the marks in force are the current rules' ids): it is not a dynamic rule any more.
    std::unordered_set<std::uint64_t> ids;
    for (const auto& r : m_table.rules()) {
        if (r.rule.keepState) {
            ids.insert(r.id);
        }
    }
    std::uint64_t serial = 0;
    for (const auto& c : connections) {
        if (!ids.contains(c.ruleId)) {
            continue;
        }
        DynamicRule d;
        d.parentId = c.ruleId;
        d.serial = ++serial; // the kernel's order
        d.protocol = c.protocol;
        d.src = c.src;
        d.srcPort = c.srcPort;
        d.dst = c.dst;
        d.dstPort = c.dstPort;
        d.expire = now + c.timeout;
        d.packets = c.packets;
        d.bytes = c.bytes;
        dynamic.insert_or_assign(FlowKey::of(c.protocol, c.src, c.srcPort, c.dst, c.dstPort), d);
    }
}

int Session::flush(const Options& o)
{
    if (!o.force && !o.quiet) {
        m_out << "Are you sure? [yn] " << std::flush;
        std::string answer;
        std::getline(m_in, answer);
        if (answer.empty() || (answer[0] != 'y' && answer[0] != 'Y')) {
            return 0;
        }
    }
    m_table.flush();
    m_changed = true;
    if (!o.quiet) {
        m_out << "Flushed all rules.\n";
    }
    return 0;
}

int Session::loadFile(const std::string& path, const Options& outer)
{
    if (m_line > 0) {
        return usage("bad command `" + path + "'");
    }
    const std::string hostPath = SystemRoot::path(path);
    if (!readFile(hostPath, m_fileText)) {
        return fail(kExitNoInput, path + ": " + std::strerror(errno));
    }
    std::string_view rest = m_fileText;
    m_table.reserve(static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n')) + 1);
    int lineNumber = 0;
    std::string buffer;
    std::vector<const char*> pointers;
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        m_line = ++lineNumber;
        if (line.size() > kIPFWMaxLineLength) {
            return fail(kExitUsage, "line too long (max is " + std::to_string(kIPFWMaxLineLength) + " bytes)");
        }
        line = line.substr(0, line.find('#'));
        buffer.assign(line);
        pointers.clear();
        const std::size_t count = ipfw::splitWords(buffer, pointers, static_cast<std::size_t>(kIPFWMaxWords) + 1);
        if (count == 0) {
            continue;
        }
        if (count > static_cast<std::size_t>(kIPFWMaxWords)) {
            return fail(kExitUsage, "too many arguments");
        }
        const std::vector<std::string> words(pointers.begin(), pointers.end());
        Options o = outer;
        std::size_t i = 0;
        std::string bad;
        if (!takeOptions(words, i, o, bad)) {
            return usage("illegal option -- " + bad);
        }
        if (i >= words.size()) {
            continue;
        }
        if (commandOf(words[i]) == Command::None) {
            return usage("bad command `" + words[i] + "'");
        }
        if (const int status = execute(words, i, o); status != 0) {
            return status;
        }
    }
    m_line = 0;
    return 0;
}

int Session::inject(const std::vector<std::string>& words, std::size_t first)
{
    std::optional<std::vector<std::uint32_t>> me;
    std::string source;
    for (std::size_t i = first; i < words.size(); ++i) {
        if (words[i] == "--me" && i + 1 < words.size()) {
            me.emplace();
            std::string_view list = words[++i];
            while (!list.empty()) {
                const auto comma = list.find(',');
                const auto a = platform::parseIPv4(list.substr(0, comma));
                if (!a) {
                    return usage("inject: bad address list " + words[i]);
                }
                me->push_back(*a);
                list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            }
        } else if (source.empty()) {
            source = words[i];
        } else {
            return usage("inject: unexpected " + words[i]);
        }
    }
    if (source.empty()) {
        return usage("inject: packet file required (\"-\" for standard input)");
    }
    std::ifstream file;
    std::istream* input = &m_in;
    if (source != "-") {
        file.open(source, std::ios::binary);
        if (!file) {
            return fail(kExitNoInput, source + ": " + std::strerror(errno));
        }
        input = &file;
    }
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    m_table.expireDynamic(now);
    Engine engine(m_table);
    configureEngine(engine, me);
    m_changed = true;
    int status = 0;
    std::string line;
    int lineNumber = 0;
    PacketLine packet;
    std::string error;
    while (std::getline(*input, line)) {
        ++lineNumber;
        if (!parsePacketLine(line, engine, packet, error)) {
            m_err << "ipfw: inject: line " << lineNumber << ": " << error << '\n';
            status = kExitDataError;
            continue;
        }
        switch (packet.kind) {
        case PacketLine::Kind::Nothing:
            break;
        case PacketLine::Kind::Sleep:
            now += packet.seconds;
            break;
        case PacketLine::Kind::Time:
            now = packet.seconds;
            break;
        case PacketLine::Kind::Packet:
            m_out << verdictText(engine.evaluate(packet.packet, now)) << '\n';
            break;
        }
    }
    return status;
}

} // namespace

bool keepKernelRulesOnly(Table& table, bool& changed, std::string& error)
{
    changed = false;
    nft::KernelBackend backend;
    if (!nft::loadKernelBackend(backend, error)) {
        return false;
    }
    if (!backend.isKernel()) {
        return true;
    }
    // The reading happens in the backend's namespace; the process goes back to its own after.
    const int own = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own < 0) {
        error = std::string("/proc/self/ns/net: ") + std::strerror(errno);
        return false;
    }
    std::unordered_set<std::uint64_t> held;
    bool tableFound = false;
    bool read = false;
    if (nft::enterNamespace(backend, error)) {
        nft::NftKernel kernel;
        read = kernel.readHeldRuleIds(held, tableFound, error);
    }
    const bool back = ::setns(own, CLONE_NEWNET) == 0;
    ::close(own);
    if (!back) {
        std::abort(); // never go on in a namespace that is not the caller's
    }
    return read && pruneToHeldRules(table, held, tableFound, changed, error);
}

int runIPFW(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
            Teardown teardown)
{
    if (teardown == Teardown::AtExit) {
        // The session's memory (a table of many thousand rules, the packet filter library's copy
        // of what it loaded) goes with the process instead of being freed piece by piece; kept
        // reachable until then.
        static Session* session = nullptr;
        session = new Session(in, out, err);
        return session->run(args);
    }
    Session session(in, out, err);
    return session.run(args);
}

} // namespace kw::ipfwemu
