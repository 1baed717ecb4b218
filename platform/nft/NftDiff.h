#pragma once

#include "NftKernel.h"
#include "syntax/IPFWRule.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kw::nft {

// The rules of each chain of our table as the kernel holds them, in order: for each rule the
// id of the rule counter it counts on by name ("r<id>"), or 0 when it names none.
using TableShape = std::map<std::string, std::vector<std::uint64_t>>;

// The shape a compiled script (compileRuleset) gives the table once loaded.
TableShape shapeOfScript(const std::string& script);

// Reads the shape of our table from the kernel of the process's namespace; tableFound tells
// whether the table exists. False with the reason when the kernel cannot be read.
bool readTableShape(TableShape& shape, bool& tableFound, std::string& error);

// What turns a kernel table loaded from one compiled script into the table a full load of another
// makes (see incrementalScript), piece by piece.
struct TableDelta {
    struct Chain {
        std::string name;
        std::vector<std::string> lines; // the rules, as the compiled script writes them
        // How many rules at the start and at the end of the chain the kernel already holds as
        // they are (the same rules in the same places): a raw batch replaces only those between.
        std::size_t keptFront = 0;
        std::size_t keptBack = 0;
    };
    std::vector<std::uint64_t> addedCounters;
    std::vector<std::string> addedMarks;        // elements of the connection-mark set ("0x80000007")
    std::vector<std::string> addedMarkCounters; // elements of its map ("0x80000007 : \"r7\"")
    std::vector<Chain> changedChains;           // their rules replaced, in this order
    std::vector<std::string> goneChains;        // emptied, then deleted
    std::vector<std::string> removedMarkKeys;   // keys of the map's elements that go
    std::vector<std::string> removedMarks;
    std::vector<std::uint64_t> removedCounters;

    bool empty() const
    {
        return addedCounters.empty() && addedMarks.empty() && addedMarkCounters.empty() && changedChains.empty() &&
               goneChains.empty() && removedMarkKeys.empty() && removedMarks.empty() && removedCounters.empty();
    }
};

// The difference between two compiled scripts, or nothing when only a full load can make the
// wanted table (the conditions of incrementalScript).
std::optional<TableDelta> tableDelta(const std::string& loaded, const std::string& wanted);

// The delta as an nft script: one batch when run.
std::string deltaScript(const TableDelta& delta);

// The nft script that turns a kernel table loaded from the compiled script `loaded` into the
// table a full load of the compiled script `wanted` makes, changing only what differs, in one
// batch: the counters of added rules are made and those of removed rules deleted, the
// connection-mark set and map gain and lose their elements, and each rule chain whose rules
// differ is emptied and filled again; the other chains, counters and elements are not touched,
// so their counts go on. Nothing when only a full load can make that table: the declarations
// or hook chains differ, a chain is new (the kernel lists chains in the order they were made),
// a new counter's id is not above every loaded one (likewise for counters), or the change
// would rewrite more than a quarter of the rules.
std::optional<std::string> incrementalScript(const std::string& loaded, const std::string& wanted);

// The rule counter a line of a chain (as a compiled script writes it) counts on by name, or 0.
std::uint64_t counterOfLine(std::string_view line);

// Whether the rule becomes at least one kernel rule of our table: a check-state rule, or a rule
// that can match in neither pass, has only its counter there.
bool hasKernelRules(const IPFWRule& rule);

// The compiled script with the given rule counters starting at the given counts instead of
// zero: a full load that keeps the counts of the rules it keeps.
std::string withCounterValues(const std::string& script, const std::unordered_map<std::uint64_t, RuleCounter>& counts);

} // namespace kw::nft
