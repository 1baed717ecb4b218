// Times the configuration window on a settings document given as the system root's store:
//   bench-configuration        (KEEPWALL_ROOT names a root whose store holds the document)
// Prints the best and median of several rounds for opening the window (loading the current
// setting into its pages), switching interface pages, generating the expert text, and showing
// the expert page with it. Beside the elapsed time it prints the process's CPU time for the
// same step, which a busy shared machine does not inflate.
#include "BenchProcess.h"
#include "adapters/Gateway.h"
#include "adapters/NotificationBridge.h"
#include "base/Release.h"
#include "windows/NewConfigurationController.h"

#include <KWSecurity/AuthPanelController.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTabWidget>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

double cpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Elapsed and CPU time of one step.
class Timer {
public:
    Timer() { restart(); }
    void restart()
    {
        m_cpu = cpuMs();
        m_wall.start();
    }
    double elapsed() const { return static_cast<double>(m_wall.nsecsElapsed()) / 1e6; }
    double cpu() const { return cpuMs() - m_cpu; }

private:
    QElapsedTimer m_wall;
    double m_cpu = 0;
};

struct Figures {
    std::vector<double> ms;
    std::vector<double> cpu;
    void add(const Timer& t)
    {
        ms.push_back(t.elapsed());
        cpu.push_back(t.cpu());
    }
    void print(const char* what)
    {
        std::sort(ms.begin(), ms.end());
        std::sort(cpu.begin(), cpu.end());
        std::printf("%-44s best %8.2f ms   median %8.2f ms   (CPU median %8.2f ms)\n", what, ms.front(),
                    ms[ms.size() / 2], cpu[cpu.size() / 2]);
    }
    double median() const
    {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
};

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    kw::setReleaseFlagsFromEnvironment();
    QApplication app(argc, argv);
    kw::AuthPanelController controller;
    kw::IPFWManager gateway(controller);

    Figures open;
    Figures switching;
    Figures expert;
    Figures text;
    Figures page;
    Figures whole;
    int interfaces = 0;
    for (int round = 0; round < 5; ++round) {
        Timer t;
        kw::app::NewConfigurationController window(gateway, kw::app::NotificationBridge::sharedInstance());
        window.show();
        QApplication::processEvents();
        open.add(t);

        auto* pages = window.findChild<QTabWidget*>(QStringLiteral("quickTabView"));
        const int count = pages != nullptr ? pages->count() : 0;
        interfaces = count;
        for (int i = 1; i < std::min(count, 9); ++i) {
            t.restart();
            pages->setCurrentIndex(i);
            QApplication::processEvents();
            switching.add(t);
        }
        t.restart();
        const std::string generated = window.expertTextFromQuick();
        text.add(t);
        t.restart();
        window.generateExpertTextFromQuick();
        expert.add(t);
        // The expert page brought to the front: the text goes into its view and is laid out.
        t.restart();
        window.showExpertSettings();
        QApplication::processEvents();
        page.add(t);
        // A long text shows its top at once; the rest follows on later turns of the event loop.
        while (window.isFillingExpertText()) {
            QApplication::processEvents();
        }
        whole.add(t);
        if (round == 0) {
            std::printf("expert text: %zu bytes\n", generated.size());
        }
    }
    std::printf("%d interfaces\n", interfaces);
    open.print("open the window on the current setting");
    if (!switching.ms.empty()) {
        switching.print("switch interface page");
    }
    text.print("generate the expert text");
    expert.print("generate it and show it in the text view");
    page.print("show the expert page (regenerated, laid out)");
    whole.print("... and the whole text in the view");
    kw::bench::reportAtMost("configuration window opens, 16,000 rules (median)", open.median(), 150, "ms");
    // The view is filled when its page is shown: the figure is the expert page brought to the front.
    kw::bench::reportAtMost("expert text regenerated and shown, 16,000 rules (median)", page.median(), 150, "ms");
    return 0;
}
