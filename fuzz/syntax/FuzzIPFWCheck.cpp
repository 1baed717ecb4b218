// Feeds arbitrary bytes to the rule text checker as a rule text, and every line that it
// accepts through the listing text and back: an accepted rule must read back to itself.
#include "syntax/IPFWParser.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// What the run keeps between inputs: the name databases and the lines already read back.
// Host names come from the hosts file only: a fuzzer must not send resolver queries. The
// databases cache every name asked for, and a fuzzer asks for millions of made-up names: a
// fresh set every few thousand inputs keeps the caches small and their look-ups fast, and costs
// one reading of the files. Most of an input's lines are those of an earlier input (a mutation
// changes one place), and a line's reading back depends on the line alone: each line is read
// back once per set.
struct RunState {
    std::unique_ptr<kw::NameServices> names;
    std::unordered_set<std::string> readBack;
};

RunState& runState()
{
    constexpr unsigned kInputsPerSet = 4096;
    static RunState state;
    static unsigned uses = 0;
    if (!state.names || ++uses == kInputsPerSet) {
        uses = 0;
        state.names = std::make_unique<kw::NameServices>();
        state.names->setHostResolver(kw::NameServices::hostsFileResolver("/etc/hosts"));
        state.readBack.clear();
    }
    return state;
}

// Every accepted line must read back to itself. Lines with a diagnostic were refused and are
// passed over: parsing them again would double the work for nothing.
void checkRoundTrip(std::string_view text, RunState& state, const std::vector<kw::IPFWDiagnostic>& diagnostics)
{
    auto refused = diagnostics.begin();
    int lineNumber = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        ++lineNumber;
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        while (refused != diagnostics.end() && refused->line < lineNumber) {
            ++refused;
        }
        if (refused != diagnostics.end() && refused->line == lineNumber) {
            continue;
        }
        line = line.substr(0, line.find('#'));
        if (line.size() > kw::kIPFWMaxLineLength || !state.readBack.emplace(line).second) {
            continue;
        }
        kw::NameServices& names = *state.names;
        const auto first = kw::parseIPFWRuleLine(line, names);
        if (!first.accepted) {
            continue;
        }
        const std::string text1 = kw::ruleText(first.rule);
        const auto second = kw::parseIPFWRuleLine("add " + text1, names);
        if (!second.accepted || kw::ruleText(second.rule) != text1) {
            std::fprintf(stderr, "rule text does not read back: [%s] -> [%s]\n", std::string(line).c_str(),
                         text1.c_str());
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The checker as every caller runs it, without the syntax events and standard error that
    // checkIPFWText adds: they only copy the list this returns.
    RunState& state = runState();
    const kw::IPFWTextCheck check = kw::examineIPFWText(text, *state.names);
    if (check.lineCount < 1 || (check.accepted && !check.diagnostics.empty())) {
        std::abort();
    }
    int previous = 0;
    for (const kw::IPFWDiagnostic& d : check.diagnostics) {
        if (d.line < previous || d.line > check.lineCount || d.message.empty() ||
            d.message.size() >= kw::kIPFWMessageBufferSize) {
            std::abort();
        }
        previous = d.line;
    }
    if (check.tooManyArgumentsLine && *check.tooManyArgumentsLine != check.lineCount) {
        std::abort();
    }
    checkRoundTrip(text, state, check.diagnostics);
    return 0;
}
