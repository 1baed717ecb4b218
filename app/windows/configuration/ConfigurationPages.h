#pragma once

#include "adapters/Document.h"

#include <QStringList>

#include <cstddef>
#include <vector>

namespace kw::app {

// The configuration window's pages. tabView holds them by index in the order quick, expert,
// IP sharing; a setting names its page by identifier ("CONFIG_MODE": quick 0, IP sharing 1,
// expert 2).
namespace ConfigurationPages {

constexpr int kQuickIndex = 0;
constexpr int kExpertIndex = 1;
constexpr int kSharingIndex = 2;

constexpr int kQuickIdentifier = 0;
constexpr int kSharingIdentifier = 1;
constexpr int kExpertIdentifier = 2;

// The identifier of the page at an index; an index out of range counts as the nearest page.
int identifierAt(int index);
// The index of the page with an identifier; -1 when there is none.
int indexOf(long long identifier);

// Which stored interface each interface page shows: the first interface of the page's name.
// An interface shown on several pages is moved into the last of them and copied into the
// others, so `last` says whether the page may take it.
struct PageSource {
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t interface = kNone;
    bool last = false;
    bool operator==(const PageSource&) const = default;
};
std::vector<PageSource> pageSources(const QStringList& pageNames, const Value::Array& interfaces);

} // namespace ConfigurationPages

} // namespace kw::app
