#include "KernelUpdate.h"

#include "IPFWSystem.h"
#include "NftBatch.h"
#include "NftCompiler.h"
#include "NftDiff.h"
#include "NftKernel.h"
#include "NftNat.h"

#include "base/AtomicFile.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string_view>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace kw::ipfwemu {

namespace {

std::vector<nft::KernelRule> kernelRules(const std::vector<TableRule>& rules)
{
    std::vector<nft::KernelRule> compiled;
    compiled.reserve(rules.size());
    for (const auto& r : rules) {
        compiled.push_back({ r.id, &r.rule });
    }
    return compiled;
}

bool diverts(const std::vector<TableRule>& rules)
{
    return std::any_of(rules.begin(), rules.end(),
                       [](const TableRule& r) { return r.rule.action == IPFWAction::Divert; });
}

constexpr std::string_view kRecordHeader = "kw-nft-loaded 1\n";
constexpr std::string_view kRecordEnd = "end\n";

// The next line of text (without its newline), or nothing at the end.
std::optional<std::string_view> nextLine(std::string_view& rest)
{
    const auto eol = rest.find('\n');
    if (eol == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 1);
    return line;
}

// "<word> " followed by a number in the given base, and nothing else or one more blank.
template <typename T> bool takeNumber(std::string_view& line, std::string_view word, T& value, int base = 10)
{
    if (line.substr(0, word.size() + 1) != std::string(word) + " ") {
        return false;
    }
    line.remove_prefix(word.size() + 1);
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value, base);
    if (ec != std::errc() || ptr == line.data()) {
        return false;
    }
    line.remove_prefix(static_cast<std::size_t>(ptr - line.data()));
    if (!line.empty() && line.front() == ' ') {
        line.remove_prefix(1);
    }
    return true;
}

} // namespace

// A cache, not the table itself: it needs no fsync, because a record that a crash cut short does
// not parse, and one that survives a reboot names another boot.
bool storeLoadedScript(const LoadedScript& record, std::string* replaced)
{
    StagedFile file(loadedScriptPath(), 0644, false);
    if (!file.stage(serializeLoadedScript(record))) {
        return false;
    }
    return replaced != nullptr ? file.place(*replaced) : file.place();
}

std::uint32_t nextGenerationId(std::uint32_t id)
{
    const auto next = static_cast<std::uint32_t>(id + 1);
    return next == 0 ? 1 : next;
}

bool isNextGeneration(const nft::RulesetGeneration& before, const nft::RulesetGeneration& after)
{
    return after.netnsCookie == before.netnsCookie && after.bootId == before.bootId &&
           after.id == nextGenerationId(before.id);
}

namespace {

// Runs one batch and keeps the record of what the kernel then holds (`holds`, compiled from
// `rules`) when the batch was the only change between the two readings of the generation and the
// table before it was known (`knownBase`); otherwise the record is removed.
bool runRecorded(nft::NftKernel& kernel, const std::string& batch, const std::string& holds,
                 const std::vector<TableRule>& rules, bool knownBase, std::string& error,
                 nft::RulesetGeneration* recorded)
{
    nft::RulesetGeneration before;
    std::string ignored;
    const bool readBefore = knownBase && nft::readRulesetGeneration(before, ignored);
    if (!kernel.run(batch, error)) {
        // A batch the kernel refused changed nothing: a record still names the table in force.
        return false;
    }
    LoadedScript record;
    if (readBefore && nft::readRulesetGeneration(record.generation, ignored) &&
        isNextGeneration(before, record.generation)) {
        record.fingerprint = rulesFingerprint(rules);
        record.script = holds;
        if (storeLoadedScript(record)) {
            if (recorded != nullptr) {
                *recorded = record.generation;
            }
            return true;
        }
    }
    forgetLoadedScript();
    return true;
}

} // namespace

std::string loadedScriptPath()
{
    return stateFolder() + "/nft.loaded";
}

void RulesFingerprint::mix(std::uint64_t value)
{
    m_hash = (m_hash ^ value) * 1099511628211ull;
    m_hash ^= m_hash >> 29;
}

void RulesFingerprint::add(std::uint64_t id, std::uint32_t number, std::string_view text)
{
    // Each rule's id, number and text, mixed in order (the text through the library's string
    // hash, far faster than a byte loop over a large table's texts).
    mix(id);
    mix(number);
    mix(text.size());
    mix(std::hash<std::string_view> {}(text));
}

std::uint64_t rulesFingerprint(const std::vector<TableRule>& rules)
{
    RulesFingerprint fingerprint;
    for (const auto& r : rules) {
        fingerprint.add(r.id, r.rule.number, r.text);
    }
    return fingerprint.value();
}

