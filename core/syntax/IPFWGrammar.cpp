/*
 * Turns the words of one ipfw "add" rule into an IPFWRule, checking them the way the ipfw command
 * of the selected release would. The entry points split a line into words in place, reset the rule
 * and hand the words to a RuleParser. The parser walks the words once, in a fixed order: rule
 * number, set, probability, action, logging, protocol, source and destination with their ports,
 * options, then final cross-checks. Every problem goes through one error routine that marks the
 * rule failed and passes the message to a callback; add() turns those messages into syntax
 * notifications and returns 1 or 0. The grammar mode decides whether the newer words (set,
 * src-port, dst-port, limit, joined port lists) are taken and whether a release's refusals apply.
 */
#include "syntax/IPFWGrammar.h"

#include "base/NotificationCenter.h"
#include "base/PlistValue.h"
#include "base/Release.h"

#include <algorithm>
#include <array>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <locale.h>
#include <netinet/in.h>
#include <strings.h>
#include <utility>

namespace kw {

// The line number given to syntax notifications that carry no line of their own; each thread has
// its own copy, so parsers on different threads do not share it.
thread_local int lineno = 0;

namespace {
// Room for the words of a usual rule line, so that splitting one allocates once.
constexpr std::size_t kWordsReserved = 32;
} // namespace

namespace {

// The failure mark of the rule that add() examines on this thread, for report_error.
thread_local bool* t_ruleFailed = nullptr;

using ipfw::matchesKeyword;

// matchesKeyword for a word as the word list holds it, without measuring the word first: the
// grammar tries many keywords on every word.
bool matchesKeyword(const char* word, std::string_view keyword)
{
    // True when the word is a non-empty prefix of the keyword: "acc" matches "accept", while
    // "accepts" and "" do not. The loop stops at the word's terminator, so at most keyword.size()
    // + 1 bytes of the word are read.
    std::size_t i = 0;
    for (; i < keyword.size(); ++i) {
        if (word[i] == '\0') {
            return i > 0;
        }
        if (word[i] != keyword[i]) {
            return false;
        }
    }
    return i > 0 && word[i] == '\0';
}

// Reads numbers as the C locale writes them, whatever locale the application has set.
locale_t cLocale()
{
    // Created once, on first use, and kept for the life of the process; strtod_l with it reads
    // "0.5" even where the application's locale writes a decimal comma.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

std::uint32_t clampToUnsigned(std::int64_t v)
{
    // Negative values become 0 and values above UINT32_MAX become UINT32_MAX, so -5 gives 0 and
    // 5000000000 gives 4294967295.
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, UINT32_MAX));
}

// strtoul with base 0 (0x hexadecimal, leading 0 octal) that must use the whole text.
bool wholeUnsigned(const char* text, unsigned long& value)
{
    char* end = nullptr;
    // errno is cleared first because strtoul only sets it on failure. "0x10" reads 16 and "010"
    // reads 8, while "12ab" is refused because end stops at 'a'.
    errno = 0;
    value = std::strtoul(text, &end, 0);
    if (end == text || *end != '\0') {
        return false;
    }
    // An overflowing value is reported as ULONG_MAX, so the caller's own range check refuses it.
    if (errno == ERANGE) {
        value = ULONG_MAX;
    }
    return true;
}

// One spelling of an action; a rejectCode of -1 means the code is read from the next word.
struct ActionWord {
    const char* keyword;
    IPFWAction action;
    int rejectCode; // for reject and reset
};

// The order decides which action an abbreviation selects.
constexpr ActionWord kActions[] = {
    { "accept", IPFWAction::Accept, 0 },   { "pass", IPFWAction::Accept, 0 },
    { "allow", IPFWAction::Accept, 0 },    { "permit", IPFWAction::Accept, 0 },
    { "count", IPFWAction::Count, 0 },     { "divert", IPFWAction::Divert, 0 },
    { "tee", IPFWAction::Tee, 0 },         { "fwd", IPFWAction::Forward, 0 },
    { "forward", IPFWAction::Forward, 0 }, { "skipto", IPFWAction::SkipTo, 0 },
    { "deny", IPFWAction::Deny, 0 },       { "drop", IPFWAction::Deny, 0 },
    { "reject", IPFWAction::Reject, 1 },   { "reset", IPFWAction::Reject, kIPFWRejectReset },
    { "unreach", IPFWAction::Reject, -1 }, { "check-state", IPFWAction::CheckState, 0 },
};

// The options that parseOptions knows in both grammars, one value per kind of test whatever its
// spelling.
enum class Option {
    Uid,
    In,
    KeepState,
    Bridged,
    Out,
    Xmit,
    Recv,
    Via,
    Fragment,
    IpOptions,
    Established,
    Setup,
    TcpFlags,
    TcpOptions,
    IcmpTypes
};

// One spelling of an option; an entry with a protocol is found only when the rule's protocol
// equals it.
struct OptionWord {
    const char* keyword;
    Option option;
    int protocol; // the only protocol the option is known for, or -1
};

// Searched in order for the first entry the word abbreviates, so "i" means in rather than
// ipoptions. With protocol udp, "established" matches no entry and is reported as an unknown
// argument.
constexpr OptionWord kOptions[] = {
    { "uid", Option::Uid, -1 },
    { "in", Option::In, -1 },
    { "keep-state", Option::KeepState, -1 },
    { "bridged", Option::Bridged, -1 },
    { "out", Option::Out, -1 },
    { "xmit", Option::Xmit, -1 },
    { "recv", Option::Recv, -1 },
    { "via", Option::Via, -1 },
    { "fragment", Option::Fragment, -1 },
    { "ipoptions", Option::IpOptions, -1 },
    { "established", Option::Established, IPPROTO_TCP },
    { "setup", Option::Setup, IPPROTO_TCP },
    { "tcpflags", Option::TcpFlags, IPPROTO_TCP },
    { "tcpflgs", Option::TcpFlags, IPPROTO_TCP },
    { "tcpoptions", Option::TcpOptions, IPPROTO_TCP },
    { "tcpopts", Option::TcpOptions, IPPROTO_TCP },
    { "icmptypes", Option::IcmpTypes, IPPROTO_ICMP },
};

using ipfw::NamedBit;

// Interface names are kept to this many characters.
constexpr std::size_t kInterfaceNameLength = 9;
// lookup_port reads at most this many characters of a port word.
constexpr std::size_t kPortTextLength = 31;

// Examines one rule. Each step returns false when the examination of the rule ends there.
class RuleParser {
public:
    // The parser keeps references to names, rule and onError, so all three must outlive it.
    // m_newer holds for AnyRelease, and for Release only when KWRunningOnTiger is set.
    RuleParser(std::span<const char* const> words, NameServices& names, IPFWRule& rule,
               const std::function<void(const std::string&)>& onError, IPFWGrammarMode mode)
        : m_words(words)
        , m_names(names)
        , m_rule(rule)
        , m_onError(onError)
        , m_mode(mode)
        , m_newer(mode == IPFWGrammarMode::AnyRelease || (mode == IPFWGrammarMode::Release && KWRunningOnTiger))
    {}

