#include "LogCommands.h"

#include "base/Log.h"

namespace kw {

namespace {

class ArchiveCloser {
public:
    explicit ArchiveCloser(KWLogManager& manager)
        : m_manager(manager)
    {}
    ~ArchiveCloser() { m_manager.closeDatabase(); }
    ArchiveCloser(const ArchiveCloser&) = delete;
    ArchiveCloser& operator=(const ArchiveCloser&) = delete;

private:
    KWLogManager& m_manager;
};

} // namespace

bool runShowLogCommand(KWLogManager& manager)
{
    ArchiveCloser closer(manager);
    if (!manager.openDatabase()) {
        return false;
    }
    // The log is read and added as it is parsed, so a log of any size takes the same memory. What
    // could be read is archived; a log that could not be read still fails the command.
    return manager.incorporateLogFile();
}

bool runDeleteLogCommand(const Value& ids, KWLogManager& manager)
{
    std::string problem;
    const auto list = KWLogManager::logIdsFromValue(ids, &problem);
    if (!list) {
        logf("Ignored the request to delete log rows: %s", problem.c_str());
        return false;
    }
    ArchiveCloser closer(manager);
    if (!manager.openDatabase()) {
        return false;
    }
    return manager.deleteItemsWithIds(*list);
}

} // namespace kw
