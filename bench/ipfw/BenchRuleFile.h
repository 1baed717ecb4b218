#pragma once

// The 16,000-rule benchmark file (32 interfaces x 500 filters, a preamble in front) and a
// hand-written nftables ruleset of the same rules, shared by the packet filter benchmarks.
#include <cstdint>
#include <cstdio>
#include <string>

namespace kw::bench {

inline constexpr int kInterfaces = 32;
inline constexpr int kFiltersPerInterface = 500;

inline std::uint16_t servicePort(int interface, int filter)
{
    return static_cast<std::uint16_t>(1 + (interface * 131 + filter * 7) % 20000);
}

// Per interface: services allowed in with state, a UDP service, a denied and logged range from
// a network, outgoing traffic with state; a preamble in front as the generated files have it.
inline std::string ruleFile()
{
    std::string text = "add 10 allow ip from any to any via lo*\nadd 20 check-state\n"
                       "add 30 allow all from any to any frag\n"
                       "add 40 allow icmp from any to any icmptype 0,3,4,11,12,13,14\n";
    char line[256];
    for (int i = 0; i < kInterfaces; ++i) {
        for (int f = 0; f < kFiltersPerInterface; ++f) {
            const int number = 100 + (i * kFiltersPerInterface + f) * 4;
            const unsigned port = servicePort(i, f);
            switch (f % 5) {
            case 0:
            case 1:
                std::snprintf(line, sizeof line, "add %d allow tcp from any to any %u setup keep-state in via en%d\n",
                              number, port, i);
                break;
            case 2:
                std::snprintf(line, sizeof line, "add %d allow udp from any 1024-65535 to me %u in via en%d\n", number,
                              port, i);
                break;
            case 3:
                std::snprintf(line, sizeof line, "add %d deny log tcp from 10.%d.%d.0/24 to any %u-%u in via en%d\n",
                              number, i, f % 256, port, port + 10, i);
                break;
            default:
                std::snprintf(line, sizeof line, "add %d allow all from me to any keep-state out via en%d\n", number,
                              i);
                break;
            }
            text += line;
        }
    }
    return text;
}

inline std::string nftRuleset()
{
    std::string text = "table inet kwbench {\n  chain input {\n    type filter hook input priority 0; policy drop;\n"
                       "    iifname \"lo\" accept\n    ct state established,related accept\n"
                       "    ip frag-off & 0x1fff != 0 accept\n"
                       "    icmp type { echo-reply, destination-unreachable, source-quench, time-exceeded, "
                       "parameter-problem, timestamp-request, timestamp-reply } accept\n";
    char line[256];
    for (int i = 0; i < kInterfaces; ++i) {
        for (int f = 0; f < kFiltersPerInterface; ++f) {
            const unsigned port = servicePort(i, f);
            switch (f % 5) {
            case 0:
            case 1:
                std::snprintf(line, sizeof line,
                              "    iifname \"en%d\" tcp dport %u tcp flags & (syn | ack) == syn ct state new accept\n",
                              i, port);
                break;
            case 2:
                std::snprintf(line, sizeof line,
                              "    iifname \"en%d\" udp sport 1024-65535 ip daddr 10.0.0.1 udp dport %u accept\n", i,
                              port);
                break;
            case 3:
                std::snprintf(line, sizeof line,
                              "    iifname \"en%d\" ip saddr 10.%d.%d.0/24 tcp dport %u-%u log drop\n", i, i, f % 256,
                              port, port + 10);
                break;
            default:
                std::snprintf(line, sizeof line, "    oifname \"en%d\" ip saddr 10.0.0.1 ct state new accept\n", i);
                break;
            }
            text += line;
        }
    }
    text += "  }\n}\n";
    return text;
}

// Rules in the benchmark file: the filters and the four of the preamble.
inline constexpr int kRuleFileRules = kInterfaces * kFiltersPerInterface + 4;

} // namespace kw::bench
