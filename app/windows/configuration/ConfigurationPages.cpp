/*
 * Maps tab indexes to page identifiers and back, and works out which stored interface each
 * interface page shows, and whether that page is the last one showing it.
 */
#include "windows/configuration/ConfigurationPages.h"

#include "adapters/Document.h"

#include <algorithm>
#include <iterator>

namespace kw::app::ConfigurationPages {

namespace {

// The page identifiers of tabView by index.
constexpr int kIdentifiers[] = { kQuickIdentifier, kExpertIdentifier, kSharingIdentifier };

} // namespace

int identifierAt(int index)
{
    // Clamped to the table: -1 gives the quick identifier 0, and 5 gives the sharing identifier 1.
    return kIdentifiers[std::clamp(index, 0, static_cast<int>(std::size(kIdentifiers)) - 1)];
}

int indexOf(long long identifier)
{
    for (int index = 0; index < static_cast<int>(std::size(kIdentifiers)); ++index) {
        if (kIdentifiers[index] == identifier) {
            return index;
        }
    }
    return -1;
}

std::vector<PageSource> pageSources(const QStringList& pageNames, const Value::Array& interfaces)
{
    std::vector<PageSource> sources(static_cast<std::size_t>(pageNames.size()));
    // For each interface, the last page that took it; pages are scanned in order, so a later page
    // overwrites an earlier one.
    std::vector<std::size_t> lastPageOf(interfaces.size(), PageSource::kNone);
    for (std::size_t page = 0; page < sources.size(); ++page) {
        const QString& name = pageNames[static_cast<qsizetype>(page)];
        for (std::size_t i = 0; i < interfaces.size(); ++i) {
            if (QString::fromStdString(stringValueOf(interfaces[i].get(keys::kInterfaceName))) == name) {
                sources[page].interface = i;
                lastPageOf[i] = page;
                // Only the first interface with the page's name is used.
                break;
            }
        }
    }
    for (std::size_t page = 0; page < sources.size(); ++page) {
        if (sources[page].interface != PageSource::kNone) {
            // Two pages named en0, with en0 at interface 3, both get interface 3; only the second
            // has last set to true.
            sources[page].last = lastPageOf[sources[page].interface] == page;
        }
    }
    return sources;
}

} // namespace kw::app::ConfigurationPages