std::string serializeLoadedScript(const LoadedScript& record)
{
    char fingerprint[32];
    std::snprintf(fingerprint, sizeof fingerprint, "%016llx", static_cast<unsigned long long>(record.fingerprint));
    std::string text(kRecordHeader);
    text += "generation " + std::to_string(record.generation.id) + " " +
            std::to_string(record.generation.netnsCookie) + " " + record.generation.bootId + "\n";
    text += std::string("fingerprint ") + fingerprint + "\n";
    text += "script " + std::to_string(record.script.size()) + "\n";
    text += record.script;
    text += kRecordEnd;
    return text;
}

bool parseLoadedScript(const std::string& text, LoadedScript& record)
{
    std::string_view rest = text;
    if (rest.substr(0, kRecordHeader.size()) != kRecordHeader) {
        return false;
    }
    rest.remove_prefix(kRecordHeader.size());
    auto line = nextLine(rest);
    if (!line || !takeNumber(*line, "generation", record.generation.id)) {
        return false;
    }
    // The namespace's cookie, then the boot id.
    const auto blank = line->find(' ');
    if (blank == std::string_view::npos || blank + 1 >= line->size()) {
        return false;
    }
    const auto [ptr, ec] = std::from_chars(line->data(), line->data() + blank, record.generation.netnsCookie);
    if (ec != std::errc() || ptr != line->data() + blank) {
        return false;
    }
    record.generation.bootId = std::string(line->substr(blank + 1));
    line = nextLine(rest);
    std::size_t length = 0;
    if (!line || !takeNumber(*line, "fingerprint", record.fingerprint, 16) || !line->empty()) {
        return false;
    }
    line = nextLine(rest);
    if (!line || !takeNumber(*line, "script", length) || !line->empty() || rest.size() != length + kRecordEnd.size() ||
        rest.substr(length) != kRecordEnd) {
        return false;
    }
    record.script = std::string(rest.substr(0, length));
    return true;
}

std::optional<LoadedScript> trustedLoadedScript(const std::vector<TableRule>& rules)
{
    std::string text;
    LoadedScript record;
    if (!readFile(loadedScriptPath(), text) || !parseLoadedScript(text, record) ||
        record.fingerprint != rulesFingerprint(rules)) {
        return std::nullopt;
    }
    nft::RulesetGeneration now;
    std::string ignored;
    if (!nft::readRulesetGeneration(now, ignored) || !(now == record.generation)) {
        return std::nullopt;
    }
    return record;
}

void forgetLoadedScript()
{
    ::unlink(loadedScriptPath().c_str());
}

bool resetKernelCounters(nft::NftKernel& kernel, const std::vector<std::uint64_t>& ids, std::string& error)
{
    std::string text;
    LoadedScript record;
    nft::RulesetGeneration before;
    std::string ignored;
    const bool recorded = readFile(loadedScriptPath(), text) && parseLoadedScript(text, record) &&
                          nft::readRulesetGeneration(before, ignored) && before == record.generation;
    if (!kernel.resetCounters(ids, error)) {
        return false;
    }
    // Zeroing is a reset request on this kernel rather than a commit; where it commits, it is the
    // one commit after the record's.
    if (recorded && nft::readRulesetGeneration(record.generation, ignored) &&
        (record.generation == before ||
         (isNextGeneration(before, record.generation) && storeLoadedScript(record)))) {
        return true;
    }
    forgetLoadedScript();
    return true;
}

void keepLoadedRules(const std::vector<TableRule>& loaded, std::vector<TableRule>& rules)
{
    // The ids the new table already holds (rules kept by an add or delete): no other rule takes them.
    std::vector<std::uint64_t> inUse;
    inUse.reserve(rules.size());
    for (const auto& r : rules) {
        inUse.push_back(r.id);
    }
    std::sort(inUse.begin(), inUse.end());
    // The loaded rules by number, those of one number in their order: a rule's place among the
    // rules of its number is its offset from the first of them.
    std::vector<const TableRule*> byNumber;
    byNumber.reserve(loaded.size());
    for (const auto& r : loaded) {
        byNumber.push_back(&r);
    }
    std::stable_sort(byNumber.begin(), byNumber.end(),
                     [](const TableRule* a, const TableRule* b) { return a->rule.number < b->rule.number; });
    std::uint32_t number = 0;
    std::size_t place = 0;
    std::unordered_map<std::uint32_t, std::size_t> seen; // only for a table out of number order
    const bool ordered = std::is_sorted(rules.begin(), rules.end(), [](const TableRule& a, const TableRule& b) {
        return a.rule.number < b.rule.number;
    });
    for (std::size_t i = 0; i < rules.size(); ++i) {
        TableRule& r = rules[i];
        if (ordered) {
            place = i > 0 && r.rule.number == number ? place + 1 : 0;
            number = r.rule.number;
        } else {
            place = seen[r.rule.number]++;
        }
        const auto first = std::lower_bound(byNumber.begin(), byNumber.end(), r.rule.number,
                                            [](const TableRule* a, std::uint32_t n) { return a->rule.number < n; });
        if (static_cast<std::size_t>(byNumber.end() - first) <= place || (*(first + place))->rule.number != r.rule.number) {
            continue;
        }
        const TableRule& kept = **(first + place);
        if (kept.text != r.text || std::binary_search(inUse.begin(), inUse.end(), kept.id)) {
            continue;
        }
        // Each loaded rule has one place, so no other rule can take it again.
        // The rule and its text are the same; what the kernel and the log know of it carries over.
        r.id = kept.id;
        r.packets = kept.packets;
        r.bytes = kept.bytes;
        r.lastMatch = kept.lastMatch;
        r.logged = kept.logged;
        r.logLimit = kept.logLimit;
    }
}

