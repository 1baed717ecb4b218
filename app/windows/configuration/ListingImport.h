#pragma once

#include <QString>

namespace kw::app {

// The expert rule text of a kernel rule listing ("ipfw list"): every listed rule becomes an
// "add" line. The listing ends at its first line that begins with "#"; lines of three
// characters or fewer hold no rule and are skipped.
QString expertTextFromListing(const QString& listing);

} // namespace kw::app
