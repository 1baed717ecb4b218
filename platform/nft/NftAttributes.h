#pragma once

// Reading nftables' netlink answers (include only where libmnl is built in): walking a message's
// attributes and the attributes nested in one, and the counter a rule expression names; and the
// dump requests of our table that ask for them.

#include "NftKernel.h"

// The C library's network definitions first: the kernel's headers then leave them alone.
#include <netinet/in.h>

#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kw::nft {

// A dump request of the given nftables message for our table (its name in tableAttribute) and,
// when one is named, for one of its chains; at the start of a buffer with room for the answers.
inline std::vector<char> tableDumpRequest(std::uint16_t messageType, std::uint16_t tableAttribute,
                                          const std::string& chain = {})
{
    std::vector<char> buffer(65536);
    nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
    request->nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | messageType);
    auto* header = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(nfgenmsg)));
    header->nfgen_family = NFPROTO_INET;
    header->version = NFNETLINK_V0;
    header->res_id = 0;
    mnl_attr_put_strz(request, tableAttribute, kTableName);
    if (!chain.empty()) {
        mnl_attr_put_strz(request, NFTA_RULE_CHAIN, chain.c_str());
    }
    return buffer;
}

// Calls visit for each attribute nested in the given one.
template <typename Visit> void forEachNested(const nlattr* nest, Visit visit)
{
    const auto* end = static_cast<const char*>(mnl_attr_get_payload(nest)) + mnl_attr_get_payload_len(nest);
    for (auto* attr = static_cast<const nlattr*>(mnl_attr_get_payload(nest));
         mnl_attr_ok(attr, static_cast<int>(end - reinterpret_cast<const char*>(attr))); attr = mnl_attr_next(attr)) {
        visit(attr);
    }
}

// Calls visit for each top-level attribute of an nftables message (after its nfgenmsg header).
template <typename Visit> void forEachAttribute(const nlmsghdr* message, Visit visit)
{
    const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(message));
    for (auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(message, sizeof(nfgenmsg)));
         mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr))); attr = mnl_attr_next(attr)) {
        visit(attr);
    }
}

// The counter name a rule expression refers to (an "objref" expression with an immediate name),
// or nullptr for any other expression.
inline const char* counterNameOfExpression(const nlattr* expression)
{
    const nlattr* name = nullptr;
    const nlattr* data = nullptr;
    forEachNested(expression, [&](const nlattr* attr) {
        if (mnl_attr_get_type(attr) == NFTA_EXPR_NAME && mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0) {
            name = attr;
        } else if (mnl_attr_get_type(attr) == NFTA_EXPR_DATA) {
            data = attr;
        }
    });
    if (name == nullptr || data == nullptr || std::string_view(mnl_attr_get_str(name)) != "objref") {
        return nullptr;
    }
    const char* counter = nullptr;
    forEachNested(data, [&](const nlattr* attr) {
        if (mnl_attr_get_type(attr) == NFTA_OBJREF_IMM_NAME && mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0) {
            counter = mnl_attr_get_str(attr);
        }
    });
    return counter;
}

} // namespace kw::nft