    bool run()
    {
        // A rule fails both when a step ends the examination and when a step only reported an
        // error and went on (an unknown reject code, an ICMP type over 127), because error() also
        // sets m_failed. The release check runs only after a complete parse, against the filled
        // rule.
        const bool completed = parse() && releaseAllows();
        return completed && !m_failed;
    }

private:
    // peek() and take() do no bounds check of their own; the callers check remaining() before
    // using them.
    std::size_t remaining() const { return m_words.size() - m_next; }
    const char* peek() const { return m_words[m_next]; }
    const char* take() { return m_words[m_next++]; }
    bool nextMatches(std::string_view keyword) const { return remaining() > 0 && matchesKeyword(peek(), keyword); }

    // Formats into a fixed buffer of kIPFWMessageBufferSize, cutting longer messages, marks the
    // rule failed and, when a callback was given, passes the text on. It does not stop the parse,
    // so a caller that must stop returns false itself.
    void error(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        char message[kIPFWMessageBufferSize];
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, sizeof message, format, args);
        va_end(args);
        m_failed = true;
        if (m_onError) {
            m_onError(std::string(message));
        }
    }

    bool parse();
    // Applies releaseRuleRefusal only in Release mode; the refusal text is reported as an ordinary
    // error.
    bool releaseAllows()
    {
        if (m_mode != IPFWGrammarMode::Release) {
            return true;
        }
        if (const auto refusal = releaseRuleRefusal(m_rule)) {
            error("%s", refusal->c_str());
            return false;
        }
        return true;
    }
    bool parseAction();
    bool parseLogging();
    bool parseProtocol();
    bool parseSet();
    bool parseEndpoint(const char* keyword, IPFWAddress& address, int& portCount, IPFWPortKind& kind);
    std::string_view takePortWord();
    bool portsFitProtocol();
    bool parseOptions();
    bool parseNewerOption(const char* word, bool& handled);
    bool parsePortOption(bool source);
    bool parseLimit();
    bool endTests();

    bool lookup_host(const std::string& text, std::uint32_t& address);
    bool fill_ip(std::string_view word, std::uint32_t& address, std::uint32_t& mask);
    bool fill_reject_code(int& code, const char* word);
    bool add_port(int& sideCount, int port);
    int lookup_port(std::string_view text, bool quiet, bool dashEndsName);
    int fill_port(int& sideCount, std::string_view word);
    void fill_flags(std::uint8_t& set, std::uint8_t& clear, const char* word, std::span<const NamedBit> table,
                    const char* what);
    void fill_tcpflag(const char* word)
    {
        fill_flags(m_rule.tcpFlagsSet, m_rule.tcpFlagsClear, word, ipfw::kTcpFlagNames, "flag");
    }
    void fill_tcpopts(const char* word)
    {
        fill_flags(m_rule.tcpOptionsSet, m_rule.tcpOptionsClear, word, ipfw::kTcpOptionNames, "option");
    }
    void fill_ipopt(const char* word);
    void fill_icmptypes(const char* word);
    enum class IfaceResult { Ok, BadAddress, Missing };
    IfaceResult fill_iface(const char* keyword, IPFWInterface& iface);

    std::span<const char* const> m_words;
    std::size_t m_next = 0;
    NameServices& m_names;
    IPFWRule& m_rule;
    const std::function<void(const std::string&)>& m_onError;
    IPFWGrammarMode m_mode;
    bool m_newer; // the 10.4 command's additions
    // Owns the text of a joined port list. The string_view that takePortWord returns points into
    // it and stays valid until the next joined word.
    std::string m_joinedPortWord;
    // Set by every error(), including those after which parsing goes on.
    bool m_failed = false;
};

bool RuleParser::parse()
{
    // The first word is skipped unchecked, whatever it says. An empty word list goes straight to
    // the action and fails there with "missing action".
    if (remaining() > 0) {
        take(); // the command word
    }
    // Only a word starting with a digit is a rule number. Otherwise the rule keeps number 0 and
    // the word is read as set, prob or action.
    if (remaining() > 0 && peek()[0] >= '0' && peek()[0] <= '9') {
        const char* word = take();
        m_rule.number = clampToUnsigned(leadingInteger(word));
        // 65535 is the kernel's default rule, always there: no rule can be added with it.
        if (m_rule.number >= kIPFWDefaultRuleNumber) {
            error("illegal rule number %s (rules are numbered 1 to 65534)", word);
            return false;
        }
    }
    if (m_newer && !parseSet()) {
        return false;
    }
    // prob needs its value word as well; with only "prob" left, that word falls through and is
    // read as an action. Values must lie in (0, 1]: "0.5" is kept, "0" and "1.5" are refused, and
    // NaN fails the !(p > 0) test.
    if (remaining() >= 2 && matchesKeyword(peek(), "prob")) {
        take();
        const char* word = take();
        const double p = strtod_l(word, nullptr, cLocale());
        if (!(p > 0) || p > 1) {
            error("illegal match prob. %s", word);
            return false;
        }
        m_rule.probability = p;
    }
    if (!parseAction()) {
        return false;
    }
    // check-state takes no protocol, addresses or options: the rule applies both ways, and any
    // words after the action are left unread.
    if (m_rule.action == IPFWAction::CheckState) {
        m_rule.in = m_rule.out = true;
        return true;
    }
    // The steps run left to right and the chain stops at the first false, so the words of a rule
    // must come in this order.
    return parseLogging() && parseProtocol() &&
           parseEndpoint("from", m_rule.source, m_rule.sourcePortCount, m_rule.sourcePortKind) &&
           parseEndpoint("to", m_rule.destination, m_rule.destinationPortCount, m_rule.destinationPortKind) &&
           portsFitProtocol() && parseOptions() && endTests();
}

