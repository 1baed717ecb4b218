#pragma once

#include "NftDiff.h"

#include <cstdint>
#include <string>

namespace kw::nft {

// How a raw batch went.
enum class BatchOutcome {
    Committed,   // the kernel applied the whole batch
    Refused,     // the kernel refused it: nothing changed
    NotSent,     // the batch could not be made (nothing was sent): nothing changed
    Uncertain,   // sent, but the answer could not be read: only a full load makes the table known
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
                            std::string& error);

// The script a throwaway namespace loads to compile the delta's changed rules (those between the
// kept ends of each changed chain): the wanted script's table with only the counters those rules
// name, no set or map elements, the chains they jump or go to empty, and no other chain.
std::string scratchScript(const TableDelta& delta, const std::string& wanted);

} // namespace kw::nft
