#pragma once

// A rule file that flushes the table and adds its rules again, applied from what the previous
// such file left: only its lines that differ from that file's are read with the grammar and
// compiled, and the kernel gets only the rule chains, counters and connection marks that differ,
// in one batch. Whatever is not certain leaves the work to the whole path (see runIPFW).

#include "IPFWTable.h"
#include "NftDiff.h"
#include "NftKernel.h"

#include "base/AtomicFile.h"

#include "syntax/NameServices.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::ipfwemu {

// What a rule's compiled form depends on beyond the rule itself, and whether its line must be
// read again whatever its text (a line that names a host, a service or a user).
namespace trait {
inline constexpr std::uint8_t kKeepState = 0x01;
inline constexpr std::uint8_t kCheckState = 0x02;
inline constexpr std::uint8_t kLog = 0x04;
inline constexpr std::uint8_t kWholeTable = 0x08; // skipto and divert: they shape the whole table
inline constexpr std::uint8_t kReadAgain = 0x10;
} // namespace trait

// Where each rule of a table file (see Table::serialize) is, and what it is: what reading the
// file finds, kept for a file not written since.
struct TableFileIndex {
    struct Rule {
        std::uint64_t id = 0;
        std::uint32_t number = 0;
        std::uint32_t offset = 0;     // of its line
        std::uint32_t length = 0;     // of its line, without the line feed
        std::uint32_t textOffset = 0; // of the rule's text, in its line
        bool operator==(const Rule&) const = default;
    };
    std::uint64_t nextId = 0;
    std::uint64_t nextSerial = 0;
    std::vector<Rule> rules; // the default rule last; none when not known
    bool operator==(const TableFileIndex&) const = default;
};

// The index of a table file's text; false when the text is not a table file the quick path
// takes.
bool indexTableFile(std::string_view text, TableFileIndex& index);

// What an activation by a rule file left ("<state folder>/nft.activation"): the generation the
// kernel was at after it, the fingerprint of the table it made (see rulesFingerprint), the stamp
// of what decides how its lines read (see readingStamp), the file itself with where its lines
// start, and for each rule of the table (the default rule left out) the file's line that added
// it, with its traits; and the identity and index of the table file it left, which spare reading
// the table file while it is still that file. The rule file is a view: of the bytes a record was
// read from, or of the rule file it records, which the holder keeps while it uses the record.
struct ActivationRecord {
    struct Rule {
        std::uint32_t line = 0; // counted from 0
        std::uint8_t traits = 0;
        bool operator==(const Rule&) const = default;
    };
    nft::RulesetGeneration generation;
    std::uint64_t fingerprint = 0;
    std::uint64_t stamp = 0;
    std::string_view ruleFile;
    std::vector<std::uint32_t> lineStarts; // of the rule file's lines, as splitLines cuts them
    std::vector<Rule> rules;
    FileIdentity table;        // none (zeros) when not known
    TableFileIndex tableIndex; // none when not known
};

std::string activationRecordPath();

// The record as bytes and back; false for anything that is not a whole, intact record.
std::string serializeActivationRecord(const ActivationRecord& record);
bool parseActivationRecord(std::string_view bytes, ActivationRecord& record);

// Writes the record in one rename (a cache: a record cut short does not read); false when it
// cannot be written.
bool storeActivationRecord(const ActivationRecord& record);
void forgetActivationRecord();

// What, beyond its text, decides how a line reads: the configured release, the name databases
// of the root and of the host, and this program itself.
std::uint64_t readingStamp();

// The record of the activation by `ruleFile` that left the table `rules` (generation, fingerprint
// and stamp left to the caller), when the file has the form the quick path takes: a flush first,
// then only "add N ..." lines with their numbers. Nothing otherwise.
std::optional<ActivationRecord> activationRecordOf(std::string_view ruleFile, const std::vector<TableRule>& rules);

// What a quick activation does.
struct QuickActivation {
    // The rule table file after it (see Table::serialize), as its parts: a head, each rule's line
    // (those of kept rules are views of the previous file's text, which the caller keeps), a tail.
    struct TableLine {
        std::string_view line; // without its line feed, which follows it
        std::uint64_t id = 0;
        std::uint32_t number = 0;
        std::uint32_t textOffset = 0; // of the rule's text in the line
    };
    std::string tableHead;
    std::vector<TableLine> tableLines; // the default rule last
    std::string tableTail;
    std::vector<std::string> newLines; // the lines of rules new to the table, with line feeds

    nft::TableDelta delta;   // what the kernel's table gets
    std::string chainScript; // the changed chains compiled (nft::compileRuleChains)
    // The record after it: its generation is the caller's; its fingerprint and the table file's
    // index come with finishTableFile.
    ActivationRecord record;
    bool tableAsRecorded = false; // the table file was the one the record names, not written since

    std::size_t tableFileSize() const;
    // The table file's bytes in as few parts as its lines allow, or in one.
    std::vector<std::string_view> tableFileParts() const;
    std::string tableFileText() const;
};

// The quick activation of `ruleFile` on the table `stateText` (read from the file of identity
// `stateFile`, zeros when not known) that the activation `previous` made, giving what the whole
// path would give: the same rule ids, counts and table file, and a kernel table equal to a full
// load of the new rules. Nothing, with the reason in `why`, when it cannot be done so (the file has
// another form, a new line does not read, the table would change in a way only a full compile
// decides, the record does not name this table). The caller has checked that the kernel is still
// at the record's generation and the stamp is still the record's. verboseLimit gives the log limit
// of new "log" rules that name none.
std::optional<QuickActivation> planQuickActivation(const ActivationRecord& previous, std::string_view stateText,
                                                   const FileIdentity& stateFile, std::string_view ruleFile,
                                                   NameServices& names,
                                                   const std::function<std::uint64_t()>& verboseLimit,
                                                   std::string& why);

// The record's fingerprint of the activation's table and its index of the table file: work
// that can wait until the kernel has the change.
void finishTableFile(QuickActivation& plan);

} // namespace kw::ipfwemu