// "set N" between the rule number and the action. Only the whole word: "s" and "se" keep
// the meanings the older grammar gives them.
bool RuleParser::parseSet()
{
    // With fewer than two words left, "set" is not taken here and reaches parseAction. The number
    // must be plain decimal with nothing after it, not negative and at most IPFWRule::kMaxSet, so
    // "set 3x" and "set -1" are refused.
    if (remaining() < 2 || std::strcmp(peek(), "set") != 0) {
        return true;
    }
    take();
    const char* word = take();
    char* end = nullptr;
    errno = 0;
    const unsigned long set = std::strtoul(word, &end, 10);
    if (end == word || *end != '\0' || errno == ERANGE || word[0] == '-' || set > IPFWRule::kMaxSet) {
        error("illegal set %s", word);
        return false;
    }
    m_rule.set = static_cast<int>(set);
    return true;
}

bool RuleParser::parseAction()
{
    if (remaining() == 0) {
        error("missing action");
        return false;
    }
    const char* word = take();
    const ActionWord* found = nullptr;
    // The first entry that the word abbreviates wins: "p" gives pass rather than permit, "d" gives
    // divert rather than deny, "r" gives reject rather than reset, and "c" gives count rather than
    // check-state.
    for (const auto& a : kActions) {
        if (matchesKeyword(word, a.keyword)) {
            found = &a;
            break;
        }
    }
    if (found == nullptr) {
        error("invalid action ``%s''", word);
        return false;
    }
    m_rule.action = found->action;
    switch (found->action) {
    case IPFWAction::Divert:
    case IPFWAction::Tee: {
        // tee reports its errors as problems with a "tee divert" port.
        const char* which = found->action == IPFWAction::Divert ? "divert" : "tee divert";
        if (remaining() == 0) {
            error("missing %s port", which);
            return false;
        }
        const char* portWord = take();
        // A numeric port is cut to 16 bits. When that gives 0 (a name, "0" or 65536), the word is
        // looked up as a service of protocol "divert".
        auto port = static_cast<std::uint16_t>(std::strtoul(portWord, nullptr, 0));
        if (port == 0) {
            const auto service = m_names.servicePort(portWord, "divert");
            if (!service) {
                error("illegal %s port", which);
                return false;
            }
            port = *service;
        }
        m_rule.divertPort = port;
        return true;
    }
    case IPFWAction::Forward: {
        if (remaining() == 0) {
            error("missing forwarding IP address");
            return false;
        }
        std::string_view addressText = take();
        auto cut = addressText.find(':');
        if (cut == std::string_view::npos) {
            cut = addressText.find(',');
        }
        if (cut != std::string_view::npos) {
            const std::string portText(addressText.substr(cut + 1));
            addressText = addressText.substr(0, cut);
            // Looked up quietly, so only the forwarding message is reported for a bad port.
            const int port = lookup_port(portText, true, false);
            if (port < 0) {
                error("illegal forwarding port ``%s''", portText.c_str());
                return false;
            }
            m_rule.forwardPort = static_cast<std::uint16_t>(port);
        }
        std::uint32_t mask = 0;
        // The address goes through fill_ip, so a mask suffix is applied to it, and the mask itself
        // is not kept. An address of 0, as "any" gives, is refused.
        if (!fill_ip(addressText, m_rule.forwardAddress, mask) || m_rule.forwardAddress == 0) {
            error("illegal forwarding IP address");
            return false;
        }
        return true;
    }
    case IPFWAction::SkipTo:
        if (remaining() == 0) {
            error("missing skipto rule number");
            return false;
        }
        // The leading integer of the word is clamped into 0..UINT32_MAX and stored as given.
        m_rule.skipToRule = clampToUnsigned(leadingInteger(take()));
        return true;
    case IPFWAction::Reject:
        // reject and reset carry their code in the table; only unreach reads one from the next
        // word, by number or by name.
        if (found->rejectCode >= 0) {
            m_rule.rejectCode = found->rejectCode;
            return true;
        }
        if (remaining() == 0) {
            error("missing ICMP unreachable code");
            return false;
        }
        fill_reject_code(m_rule.rejectCode, take());
        return true;
    default:
        return true;
    }
}

bool RuleParser::parseLogging()
{
    // log and logamount are both optional and must come in this order. A logamount without a log
    // before it is an error rather than being read as a protocol.
    if (nextMatches("log")) {
        take();
        m_rule.log = true;
    }
    if (nextMatches("logamount")) {
        if (!m_rule.log) {
            error("``logamount'' not valid without ``log''");
            return false;
        }
        take();
        if (remaining() == 0) {
            error("``logamount'' requires argument");
            return false;
        }
        // A negative leading integer is refused, and a larger value is clamped to UINT32_MAX.
        const std::int64_t amount = leadingInteger(take());
        if (amount < 0) {
            error("``logamount'' argument must be positive");
            return false;
        }
        m_rule.logAmount = clampToUnsigned(amount);
    }
    return true;
}

