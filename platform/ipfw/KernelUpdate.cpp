#include "KernelUpdate.h"

#include "NftCompiler.h"
#include "NftDiff.h"
#include "NftKernel.h"
#include "NftNat.h"

#include <algorithm>
#include <map>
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

} // namespace

void keepLoadedRules(const std::vector<TableRule>& loaded, std::vector<TableRule>& rules)
{
    std::unordered_set<std::uint64_t> inUse;
    for (const auto& r : rules) {
        inUse.insert(r.id);
    }
    // The loaded rules by number and place among the rules of that number.
    std::map<std::pair<std::uint32_t, std::size_t>, const TableRule*> byPlace;
    std::map<std::uint32_t, std::size_t> seen;
    for (const auto& r : loaded) {
        byPlace.emplace(std::make_pair(r.rule.number, seen[r.rule.number]++), &r);
    }
    seen.clear();
    for (auto& r : rules) {
        const auto place = std::make_pair(r.rule.number, seen[r.rule.number]++);
        const auto found = byPlace.find(place);
        if (found == byPlace.end() || found->second->text != r.text || inUse.contains(found->second->id)) {
            continue;
        }
        inUse.insert(found->second->id);
        // The rule and its text are the same; what the kernel and the log know of it carries over.
        const TableRule& kept = *found->second;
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
                       std::string& error)
{
    if (rules.size() == 1) {
        how = KernelUpdate::Removed;
        return kernel.removeTable(error);
    }
    // Both tables are compiled against the same divert leases, so that only rules differ.
    const std::set<int> held = diverts(rules) || diverts(loaded) ? nft::divertPortsInUse() : std::set<int> {};
    const std::string wanted = nft::compileRuleset(kernelRules(rules), held);
    if (loaded.size() > 1) {
        const std::string before = nft::compileRuleset(kernelRules(loaded), held);
        nft::TableShape read;
        bool tableFound = kernelShape != nullptr && !kernelShape->empty();
        std::string ignored;
        if (kernelShape == nullptr && nft::readTableShape(read, tableFound, ignored)) {
            kernelShape = &read;
        }
        // The difference applies only to the table it was computed from: a kernel table changed
        // by another program, or missing, gets the full load.
        if (kernelShape != nullptr && tableFound && *kernelShape == nft::shapeOfScript(before)) {
            if (const auto script = nft::incrementalScript(before, wanted)) {
                how = KernelUpdate::Incremental;
                if (script->empty() || kernel.run(*script, ignored)) {
                    return true;
                }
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
    return kernel.run(nft::withCounterValues(wanted, counts), error);
}

} // namespace kw::ipfwemu
