// Times the log window on the log benchmark's archive: a generated 1,000,000-line ipfw.log
// in a temporary system root, archived by the log manager as "showlog" does. Prints the time
// until the archive tab shows its first rows, scrolling (page by page and jumps), a search by
// rule number, sorting by indexed and unindexed columns, the traffic tab (from request to
// result, computed off the GUI thread, with the longest the GUI thread went without turning its
// event loop meanwhile), the three exports of every row, and the window's memory. Beside each
// timed step stands the processor time the process spent on it (every thread): on a machine
// that others load, the time from start to end says more about them than about the window.
//
// Usage: bench-logwindow [lines]   (default 1000000)
// With KW_BENCH_SLOW_EVENTS=ms in the environment, every event the GUI thread took at least that
// long to handle is printed (its type, its receiver, how deep in nested event loops), and in the
// traffic steps every stretch the heartbeat saw of at least that long: what held the window.
#include "BenchProcess.h"
#include "adapters/Gateway.h"
#include "adapters/NotificationBridge.h"
#include "base/Release.h"
#include "base/SystemRoot.h"
#include "logarchive/KWLogManager.h"
#include "SyntheticArchive.h"
#include "windows/log/ExportSaveDialog.h"
#include "windows/log/LogController.h"
#include "windows/log/LogExport.h"
#include "windows/log/LogTableModel.h"
#include "windows/log/TrafficLoader.h"
#include "windows/log/TrafficView.h"

#include <KWSecurity/AuthPanelController.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

double elapsed(const QElapsedTimer& t)
{
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

// Processor time the process has used so far, in ms (user and system, every thread).
double cpuMilliseconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Memory of the process in MiB: resident, of it anonymous (the process's own) and file-backed
// (mapped files: the archive's pages, shared with the system's file cache), and the peak.
struct Memory {
    long rss = 0;
    long anonymous = 0;
    long file = 0;
    long peak = 0;
};

Memory memoryMiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    Memory m;
    const std::pair<const char*, long*> fields[] = {
        { "VmRSS:", &m.rss }, { "RssAnon:", &m.anonymous }, { "RssFile:", &m.file }, { "VmHWM:", &m.peak }
    };
    while (std::getline(status, line)) {
        for (const auto& [name, value] : fields) {
            if (line.rfind(name, 0) == 0) {
                *value = std::atol(line.c_str() + std::strlen(name)) / 1024;
            }
        }
    }
    return m;
}

void printMemory(const char* what, const Memory& m)
{
    std::printf("%-52s %6ld MiB resident: %ld MiB own (anonymous), %ld MiB mapped files; peak %ld MiB\n", what, m.rss,
                m.anonymous, m.file, m.peak);
}

// The longest stretch the GUI thread goes without turning its event loop while it is watched: a
// 5 ms timer notes the gaps between its ticks, and the stretch up to the end of the watch.
class GuiWatch {
public:
    GuiWatch()
    {
        m_ticker.setInterval(5);
        QObject::connect(&m_ticker, &QTimer::timeout, [this] { tick(); });
        m_tick.start();
        m_ticker.start();
    }
    // The longest stretch, in ms, the end of the watched work included.
    double stop()
    {
        QApplication::processEvents();
        tick();
        m_ticker.stop();
        return m_longest;
    }

private:
    void tick()
    {
        m_longest = std::max(m_longest, elapsed(m_tick));
        m_tick.restart();
    }
    QTimer m_ticker;
    QElapsedTimer m_tick;
    double m_longest = 0;
};

// The application, timing the events of the GUI thread when asked to (KW_BENCH_SLOW_EVENTS).
class TimedApplication : public QApplication {
public:
    TimedApplication(int& argc, char** argv)
        : QApplication(argc, argv)
    {
        if (const char* threshold = std::getenv("KW_BENCH_SLOW_EVENTS")) {
            m_threshold = std::atof(threshold);
        }
    }
    double threshold() const { return m_threshold; }

    bool notify(QObject* receiver, QEvent* event) override
    {
        if (m_threshold <= 0 || QThread::currentThread() != thread()) {
            return QApplication::notify(receiver, event);
        }
        // Read before the delivery: the receiver may be gone after it (a deferred delete).
        const int type = event->type();
        const char* className = receiver->metaObject()->className();
        const QString name = receiver->objectName();
        QElapsedTimer t;
        t.start();
        ++m_depth;
        const bool result = QApplication::notify(receiver, event);
        --m_depth;
        const double ms = elapsed(t);
        if (ms >= m_threshold) {
            std::printf("    event %d to %s \"%s\" took %.1f ms (nesting %d)\n", type, className, qPrintable(name),
                        ms, m_depth);
        }
        return result;
    }

private:
    double m_threshold = 0;
    int m_depth = 0;
};

// Lets the view lay out and paint what it shows now.
void paint(QTableView* table)
{
    QApplication::processEvents();
    table->viewport()->grab();
}

} // namespace