bool RuleParser::parseProtocol()
{
    if (remaining() == 0) {
        error("missing protocol");
        return false;
    }
    const char* word = take();
    const std::int64_t number = leadingInteger(word);
    // When the leading integer is not a multiple of 256, its low byte is the protocol, so "6" and
    // "262" both give 6. Words whose leading integer is 0 or a multiple of 256 go on to "all"
    // (which abbreviations such as "a" also match) and then to the protocol names.
    if (number % 256 != 0) {
        m_rule.protocol = static_cast<int>(static_cast<std::uint64_t>(number) & 0xff);
    } else if (matchesKeyword(word, "all")) {
        m_rule.protocol = 0;
    } else if (const auto p = m_names.protocolNumber(word); p && *p >= 0 && *p <= 255) {
        m_rule.protocol = *p;
    } else {
        error("invalid protocol ``%s''", word);
        return false;
    }
    // reset is checked here because the protocol is known only after the action.
    if (m_rule.action == IPFWAction::Reject && m_rule.rejectCode == kIPFWRejectReset &&
        m_rule.protocol != IPPROTO_TCP) {
        error("``reset'' is only valid for tcp packets");
        return false;
    }
    return true;
}

bool RuleParser::parseEndpoint(const char* keyword, IPFWAddress& address, int& portCount, IPFWPortKind& kind)
{
    // The keyword (from or to) may be abbreviated and must come next; a "not" before the address
    // sets negated.
    if (!nextMatches(keyword)) {
        error("missing ``%s''", keyword);
        return false;
    }
    take();
    if (nextMatches("not")) {
        take();
        address.negated = true;
    }
    if (remaining() == 0) {
        error("missing arguments");
        return false;
    }
    if (nextMatches("me")) {
        take();
        address.me = true;
    } else {
        // fill_ip reports its own errors, so a failure here returns without another message.
        if (!fill_ip(peek(), address.address, address.mask)) {
            return false;
        }
        take();
    }
    if (remaining() > 0) {
        const char* word = peek();
        // The next word is taken as ports when it starts with a digit, or when its name part up to
        // a comma or dash is a known service; otherwise it is left for the options. "ftp-data" is
        // tested as "ftp".
        if ((word[0] >= '0' && word[0] <= '9') || lookup_port(word, true, true) >= 0) {
            const int k = fill_port(portCount, takePortWord());
            // fill_port answers 1 for a range, 2 for a port/mask pair and 0 for a plain list. Its
            // -1 falls to List, after the error has already been reported.
            kind = k == 1 ? IPFWPortKind::Range : k == 2 ? IPFWPortKind::Mask : IPFWPortKind::List;
        }
    }
    return true;
}

// A port word. The newer command joined a word that ends in a comma with the next one, so a
// list written with blanks after its commas ("25, 110, 143") is one list there.
std::string_view RuleParser::takePortWord()
{
    // Joins only in the newer grammar, and only when the word ends in a comma and another word
    // follows. The loop keeps appending while the joined text still ends in a comma, so "25,"
    // "110," "143" becomes "25,110,143" and the final "143" stops it.
    std::string_view word = take();
    if (!m_newer || word.empty() || word.back() != ',' || remaining() == 0) {
        return word;
    }
    m_joinedPortWord.assign(word);
    while (m_joinedPortWord.back() == ',' && remaining() > 0) {
        m_joinedPortWord += take();
    }
    return m_joinedPortWord;
}

bool RuleParser::portsFitProtocol()
{
    // The newer command takes ports on protocol ip too; they match TCP and UDP packets only.
    const bool fits =
        m_rule.protocol == IPPROTO_TCP || m_rule.protocol == IPPROTO_UDP || (m_newer && m_rule.protocol == 0);
    // Checked once both endpoints are read, and again by endTests in the newer grammar, where
    // src-port and dst-port can add ports later.
    if (!fits && (m_rule.sourcePortCount > 0 || m_rule.destinationPortCount > 0)) {
        error("only TCP and UDP protocols are valid with port specifications");
        return false;
    }
    return true;
}

bool RuleParser::parseOptions()
{
    // These two flags keep via from being mixed with xmit or recv within this rule, in either
    // order.
    bool sawVia = false;
    bool sawXmitOrRecv = false;
    // Each option word is consumed before it is matched, and the option's arguments are taken
    // after it; the loop runs to the end of the words.
    while (remaining() > 0) {
        const char* word = take();
        // The newer words are tried first and only by their exact spelling; any other word goes on
        // to the shared table.
        if (m_newer) {
            bool handled = false;
            if (!parseNewerOption(word, handled)) {
                return false;
            }
            if (handled) {
                continue;
            }
        }
        const OptionWord* found = nullptr;
        for (const auto& o : kOptions) {
            if ((o.protocol < 0 || o.protocol == m_rule.protocol) && matchesKeyword(word, o.keyword)) {
                found = &o;
                break;
            }
        }
        if (found == nullptr) {
            error("unknown argument ``%s''", word);
            return false;
        }
        switch (found->option) {
        case Option::Uid: {
            if (remaining() == 0) {
                error("``uid'' requires argument");
                return false;
            }
            const char* userWord = take();
            unsigned long id = 0;
            std::optional<NameServices::User> user;
            // A word that is wholly a number is a user id (base 0, so "0x1f5" is 501), and that
            // user must exist. Ids above UINT32_MAX leave user empty and are reported as
            // nonexistent. Any other word is a user name.
            if (wholeUnsigned(userWord, id)) {
                if (id <= UINT32_MAX) {
                    user = m_names.userById(static_cast<std::uint32_t>(id));
                }
            } else {
                user = m_names.userByName(userWord);
            }
            if (!user) {
                error("uid \"%s\" is nonexistant", userWord);
                return false;
            }
            m_rule.hasUid = true;
            m_rule.uid = user->uid;
            m_rule.userName = user->name;
            break;
        }
        case Option::In:
            m_rule.in = true;
            break;
        case Option::Out:
            m_rule.out = true;
            break;
        case Option::Bridged:
            m_rule.bridged = true;
            break;
        case Option::Fragment:
            m_rule.fragment = true;
            break;
        case Option::KeepState:
            // keep-state and limit exclude each other; parseLimit checks the other order.
            if (m_rule.hasLimit()) {
                error("only one of keep-state and limit is allowed");
                return false;
            }
            m_rule.keepState = true;
            if (remaining() > 0) {
                // An optional state type follows only when the next word's leading integer is not
                // zero; otherwise that word is left for the next option.
                if (const std::int64_t type = leadingInteger(peek()); type != 0) {
                    take();
                    m_rule.stateType = static_cast<int>(std::clamp<std::int64_t>(type, INT_MIN, INT_MAX));
                }
            }
            break;
        case Option::Xmit:
        case Option::Recv:
        case Option::Via: {
            const bool isVia = found->option == Option::Via;
            // via after xmit or recv, or xmit or recv after via, is refused, while xmit together
            // with recv is allowed.
            if (isVia ? sawXmitOrRecv : sawVia) {
                error("``via'' is incompatible with ``xmit'' and ``recv''");
                return false;
            }
            (isVia ? sawVia : sawXmitOrRecv) = true;
            IPFWInterface& iface = isVia ? m_rule.via : found->option == Option::Xmit ? m_rule.xmit : m_rule.recv;
            // Only a missing argument stops the options here. A bad address has been reported by
            // fill_iface and fails the rule through m_failed.
            if (fill_iface(found->keyword, iface) == IfaceResult::Missing) {
                return false;
            }
            break;
        }
        case Option::IpOptions:
            if (remaining() == 0) {
                error("missing argument for ``ipoptions''");
                return false;
            }
            fill_ipopt(take());
            break;
        case Option::Established:
            m_rule.established = true;
            break;
        case Option::Setup:
            // setup means SYN set and ACK clear, the same bits that "tcpflags syn,!ack" gives.
            m_rule.tcpFlagsSet |= ipfw::kTcpSyn;
            m_rule.tcpFlagsClear |= ipfw::kTcpAck;
            break;
        case Option::TcpFlags:
            if (remaining() == 0) {
                error("missing argument for ``tcpflags''");
                return false;
            }
            fill_tcpflag(take());
            break;
        case Option::TcpOptions:
            if (remaining() == 0) {
                error("missing argument for ``tcpoptions''");
                return false;
            }
            fill_tcpopts(take());
            break;
        case Option::IcmpTypes:
            if (remaining() == 0) {
                error("missing argument for ``icmptypes''");
                return false;
            }
            fill_icmptypes(take());
            break;
        }
    }
    return true;
}

