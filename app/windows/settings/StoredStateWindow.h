#pragma once

#include "adapters/Document.h"
#include "adapters/GatewayJob.h"

#include <QMainWindow>

class QLabel;
class QToolButton;

namespace kw {
class IPFWManager;
}

namespace kw::app {

class NotificationBridge;
class SettingsStore;

// What the stored settings window and the interface editor have in common: each shows a part of
// the stored settings document and changes it only through the tool. The window follows the
// lock, keeps its frame under its own name, runs its stores one at a time as jobs, and shows the
// stored state again after each store (a refused one too, so that it never shows what was not
// stored) and whenever the tool announces a change.
class StoredStateWindow : public QMainWindow {
    Q_OBJECT
public:
    // Shows the window with the stored state.
    void showWindow();
    // Waits until no store of this window runs (tests, quit); false on time-out.
    bool waitForJobs(int milliseconds);

public slots:
    void userAuthenticated();
    void userDeauthenticated();

signals:
    // A store of this window has ended and the window shows the stored state again.
    void storeEnded(bool stored);

protected:
    // A window made with this waits for its jobs in its own destructor, while what their ends
    // call (reloadStoredState) is still whole.
    StoredStateWindow(IPFWManager& gateway, SettingsStore& settings, NotificationBridge& bridge, const char* frameName,
                      QWidget* parent);

    // Reads the stored state into the window.
    virtual void reloadStoredState() = 0;

    // The lock button and its caption; clicking the button allows or disallows changes. The
    // privileged controls (none when null) are enabled only while the user is authenticated.
    void setLock(QToolButton* button, QLabel* caption, QWidget* privilegedControls = nullptr);
    // Shows the lock as the gateway's state is now.
    void showAuthenticationState();
    // The frame kept under the window's name; the given first size when none was kept.
    void restoreFrame(int width, int height);
    // True when no store of the window runs and the user is authenticated (asked when not);
    // otherwise a beep and false.
    bool readyToStore();
    // Sends the document to the tool as a job; the stored state is shown again when it has
    // ended, whatever the tool did with it.
    void store(Value document);

    void closeEvent(QCloseEvent* event) override;

    IPFWManager& m_gateway;
    SettingsStore& m_settings;
    GatewayJobs m_jobs { m_gateway, this };

private:
    void showLock(bool authenticated);

    const char* m_frameName;
    QToolButton* m_lockButton = nullptr;
    QLabel* m_lockLabel = nullptr;
    QWidget* m_privilegedControls = nullptr;
};

} // namespace kw::app
