/*
 * Holds what the stored settings windows share: the lock button and its privileged controls follow
 * the bridge's authentication signals, stores go to the settings store as jobs in m_jobs, and each
 * settings change or ended store calls the subclass's reloadStoredState. A subclass calls setLock,
 * then showAuthenticationState to show the lock at once, and calls readyToStore before store.
 */
#include "StoredStateWindow.h"

#include "adapters/Gateway.h"
#include "adapters/NotificationBridge.h"
#include "adapters/SettingsStore.h"
#include "widgets/LockPattern.h"
#include "widgets/ViewExtensions.h"
#include "windows/KeepwallController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QToolButton>

namespace kw::app {

namespace {

constexpr LockCaptions kLockCaptions { "ClickToAllow", "ClickToDisallow" };

} // namespace

StoredStateWindow::StoredStateWindow(IPFWManager& gateway, SettingsStore& settings, NotificationBridge& bridge,
                                     const char* frameName, QWidget* parent)
    : QMainWindow(parent)
    , m_gateway(gateway)
    , m_settings(settings)
    , m_frameName(frameName)
{
    connect(&bridge, &NotificationBridge::userAuthenticated, this, &StoredStateWindow::userAuthenticated);
    connect(&bridge, &NotificationBridge::userDeauthenticated, this, &StoredStateWindow::userDeauthenticated);
    // Reloads on every announced change, including those this window's own stores cause; the
    // virtual is reached only when the signal fires, never during construction.
    connect(&m_settings, &SettingsStore::settingsChanged, this, [this] { reloadStoredState(); });
}

void StoredStateWindow::showWindow()
{
    // Reloads before showing, so the window appears with the current stored state.
    reloadStoredState();
    show();
    raise();
    activateWindow();
}

bool StoredStateWindow::waitForJobs(int milliseconds)
{
    return m_jobs.wait(milliseconds);
}

void StoredStateWindow::setLock(QToolButton* button, QLabel* caption, QWidget* privilegedControls)
{
    m_lockButton = button;
    m_lockLabel = caption;
    m_privilegedControls = privilegedControls;
    connect(m_lockButton, &QToolButton::clicked, this, [this] { KeepwallController::toggleAuthentication(m_gateway); });
}

void StoredStateWindow::showAuthenticationState()
{
    if (m_gateway.isAuthenticated()) {
        userAuthenticated();
    } else {
        userDeauthenticated();
    }
}

void StoredStateWindow::userAuthenticated()
{
    showLock(true);
}

void StoredStateWindow::userDeauthenticated()
{
    showLock(false);
}

void StoredStateWindow::showLock(bool authenticated)
{
    // Until setLock has run there is no lock, so the authentication signals do nothing here.
    if (m_lockButton == nullptr) {
        return;
    }
    if (m_privilegedControls != nullptr) {
        showLockState(authenticated, m_lockButton, m_lockLabel, kLockCaptions, { m_privilegedControls });
    } else {
        showLockState(authenticated, m_lockButton, m_lockLabel, kLockCaptions, {});
    }
}

void StoredStateWindow::restoreFrame(int width, int height)
{
    if (!restoreWindowFrame(*this, QString::fromLatin1(m_frameName))) {
        resize(width, height);
    }
}

bool StoredStateWindow::readyToStore()
{
    // Checks in this order: a running store refuses at once without asking, then authenticate()
    // may ask the user, and isAuthenticated confirms the result.
    if (m_jobs.running() > 0 || !m_gateway.authenticate() || !m_gateway.isAuthenticated()) {
        QApplication::beep();
        return false;
    }
    return true;
}

void StoredStateWindow::store(Value document)
{
    m_settings.store(m_jobs, std::move(document), [this](SettingsStore::Outcome outcome) {
        // Reloads before emitting, so a storeEnded listener already sees the stored state, whether
        // outcome.stored is true or false.
        reloadStoredState();
        emit storeEnded(outcome.stored);
    });
}

void StoredStateWindow::closeEvent(QCloseEvent* event)
{
    saveWindowFrame(*this, QString::fromLatin1(m_frameName));
    QMainWindow::closeEvent(event);
}

} // namespace kw::app