// The options only the newer command knows; handled is false for any other word.
bool RuleParser::parseNewerOption(const char* word, bool& handled)
{
    // handled starts true, so each branch below reports the word as taken, whether its own parse
    // succeeds or not.
    handled = true;
    if (std::strcmp(word, "dst-port") == 0) {
        return parsePortOption(false);
    }
    if (std::strcmp(word, "src-port") == 0) {
        return parsePortOption(true);
    }
    if (std::strcmp(word, "limit") == 0) {
        return parseLimit();
    }
    handled = false;
    return true;
}

// "dst-port 80" and "src-port 1024-65535": the side's ports, as if written after its address.
bool RuleParser::parsePortOption(bool source)
{
    const char* side = source ? "source" : "destination";
    if (remaining() == 0) {
        error("missing %s port", side);
        return false;
    }
    // count refers into the rule, so fill_port below updates the side's count in place. A side
    // that already has ports, from its address or from an earlier option, is refused.
    int& count = source ? m_rule.sourcePortCount : m_rule.destinationPortCount;
    if (count > 0) {
        error("%s ports given twice", side);
        return false;
    }
    // Source ports come first in the shared list: the destination ports move behind them.
    std::vector<std::uint16_t> destination;
    // The destination ports are copied out before their count is reset, because add_port writes
    // the new source ports into the same slots; they are added back after the source ports. With
    // destination 80 already stored, "src-port 1024-65535" leaves ports 1024, 65535, 80.
    if (source) {
        const auto ports = m_rule.destinationPorts();
        destination.assign(ports.begin(), ports.end());
        m_rule.destinationPortCount = 0;
    }
    const int k = fill_port(count, takePortWord());
    (source ? m_rule.sourcePortKind : m_rule.destinationPortKind) = k == 1   ? IPFWPortKind::Range
                                                                    : k == 2 ? IPFWPortKind::Mask
                                                                             : IPFWPortKind::List;
    // Re-adding stops at the first port that no longer fits, after add_port has reported the
    // overflow.
    for (const auto port : destination) {
        if (!add_port(m_rule.destinationPortCount, port)) {
            break;
        }
    }
    return true;
}

// "limit src-addr 2": one or more mask words, then the most flows that may share them.
bool RuleParser::parseLimit()
{
    // A rule takes one limit, and never together with keep-state.
    if (m_rule.keepState || m_rule.hasLimit()) {
        error("only one of keep-state and limit is allowed");
        return false;
    }
    static constexpr std::pair<const char*, std::uint8_t> kMasks[] = {
        { "src-addr", ipfw::kLimitSrcAddr },
        { "src-port", ipfw::kLimitSrcPort },
        { "dst-addr", ipfw::kLimitDstAddr },
        { "dst-port", ipfw::kLimitDstPort },
    };
    std::uint8_t mask = 0;
    // Mask words are matched in full, in any order and any number, until a word that is not one.
    // "limit src-addr dst-port 10" gives kLimitSrcAddr | kLimitDstPort with 10 flows, and a
    // repeated word just sets its bit again.
    while (remaining() > 0) {
        const auto found = std::find_if(std::begin(kMasks), std::end(kMasks),
                                        [this](const auto& m) { return std::strcmp(peek(), m.first) == 0; });
        if (found == std::end(kMasks)) {
            break;
        }
        mask |= found->second;
        take();
    }
    if (mask == 0) {
        error("missing limit mask");
        return false;
    }
    if (remaining() == 0) {
        error("limit needs mask and # of connections");
        return false;
    }
    const char* word = take();
    char* end = nullptr;
    errno = 0;
    const unsigned long count = std::strtoul(word, &end, 10);
    // The count must be plain decimal with nothing after it, from 1 to 65535.
    if (end == word || *end != '\0' || errno == ERANGE || word[0] == '-' || count == 0 || count > 0xffff) {
        error("illegal limit ``%s'' (1 to 65535 connections)", word);
        return false;
    }
    m_rule.limitMask = mask;
    m_rule.limitCount = static_cast<std::uint32_t>(count);
    return true;
}

