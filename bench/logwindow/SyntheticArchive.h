#pragma once

#include "base/SystemRoot.h"
#include "logarchive/KWLogManager.h"
#include "logarchive/SyntheticLog.h"

#include <ctime>

namespace kw::bench {

// The log window benchmarks' archive: the synthetic log of that many lines in the root's
// /var/log/ipfw.log, archived as on Jan 15 (its Nov and Dec lines fall in the year before).
// False when the archive cannot be made.
inline bool makeArchive(long lines)
{
    generateLog(SystemRoot::path("/var/log/ipfw.log"), lines, "ipfw:");
    KWLogManager manager;
    std::tm jan {};
    jan.tm_year = 127;
    jan.tm_mday = 15;
    jan.tm_hour = 12;
    jan.tm_isdst = -1;
    const std::time_t now = std::mktime(&jan);
    manager.setClock([now] { return now; });
    manager.reloadLogItems();
    if (!manager.openDatabase() || !manager.incorporateLogEntries()) {
        return false;
    }
    manager.closeDatabase();
    return true;
}

} // namespace kw::bench
