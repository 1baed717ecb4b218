#pragma once

// Reading nftables' netlink answers (include only where libmnl is built in): walking a message's
// attributes and the attributes nested in one, and the counter a rule expression names.

#include <libmnl/libmnl.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <string_view>

namespace kw::nft {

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