bool RuleParser::endTests()
{
    // Ports from the src-port and dst-port options are known only now, so the protocol check runs
    // again.
    if (m_newer && !portsFitProtocol()) {
        return false; // ports given as options
    }
    // A rule that names neither in nor out applies to both directions.
    if (!m_rule.in && !m_rule.out) {
        m_rule.in = m_rule.out = true;
    }
    // Without via, xmit may be tested only on outgoing packets, and the default both-ways rule
    // counts as incoming.
    if (!m_rule.via.isSet() && m_rule.in && m_rule.xmit.isSet()) {
        error("can't check xmit interface of incoming packets");
        return false;
    }
    if (m_rule.fragment) {
        if (m_rule.tcpFlagsSet != 0 || m_rule.tcpFlagsClear != 0) {
            error("can't mix 'frag' and tcpflags");
        }
        if (m_rule.sourcePortCount > 0 || m_rule.destinationPortCount > 0) {
            error("can't mix 'frag' and port specifications");
            return false;
        }
    }
    return true;
}

bool RuleParser::lookup_host(const std::string& text, std::uint32_t& address)
{
    // Any lookup failure just yields false; fill_ip reports the unknown host.
    const auto found = m_names.hostAddress(text);
    if (!found) {
        return false;
    }
    address = *found;
    return true;
}

bool RuleParser::fill_ip(std::string_view word, std::uint32_t& address, std::uint32_t& mask)
{
    // Any non-empty abbreviation of "any", such as "a", matches every address with mask 0.
    if (matchesKeyword(word, "any")) {
        address = mask = 0;
        return true;
    }
    char separator = '\0';
    // '/' is looked for first, so a word with both separators is split at the slash.
    auto cut = word.find('/');
    if (cut == std::string_view::npos) {
        cut = word.find(':');
    }
    std::string after;
    if (cut != std::string_view::npos) {
        separator = word[cut];
        after = word.substr(cut + 1);
        word = word.substr(0, cut);
    }
    const std::string host(word);
    if (!lookup_host(host, address)) {
        error("hostname ``%s'' unknown", host.c_str());
        return false;
    }
    // Without a separator, the mask covers the whole address.
    mask = 0xffffffffu;
    if (separator == '/') {
        const std::int64_t width = leadingInteger(after);
        if (width < 0 || width > 32) {
            error("bad width ``%s''", after.c_str());
            return false;
        }
        mask = width == 0 ? 0 : 0xffffffffu << (32 - width);
    } else if (separator == ':') {
        in_addr m {};
        if (inet_aton(after.c_str(), &m) == 0) {
            error("bad netmask ``%s''", after.c_str());
            return false;
        }
        mask = ntohl(m.s_addr);
    }
    address &= mask;
    return true;
}

bool RuleParser::fill_reject_code(int& code, const char* word)
{
    unsigned long value = 0;
    // Numbers are read whole in base 0 and must be below 256. Otherwise the word is compared,
    // without regard to case, with icmpUnreachName(0), (1) and so on, until that returns null.
    if (wholeUnsigned(word, value) && value < 256) {
        code = static_cast<int>(value);
        return true;
    }
    for (int c = 0; c < 256; ++c) {
        const char* name = icmpUnreachName(c);
        if (name == nullptr) {
            break;
        }
        if (strcasecmp(word, name) == 0) {
            code = c;
            return true;
        }
    }
    error("unknown ICMP unreachable code ``%s''", word);
    return false;
}

bool RuleParser::add_port(int& sideCount, int port)
{
    // Both sides share one array, filled in the order ports are added, so the next free slot is
    // the total of both counts; the side's count grows by one for each stored port.
    const int used = m_rule.sourcePortCount + m_rule.destinationPortCount;
    if (used >= IPFWRule::kMaxPorts) {
        error("too many ports (max is %d)", IPFWRule::kMaxPorts);
        return false;
    }
    // A port whose lookup failed keeps its place (the rule is rejected already).
    m_rule.ports[static_cast<std::size_t>(used)] = static_cast<std::uint16_t>(port);
    ++sideCount;
    return true;
}

int RuleParser::lookup_port(std::string_view text, bool quiet, bool dashEndsName)
{
    // Only the first 31 characters count. A backslash takes the next character literally, so
    // "ftp\-data" names ftp-data, and a lone trailing backslash is kept.
    text = text.substr(0, std::min(text.size(), kPortTextLength));
    std::string name;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            if (i + 1 < text.size()) {
                ++i;
            }
            name.push_back(text[i]);
            continue;
        }
        // The name ends at the first unescaped comma, and at a dash only when dashEndsName is set.
        if (c == ',' || (dashEndsName && c == '-')) {
            break;
        }
        name.push_back(c);
    }
    unsigned long value = 0;
    // A whole number in base 0 up to 65535 is a port ("0x50" is 80). Anything else is a service
    // name, looked up under the rule's protocol name, or under an empty protocol when the rule's
    // protocol is 0 or has no name.
    if (wholeUnsigned(name.c_str(), value)) {
        if (value > 0xffff) {
            // In quiet mode a failure returns -1 without an error, so callers can test whether a
            // word is a port.
            if (!quiet) {
                error("port ``%s'' out of range", name.c_str());
            }
            return -1;
        }
        return static_cast<int>(value);
    }
    std::string protocol;
    if (m_rule.protocol != 0) {
        protocol = m_names.protocolName(m_rule.protocol).value_or("");
    }
    if (const auto port = m_names.servicePort(name, protocol)) {
        return *port;
    }
    if (!quiet) {
        error("unknown port ``%s''", name.c_str());
    }
    return -1;
}

