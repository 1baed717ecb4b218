/*
 * Starts the application. It sets the release flags from the environment and reports the detected
 * release on stderr. It then configures the Qt application and parses the command-line options.
 * Next it loads the security string table, prepares the authentication panel and the gateway, and
 * installs the authentication dialog. The controller runs the event loop inside its own scope, and
 * main returns the loop's exit status.
 */
#include "adapters/Gateway.h"
#include "adapters/Resources.h"
#include "adapters/Runtime.h"
#include "windows/AuthPanelDialog.h"
#include "windows/KeepwallController.h"

#include <KWSecurity/AuthPanelController.h>
#include <KWSecurity/SecurityStrings.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QThread>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    // The flags set here are read by the message just below, so this call must come first.
    kw::setReleaseFlagsFromEnvironment();
    // The checks run from newest to oldest release, so the highest flag that is set wins; with no
    // flag set, the last message prints.
    std::fputs(kw::KWRunningOnTiger     ? "Running on 10.4 or higher\n"
               : kw::KWRunningOnPanther ? "Running on 10.3 or higher\n"
               : kw::KWRunningOnJaguar  ? "Running on 10.2 or higher\n"
                                        : "Running on 10.1 or lower\n",
               stderr);

    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("wallworks"));
    QApplication::setOrganizationDomain(QStringLiteral("wallworks.com"));
    QApplication::setApplicationName(QStringLiteral("Keepwall"));
    QApplication::setApplicationDisplayName(QStringLiteral("Keepwall"));
    QApplication::setWindowIcon(kw::app::Resources::image(QStringLiteral("keepwall")));
    // Qt does not quit by itself when the last window closes; the controller's terminate,
    // connected below, decides.
    QApplication::setQuitOnLastWindowClosed(false);

    QCommandLineParser options;
    options.setApplicationDescription(QStringLiteral("Keepwall, the firewall configurator"));
    options.addHelpOption();
    const QCommandLineOption showMonitor(QStringLiteral("monitor"),
                                         QStringLiteral("Show the firewall monitor at launch."));
    const QCommandLineOption quitAfter(QStringLiteral("quit-after"),
                                       QStringLiteral("Quit after the given milliseconds (for smoke tests)."),
                                       QStringLiteral("ms"));
    options.addOption(showMonitor);
    options.addOption(quitAfter);
    // process() prints the help and exits for --help, and exits with an error for an unknown
    // option.
    options.process(app);

    kw::setSecurityStringTable(kw::app::Resources::propertyListData(QStringLiteral("KWSecurity"), true).toStdString());
    auto& runner = kw::AuthPanelController::sharedInstance();
    // The panel controller is loaded after the string table is set and before the dialog is
    // installed with it.
    runner.windowDidLoad();
    auto& gateway = kw::IPFWManager::sharedInstance();
    kw::app::AuthPanelDialog::install(gateway, runner);

    int status = 0;
    {
        kw::app::KeepwallController delegate(gateway);
        delegate.applicationDidFinishLaunching();
        if (options.isSet(showMonitor)) {
            delegate.showMonitor();
        }
        // Closing the configuration window quits, as Quit does (after the same questions).
        QObject::connect(&app, &QApplication::lastWindowClosed, &delegate, &kw::app::KeepwallController::terminate);
        if (options.isSet(quitAfter)) {
            // For example, --quit-after 500 terminates half a second after the loop starts; a
            // value that is not a number gives 0, which terminates at the first pass of the loop.
            QTimer::singleShot(options.value(quitAfter).toInt(), &delegate, &kw::app::KeepwallController::terminate);
        }
        status = QApplication::exec();
        // If terminate already ran (window closed, timer or Quit), willTerminate is not repeated;
        // it runs here only when exec ended some other way.
        if (!delegate.hasTerminated()) {
            delegate.applicationWillTerminate();
        }
        // The delegate's windows go with it, before the application object.
    }
    return status;
}
