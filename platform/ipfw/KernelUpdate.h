#pragma once

#include "IPFWTable.h"
#include "NftDiff.h"

#include <string>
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

// Makes the kernel hold the table `rules` in one transaction. When the kernel holds what
// compiling `loaded` gave (its shape, as read under the rule table's lock at the command's start,
// or read now when not given), only the difference is sent; otherwise, or when that batch fails,
// the whole table, with the kernel's counts of the rules it keeps. The table must have passed
// nft::tableRefusal.
bool updateKernelTable(nft::NftKernel& kernel, const std::vector<TableRule>& loaded,
                       const std::vector<TableRule>& rules, const nft::TableShape* kernelShape, KernelUpdate& how,
                       std::string& error);

} // namespace kw::ipfwemu