int RuleParser::fill_port(int& sideCount, std::string_view word)
{
    // Finds the first unescaped comma, dash or colon; the character that stops the scan decides
    // the form of the whole word.
    std::size_t i = 0;
    for (; i < word.size(); ++i) {
        if (word[i] == '\\' && i + 1 < word.size()) {
            ++i;
        } else if (word[i] == ',' || word[i] == '-' || word[i] == ':') {
            break;
        }
    }
    int kind = 0;
    std::string_view rest = word;
    bool more = true;
    // A dash or colon first means the first two ports are a range or a port and mask. "1024-65535"
    // stores 1024 and 65535 and returns 1, "80:0xfff0" returns 2, "-100" stores 0 and 100, and
    // "80-" stores 80 and 65535. Items after a following comma are added as a list, so "1-3,5"
    // stores 1, 3, 5.
    if (i < word.size() && word[i] != ',') {
        const bool isMask = word[i] == ':';
        const std::string_view low = word.substr(0, i);
        if (low.find(',') != std::string_view::npos) {
            error(isMask ? "port/mask must be first in list" : "port range must be first in list");
            return -1;
        }
        add_port(sideCount, low.empty() ? 0 : lookup_port(low, false, false));
        rest = word.substr(i + 1);
        const auto comma = rest.find(',');
        const std::string_view high = rest.substr(0, comma);
        add_port(sideCount, high.empty() ? 0xffff : lookup_port(high, false, false));
        more = comma != std::string_view::npos;
        rest = more ? rest.substr(comma + 1) : std::string_view();
        kind = isMask ? 2 : 1;
    }
    // The plain list, or the tail after a range or mask: each comma-separated item is looked up
    // and stored in turn.
    while (more) {
        const auto comma = rest.find(',');
        add_port(sideCount, lookup_port(rest.substr(0, comma), false, false));
        more = comma != std::string_view::npos;
        rest = more ? rest.substr(comma + 1) : std::string_view();
    }
    return kind;
}

// Calls item(name, negated) for each comma-separated item of a list word ("syn,!ack"), until
// it answers false.
template <typename F> void forEachListItem(std::string_view rest, F item)
{
    // Empty items between commas are passed on as empty names. A '!' before a name marks it
    // negated and is removed, so "syn,!ack" gives (syn, false) and then (ack, true).
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string_view name = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const bool negated = !name.empty() && name.front() == '!';
        if (negated) {
            name.remove_prefix(1);
        }
        if (!item(name, negated)) {
            return;
        }
    }
}

void RuleParser::fill_flags(std::uint8_t& set, std::uint8_t& clear, const char* word, std::span<const NamedBit> table,
                            const char* what)
{
    forEachListItem(word, [&](std::string_view name, bool negated) {
        // Names may be abbreviated, and the first table entry the name abbreviates is used;
        // negated names go to the clear mask. The first unknown name is reported and ends the
        // list, leaving the bits of earlier names set.
        const auto entry = std::find_if(table.begin(), table.end(),
                                        [name](const NamedBit& b) { return matchesKeyword(name, b.name); });
        if (entry == table.end()) {
            error("invalid tcp %s ``%s''", what, std::string(name).c_str());
            return false;
        }
        (negated ? clear : set) |= entry->bit;
        return true;
    });
}

void RuleParser::fill_ipopt(const char* word)
{
    // No break: a name that abbreviates several entries sets the bit of each one.
    forEachListItem(word, [this](std::string_view name, bool negated) {
        for (const auto& o : ipfw::kIpOptionNames) {
            if (matchesKeyword(name, o.name)) {
                (negated ? m_rule.ipOptionsClear : m_rule.ipOptionsSet) |= o.bit;
            }
        }
        return true;
    });
}

void RuleParser::fill_icmptypes(const char* word)
{
    // Types are read in base 0 and separated by commas. Each type t sets bit t % 32 of word t /
    // 32, so "3,8,40" sets bits 3 and 8 of word 0 and bit 8 of word 1.
    m_rule.hasIcmpTypes = true;
    const char* p = word;
    while (*p != '\0') {
        char* end = nullptr;
        errno = 0;
        unsigned long type = std::strtoul(p, &end, 0);
        if (errno == ERANGE) {
            type = ULONG_MAX;
        }
        // A missing number, or any character other than a comma after one, ends the list with an
        // error. A type above 127 is reported, but the rest of the list is still read.
        if (end == p || (*end != ',' && *end != '\0')) {
            error("invalid ICMP type");
            return;
        }
        if (type > 127) {
            error("ICMP type out of range");
        } else {
            m_rule.icmpTypes[type / 32] |= 1u << (type % 32);
        }
        p = *end == ',' ? end + 1 : end;
    }
}

RuleParser::IfaceResult RuleParser::fill_iface(const char* keyword, IPFWInterface& iface)
{
    if (remaining() == 0) {
        error("missing argument for ``%s''", keyword);
        return IfaceResult::Missing;
    }
    const char* word = take();
    // The interface is reset before anything else, so an earlier value given for the same option
    // is replaced.
    iface = IPFWInterface {};
    if (std::strcmp(word, "any") == 0) {
        iface.kind = IPFWInterface::Kind::Any;
        return IfaceResult::Ok;
    }
    // A word starting with a digit must be a dotted address, stored in host byte order.
    if (word[0] >= '0' && word[0] <= '9') {
        in_addr a {};
        if (inet_aton(word, &a) == 0) {
            error("bad ip address ``%s''", word);
            return IfaceResult::BadAddress;
        }
        iface.kind = IPFWInterface::Kind::Address;
        iface.address = ntohl(a.s_addr);
        return IfaceResult::Ok;
    }
    // Names are cut to 9 characters and then split at the first digit or '*'. "en0" gives name en
    // with unit 0, "ppp*" gives ppp with any unit, and a name with no digit keeps the default
    // unit.
    const std::string_view name = std::string_view(word).substr(0, kInterfaceNameLength);
    const auto unitAt = name.find_first_of("0123456789*");
    iface.kind = IPFWInterface::Kind::Name;
    iface.name = std::string(name.substr(0, unitAt));
    if (unitAt != std::string_view::npos) {
        if (name[unitAt] == '*') {
            iface.anyUnit = true;
        } else {
            iface.unit = static_cast<int>(leadingInteger(name.substr(unitAt)));
        }
    }
    return IfaceResult::Ok;
}

} // namespace

