#pragma once

#include "IPFWTable.h"
#include "NftDiff.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::nft {
class NftKernel;
}

namespace kw::ipfwemu {

// How a change of the rule table reached the kernel.
enum class KernelUpdate {
    Incremental, // only what differs, in one batch; untouched rules keep counting
    Full,        // the whole table replaced in one batch, kept rules starting from their counts
    Removed,     // the default rule alone: our table deleted, the host open
};

// A rule of the new table that equals a rule of the table loaded in the kernel (same number,
// same text, same place among the rules of that number) is that loaded rule: it takes its id,
// counters, log count and last-match time, so the kernel keeps counting on it. Rules already
// in the loaded table (kept by an add or delete) and loaded rules already taken are passed over.
void keepLoadedRules(const std::vector<TableRule>& loaded, std::vector<TableRule>& rules);

// What the root last loaded into the kernel ("<state folder>/nft.loaded"): the compiled script,
// the fingerprint of the rules it was compiled from, and the ruleset generation the commit that
// loaded it made. While the kernel's generation is still that one, nothing has changed the kernel
// since, so the kernel holds exactly that script: a change needs neither read the kernel's table
// back nor compile the loaded rules again. An empty script stands for the loaded rules compiled:
// a quick activation (whose tables never divert, so the script depends on the rules alone)
// leaves it so rather than writing the whole script out.
struct LoadedScript {
    nft::RulesetGeneration generation;
    std::uint64_t fingerprint = 0;
    std::string script;
};

// The path of the record.
std::string loadedScriptPath();

// The fingerprint of a table's rules as the kernel backend compiles them: ids, numbers, texts.
std::uint64_t rulesFingerprint(const std::vector<TableRule>& rules);

// The same fingerprint made rule by rule, in table order, from what a rule's state line holds.
class RulesFingerprint {
public:
    void add(std::uint64_t id, std::uint32_t number, std::string_view text);
    std::uint64_t value() const { return m_hash; }

private:
    void mix(std::uint64_t value);

    std::uint64_t m_hash = 14695981039346656037ull;
};

// The record as text and back; false for anything that is not a whole record.
std::string serializeLoadedScript(const LoadedScript& record);
bool parseLoadedScript(const std::string& text, LoadedScript& record);

// The record of what the kernel of the process's namespace holds for these rules (the table as
// the state file has it), when the record names them and the kernel is still at the record's
// generation; nothing otherwise, and then the kernel's table must be read.
std::optional<LoadedScript> trustedLoadedScript(const std::vector<TableRule>& rules);

// Removes the record (our table is gone, or what it holds is no longer known).
void forgetLoadedScript();

// Zeroes the kernel's counters of the given rule ids (all when none are given); the rules stay as
// they are, so a record that named the kernel's table before names it after.
bool resetKernelCounters(nft::NftKernel& kernel, const std::vector<std::uint64_t>& ids, std::string& error);

// Makes the kernel hold the table `rules` in one transaction. When the kernel holds what
// compiling `loaded` gave, only the difference is sent; otherwise, or when that batch fails, the
// whole table, with the kernel's counts of the rules it keeps. What the kernel holds is known
// from `known` (trustedLoadedScript, taken under the rule table's lock at the command's start),
// else from its shape (read under that lock, or now when not given). A difference from a known
// table goes as one raw batch made for the record's generation (nft::sendDeltaBatch), else, or
// when that cannot be, as an nft script. The table must have passed nft::tableRefusal. A commit
// that is the only change since the one before it records the loaded script (see LoadedScript);
// `recorded`, when given, then takes the generation of that record (its id is 0 when none was
// left: what the kernel holds is not known for certain).
bool updateKernelTable(nft::NftKernel& kernel, const std::vector<TableRule>& loaded,
                       const std::vector<TableRule>& rules, const nft::TableShape* kernelShape, KernelUpdate& how,
                       std::string& error, const LoadedScript* known = nullptr,
                       nft::RulesetGeneration* recorded = nullptr);

// Writes the record in one rename; false when it cannot be written.
// With `replaced`, the file it replaces is left under that name for the caller to remove when
// that costs nobody a wait (see StagedFile::place); a record of a whole load is large.
bool storeLoadedScript(const LoadedScript& record, std::string* replaced = nullptr);

// The generation one commit makes from another (the kernel passes over 0).
std::uint32_t nextGenerationId(std::uint32_t id);

// Whether `after` is the generation that exactly one commit makes from `before`, in the same
// namespace of the same boot: then that commit was ours and nobody else's.
bool isNextGeneration(const nft::RulesetGeneration& before, const nft::RulesetGeneration& after);

} // namespace kw::ipfwemu
