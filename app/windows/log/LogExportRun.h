#pragma once

#include <memory>
#include <string>

class QWidget;

namespace kw::app {

class LogExportJob;

// How an export run ended.
struct LogExportOutcome {
    bool completed = false; // false when cancelled or when the log could not be read
    int writeError = 0;     // errno of a failed write (the chosen file is then as it was)
    std::string readError;  // why the log could not be read
};

// Runs the export job on a thread of its own (at a lower priority); meanwhile the window turns
// its event loop under a window-modal progress panel, shown after half a second, whose Cancel
// stops the job.
LogExportOutcome runLogExport(QWidget* window, const std::shared_ptr<LogExportJob>& job);

} // namespace kw::app