namespace ipfw {

// The shared abbreviation rule: a non-empty word that is a prefix of the keyword, so "tcpfl"
// matches "tcpflags" and "tcpflagsx" does not.
bool matchesKeyword(std::string_view word, std::string_view keyword)
{
    return !word.empty() && word.size() <= keyword.size() && keyword.compare(0, word.size(), word) == 0;
}

namespace {

// The bytes that separate words, as a table: every byte of every line is tested.
constexpr std::array<bool, 256> kWordSeparators = [] {
    std::array<bool, 256> table {};
    // '\0' counts as a separator, so text with zero bytes inside, or a buffer split once already,
    // splits at them.
    for (const unsigned char c : { ' ', '\t', '\f', '\v', '\n', '\r', '\0' }) {
        table[c] = true;
    }
    return table;
}();

bool isSeparator(char c)
{
    return kWordSeparators[static_cast<unsigned char>(c)];
}

} // namespace

std::size_t splitWords(std::string& buffer, std::vector<const char*>& words, std::size_t limit)
{
    // Splits buffer in place: the first separator after each word is overwritten with '\0', and
    // words receives pointers into buffer, so buffer must outlive them and not be resized
    // meanwhile. At most limit words are added, after any words already held, and a word running
    // to the end relies on std::string's own terminator. "add  allow ip" adds three pointers and
    // returns 3.
    std::size_t count = 0;
    const std::size_t size = buffer.size();
    char* data = buffer.data();
    std::size_t i = 0;
    while (count < limit) {
        while (i < size && isSeparator(data[i])) {
            ++i;
        }
        if (i >= size) {
            break;
        }
        words.push_back(data + i);
        ++count;
        while (i < size && !isSeparator(data[i])) {
            ++i;
        }
        if (i < size) {
            data[i++] = '\0';
        }
    }
    return count;
}

} // namespace ipfw

std::optional<std::string> releaseRuleRefusal(const IPFWRule& rule)
{
    // Under KWRunningOnJaguar nothing is refused; otherwise check-state and keep-state are refused
    // with the older command's own messages.
    if (KWRunningOnJaguar) {
        return std::nullopt;
    }
    // 10.1's kernel keeps no dynamic rules and its ipfw knows none of their words.
    if (rule.action == IPFWAction::CheckState) {
        return std::string("invalid action ``check-state''");
    }
    if (rule.keepState) {
        return std::string("unknown argument ``keep-state''");
    }
    return std::nullopt;
}

bool parseIPFWRule(std::span<const char* const> words, NameServices& names, IPFWRule& rule,
                   const std::function<void(const std::string&)>& onError, IPFWGrammarMode mode)
{
    // The rule is reset first, so fields from an earlier parse never carry over, even when this
    // one ends early.
    rule = IPFWRule {};
    RuleParser parser(words, names, rule, onError, mode);
    return parser.run();
}

IPFWParseResult parseIPFWRule(std::span<const char* const> words, NameServices& names, IPFWGrammarMode mode)
{
    IPFWParseResult result;
    // Every error message is collected in order, and accepted is false whenever at least one
    // message was reported.
    result.accepted = parseIPFWRule(
        words, names, result.rule, [&result](const std::string& m) { result.errors.push_back(m); }, mode);
    return result;
}

IPFWParseResult parseIPFWRuleLine(std::string_view line, NameServices& names, IPFWGrammarMode mode)
{
    // Everything from the first '#' on is a comment. The buffer owns the words' text until parsing
    // returns, and a limit of buffer.size() never cuts the word list, since each word takes at
    // least one byte.
    std::string buffer(line.substr(0, line.find('#')));
    std::vector<const char*> words;
    words.reserve(kWordsReserved);
    ipfw::splitWords(buffer, words, buffer.size());
    return parseIPFWRule(words, names, mode);
}

void postIPFWSyntaxError(const std::string& message)
{
    // Uses this thread's lineno as the line number.
    postIPFWSyntaxError(lineno, message);
}

void postIPFWSyntaxError(int line, const std::string& message)
{
    // The message goes to standard error as given, with no newline added, and is also posted as a
    // syntax event carrying the line number and the error event type.
    std::fprintf(stderr, "error: %s", message.c_str());
    Value::Dictionary info;
    info.emplace(IPFWParserLineNumberItem, Value::integer(line));
    info.emplace(IPFWParserEventTypeItem, Value(IPFWParserErrorEvent));
    NotificationCenter::defaultCenter().post(
        Notification { IPFWParserSyntaxEventNotification, Value(message), Value(std::move(info)) });
}

void report_error(const char* format, ...)
{
    char message[kIPFWMessageBufferSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // Marks the rule that add() is examining on this thread, if any, so the message fails that
    // rule as well as being posted.
    if (t_ruleFailed != nullptr) {
        *t_ruleFailed = true;
    }
    postIPFWSyntaxError(message);
}

int add(int ac, const char* const av[], NameServices& names)
{
    // The checker grammar is the default mode for add.
    return add(ac, av, names, IPFWGrammarMode::Checker);
}

int add(int ac, const char* const av[], NameServices& names, IPFWGrammarMode mode)
{
    std::size_t count = 0;
    // Counts words up to ac or up to the first null pointer, whichever comes first; a null av
    // gives no words.
    while (av != nullptr && static_cast<int>(count) < ac && av[count] != nullptr) {
        ++count;
    }
    bool failed = false;
    // Points t_ruleFailed at this call's flag for the length of the parse and restores the
    // previous pointer on every way out, so nested calls each see their own flag.
    struct FailureMark {
        bool* previous;
        explicit FailureMark(bool* mark)
            : previous(t_ruleFailed)
        {
            t_ruleFailed = mark;
        }
        ~FailureMark() { t_ruleFailed = previous; }
        FailureMark(const FailureMark&) = delete;
        FailureMark& operator=(const FailureMark&) = delete;
    } mark(&failed);
    IPFWRule rule;
    const bool accepted = parseIPFWRule(
        std::span<const char* const>(av, count), names, rule,
        [](const std::string& message) { postIPFWSyntaxError(message); }, mode);
    // Returns 1 only when the parser accepted the rule and no report_error call failed it during
    // the parse.
    return accepted && !failed ? 1 : 0;
}

int add(int ac, const char* const av[])
{
    // Uses a default-constructed NameServices for this one rule.
    NameServices names;
    return add(ac, av, names);
}

} // namespace kw