bool updateKernelTable(nft::NftKernel& kernel, const std::vector<TableRule>& loaded,
                       const std::vector<TableRule>& rules, const nft::TableShape* kernelShape, KernelUpdate& how,
                       std::string& error, const LoadedScript* known, nft::RulesetGeneration* recorded)
{
    if (recorded != nullptr) {
        *recorded = {};
    }
    if (rules.size() == 1) {
        how = KernelUpdate::Removed;
        forgetLoadedScript();
        return kernel.removeTable(error);
    }
    // Both tables are compiled against the same divert leases, so that only rules differ.
    const std::set<int> held = diverts(rules) || diverts(loaded) ? nft::divertPortsInUse() : std::set<int> {};
    const std::string wanted = nft::compileRuleset(kernelRules(rules), held);
    bool uncertain = false;
    if (loaded.size() > 1) {
        // The kernel's table: known for certain from the record, or else compiled from the loaded
        // rules and compared with the kernel's shape.
        const bool scriptKnown = known && !known->script.empty();
        const std::string compiled = scriptKnown ? std::string() : nft::compileRuleset(kernelRules(loaded), held);
        const std::string& before = scriptKnown ? known->script : compiled;
        nft::TableShape read;
        bool tableFound = kernelShape != nullptr && !kernelShape->empty();
        std::string ignored;
        if (!known && kernelShape == nullptr && nft::readTableShape(read, tableFound, ignored)) {
            kernelShape = &read;
        }
        // The difference applies only to the table it was computed from: a kernel table changed
        // by another program, or missing, gets the full load.
        const auto delta = known || (kernelShape != nullptr && tableFound && *kernelShape == nft::shapeOfScript(before))
                               ? nft::tableDelta(before, wanted)
                               : std::nullopt;
        if (delta) {
            how = KernelUpdate::Incremental;
            if (delta->empty()) {
                if (known && recorded != nullptr) {
                    *recorded = known->generation;
                }
                return true;
            }
            if (known) {
                switch (nft::sendDeltaBatch(*delta, wanted, known->generation.id, ignored)) {
                case nft::BatchOutcome::Committed: {
                    LoadedScript record { known->generation, rulesFingerprint(rules), wanted };
                    record.generation.id = nextGenerationId(known->generation.id);
                    if (!storeLoadedScript(record)) {
                        forgetLoadedScript();
                    } else if (recorded != nullptr) {
                        *recorded = record.generation;
                    }
                    return true;
                }
                case nft::BatchOutcome::Uncertain:
                    uncertain = true;
                    break;
                case nft::BatchOutcome::Refused:
                case nft::BatchOutcome::NotSent:
                    break;
                }
            }
            if (!uncertain &&
                runRecorded(kernel, nft::deltaScript(*delta), wanted, rules, known != nullptr, ignored, recorded)) {
                return true;
            }
        }
    }
    how = KernelUpdate::Full;
    std::unordered_map<std::uint64_t, nft::RuleCounter> counts;
    if (loaded.size() > 1) {
        std::unordered_set<std::uint64_t> kept;
        for (const auto& r : rules) {
            kept.insert(r.id);
        }
        std::string ignored;
        // Counts that cannot be read start from zero, as a new table's do.
        if (kernel.readCounters(counts, ignored)) {
            std::erase_if(counts, [&](const auto& entry) { return !kept.contains(entry.first); });
        } else {
            counts.clear();
        }
    }
    return runRecorded(kernel, nft::withCounterValues(wanted, counts), wanted, rules, true, error, recorded);
}

} // namespace kw::ipfwemu