int main(int argc, char** argv)
{
    const long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    namespace fs = std::filesystem;
    std::string rootPattern = (fs::temp_directory_path() / "kwbench-logwindow-XXXXXX").string();
    if (mkdtemp(rootPattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string root = rootPattern;
    setenv(kw::SystemRoot::kEnvironmentVariable, root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    fs::create_directories(root + "/run");
    fs::permissions(root + "/run", fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
    kw::setReleaseFlags(824.0);
    fs::create_directories(root + "/var/log");

    {
        QElapsedTimer t;
        t.start();
        if (!kw::bench::makeArchive(lines)) {
            std::fprintf(stderr, "could not make the archive\n");
            return 1;
        }
        std::printf("archive of %ld rows made in %.1f s (%.0f MiB)\n", lines, elapsed(t) / 1000,
                    static_cast<double>(fs::file_size(kw::KWLogManager::logDBPath())) / 1048576.0);
    }

    TimedApplication app(argc, argv);
    kw::AuthPanelController controller;
    kw::IPFWManager gateway(controller);
    kw::KWLogManager manager;
    printMemory("memory before the window", memoryMiB());

    QElapsedTimer t;
    t.start();
    kw::app::LogController window(gateway, kw::app::NotificationBridge::sharedInstance(), manager);
    window.show();
    auto* tabs = window.findChild<QTabWidget*>(QStringLiteral("tabView"));
    tabs->setCurrentIndex(kw::app::LogController::kArchiveTab);
    auto* table = window.findChild<QTableView*>(QStringLiteral("archiveTable"));
    paint(table);
    std::printf("%-52s %9.1f ms  (%d rows)\n", "window opened, archive tab shown", elapsed(t),
                window.archiveModel().rowCount());

    // Scrolling: page by page from the top, then jumps to random places.
    auto* bar = table->verticalScrollBar();
    std::vector<double> steps;
    for (int i = 0; i < 300; ++i) {
        t.restart();
        bar->setValue(bar->value() + bar->pageStep());
        paint(table);
        steps.push_back(elapsed(t));
    }
    std::sort(steps.begin(), steps.end());
    std::printf("%-52s median %6.2f ms, worst %6.2f ms\n", "scroll one page (300 pages)", steps[steps.size() / 2],
                steps.back());
    steps.clear();
    std::mt19937 random(7);
    for (int i = 0; i < 100; ++i) {
        t.restart();
        bar->setValue(static_cast<int>(random() % static_cast<unsigned>(bar->maximum() + 1)));
        paint(table);
        steps.push_back(elapsed(t));
    }
    std::sort(steps.begin(), steps.end());
    std::printf("%-52s median %6.2f ms, worst %6.2f ms\n", "jump to a random place (100 jumps)",
                steps[steps.size() / 2], steps.back());
    bar->setValue(0);

    // Every goal of the window after it opened: searches and the traffic for them within 500 ms,
    // exports within 1.5 s, and the GUI thread never held longer than 50 ms by any of the work.
    double guiBlocked = 0;
    const auto watched = [&guiBlocked](auto&& work) {
        GuiWatch watch;
        work();
        guiBlocked = std::max(guiBlocked, watch.stop());
    };

    // A search by rule number, as the monitor's double click makes it, and one for a part of
    // the source address, to the first rows shown.
    struct Search {
        int column;
        int operation;
        const char* text;
        const char* what;
    };
    for (const Search& search : { Search { 6, 0, "100", "search rule_no = 100" },
                                  Search { 6, 0, "12300", "search rule_no = 12300" },
                                  Search { 1, 5, ".1", "search src_host contains .1" } }) {
        window.columnMenu()->setCurrentIndex(window.columnMenu()->findData(search.column));
        window.operationMenu()->setCurrentIndex(window.operationMenu()->findData(search.operation));
        window.queryField()->setText(QString::fromLatin1(search.text));
        double ms = 0;
        const double cpu = cpuMilliseconds();
        watched([&] {
            t.restart();
            window.searchLog();
            paint(table);
            ms = elapsed(t);
        });
        std::printf("%-52s %9.1f ms  (%d rows; cpu %.0f ms)\n", search.what, ms, window.archiveModel().rowCount(),
                    cpuMilliseconds() - cpu);
        kw::bench::reportAtMost(std::string("log window ") + search.what + ", 1,000,000 rows", ms, 500, "ms");
    }
    window.queryField()->clear();
    double cleared = 0;
    watched([&] {
        t.restart();
        window.searchLog();
        paint(table);
        cleared = elapsed(t);
    });
    std::printf("%-52s %9.1f ms  (%d rows)\n", "search cleared (every row again)", cleared,
                window.archiveModel().rowCount());

    // Sorting by a column: indexed (time, rule, source) and unindexed ones; a second click
    // reverses.
    auto* header = table->horizontalHeader();
    using M = kw::app::LogTableModel;
    for (const int column : { M::RuleNo, M::RuleNo, M::Timestamp, M::SrcHost, M::Proto, M::DstPort, M::Interface }) {
        double ms = 0;
        watched([&] {
            t.restart();
            emit header->sectionClicked(column);
            paint(table);
            ms = elapsed(t);
        });
        std::printf("%-52s %9.1f ms\n",
                    (std::string("sort by ") + M::columnIdentifier(column) +
                     (window.archiveModel().sortOrder() == Qt::AscendingOrder ? " (ascending)" : " (descending)"))
                        .c_str(),
                    ms);
    }
    printMemory("memory after opening, scrolling, searching, sorting", memoryMiB());

    // The traffic tab on the archive: from the request to the charts shown. A 5 ms timer on the
    // GUI thread measures the longest stretch it could not run meanwhile. The machine's load
    // is printed with it: the counting wants both cores.
    {
        double load = 0;
        if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
            if (std::fscanf(file, "%lf", &load) != 1) {
                load = 0;
            }
            std::fclose(file);
        }
        std::printf("traffic tab (load average %.2f on %u cores):\n", load, std::thread::hardware_concurrency());
        window.archiveModel().sort(-1);
        double computed = 0;
        QObject::connect(&window.trafficLoader(), &kw::app::TrafficLoader::loaded,
                         [&](const kw::app::TrafficResult& result) { computed = result.milliseconds; });
        kw::app::TrafficView* view = window.trafficView();
        const auto traffic = [&](const char* what, auto&& request) {
            QElapsedTimer tick;
            double longest = 0;
            QTimer ticker;
            ticker.setInterval(5);
            QObject::connect(&ticker, &QTimer::timeout, [&] {
                const double stretch = elapsed(tick);
                if (app.threshold() > 0 && stretch >= app.threshold()) {
                    std::printf("    the GUI thread was held %.1f ms\n", stretch);
                }
                longest = std::max(longest, stretch);
                tick.restart();
            });
            bool shown = false;
            const auto connection =
                QObject::connect(&window, &kw::app::LogController::trafficShown, [&] { shown = true; });
            const double cpu = cpuMilliseconds();
            t.restart();
            tick.start();
            ticker.start();
            request();
            while (!shown) {
                QApplication::processEvents(QEventLoop::WaitForMoreEvents);
            }
            const double total = elapsed(t);
            ticker.stop();
            QObject::disconnect(connection);
            std::printf("%-52s %9.1f ms  (computing %.1f ms; GUI thread free but for %.1f ms; cpu %.0f ms)\n", what,
                        total, computed, longest, cpuMilliseconds() - cpu);
            guiBlocked = std::max(guiBlocked, longest);
            kw::bench::reportAtMost(std::string("log window ") + what, total, 500, "ms");
        };
        window.queryField()->clear();
        window.searchLog();
        traffic("traffic tab, every row (automatic: per day)",
                [&] { tabs->setCurrentIndex(kw::app::LogController::kTrafficTab); });
        view->periodMenu()->setCurrentIndex(view->periodMenu()->findData(static_cast<int>(kw::app::TrafficPeriod::Hour)));
        traffic("traffic tab, every row per hour",
                [&] { emit view->periodMenu()->activated(view->periodMenu()->currentIndex()); });
        window.columnMenu()->setCurrentIndex(window.columnMenu()->findData(6));
        window.operationMenu()->setCurrentIndex(window.operationMenu()->findData(0));
        window.queryField()->setText(QStringLiteral("100"));
        traffic("traffic tab, search rule_no = 100 (per hour)", [&] { window.searchLog(); });
        window.columnMenu()->setCurrentIndex(window.columnMenu()->findData(1));
        window.operationMenu()->setCurrentIndex(window.operationMenu()->findData(5));
        window.queryField()->setText(QStringLiteral(".1"));
        traffic("traffic tab, search src_host contains .1 (per hour)", [&] { window.searchLog(); });
        window.queryField()->clear();
        window.searchLog();
        window.waitUntilIdle(60000);
        tabs->setCurrentIndex(kw::app::LogController::kArchiveTab);
    }

    // Export of every row in each format, in the archive's order; first the reading alone. Then
    // one export sorted by time and one by an unindexed column.
    const auto exportAll = [&](int tag, const char* what) {
        const QString out = QString::fromStdString(root + "/export-" + std::to_string(tag) + ".txt");
        kw::app::ExportSaveDialog::setNextAnswer(kw::app::ExportSaveDialog::Answer { out, tag });
        double ms = 0;
        const double cpu = cpuMilliseconds();
        watched([&] {
            t.restart();
            window.exportToTextFile();
            ms = elapsed(t);
        });
        std::printf("%-52s %9.1f ms  (%.0f MiB; cpu %.0f ms)\n", what, ms,
                    static_cast<double>(QFileInfo(out).size()) / 1048576.0, cpuMilliseconds() - cpu);
        kw::bench::reportAtMost(std::string("log window ") + what + ", 1,000,000 rows", ms, 1500, "ms");
    };
    window.archiveModel().sort(-1);
    {
        t.restart();
        long bytes = 0;
        window.archiveModel().forEachRecord([&](const kw::app::LogRecordView& row) {
            bytes += static_cast<long>(row.values[1].size());
            return true;
        });
        std::printf("%-52s %9.1f ms\n", "read every row (no text made)", elapsed(t));
    }
    exportAll(0, "export tab-delimited");
    exportAll(1, "export system log");
    exportAll(2, "export DoorStop");
    window.archiveModel().sort(M::Timestamp);
    exportAll(0, "export tab-delimited, sorted by time");
    window.archiveModel().sort(M::Proto);
    exportAll(0, "export tab-delimited, sorted by protocol");
    printMemory("memory after the exports", memoryMiB());
    kw::bench::reportAtMost("log window: longest the GUI thread was held (search, sort, traffic, export)", guiBlocked,
                            50, "ms");
    window.close();
    fs::remove_all(root);
    return 0;
}
