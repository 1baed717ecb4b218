/*
 * Walks the listing line by line and prefixes each kept line with "add"; a line starting with '#'
 * ends the loop, so nothing after it is read.
 */
#include "windows/configuration/ListingImport.h"

#include <QStringList>

namespace kw::app {

QString expertTextFromListing(const QString& listing)
{
    QString text;
    for (const QString& line : listing.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1Char('#'))) {
            break;
        }
        if (line.size() <= 3) {
            continue;
        }
        text += QStringLiteral("add ") + line + QLatin1Char('\n');
    }
    return text;
}

} // namespace kw::app
