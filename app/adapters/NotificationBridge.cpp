/*
 * Turns in-process authentication posts and other processes' distributed notifications into Qt
 * signals on the bridge's thread. The constructor subscribes to the gateway's authenticated and
 * deauthenticated posts. When observeDistributed is on, a socket notifier watches a distributed
 * observer's descriptor, and each time it fires the queue is drained into deliver, which emits a
 * general signal plus a specific one for known names.
 */
#include "NotificationBridge.h"

#include "adapters/Gateway.h"
#include "config/SettingsKeys.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>

#include <chrono>

namespace kw::app {

NotificationBridge& NotificationBridge::sharedInstance()
{
    static NotificationBridge* shared = new NotificationBridge(QCoreApplication::instance());
    return *shared;
}

NotificationBridge::NotificationBridge(QObject* parent)
    : QObject(parent)
{
    auto& center = NotificationCenter::defaultCenter();
    // Posts may come from a worker thread: the signal is emitted on this object's thread.
    QPointer<NotificationBridge> self(this);
    m_authenticated =
        std::make_unique<ScopedObserver>(center, IPFWManager::kUserAuthenticated, [self](const Notification&) {
            if (self) {
                // AutoConnection emits directly when the post happens on the bridge's thread and
                // queues the call otherwise.
                QMetaObject::invokeMethod(self, &NotificationBridge::userAuthenticated, Qt::AutoConnection);
            }
        });
    m_deauthenticated =
        std::make_unique<ScopedObserver>(center, IPFWManager::kUserDeauthenticated, [self](const Notification&) {
            if (self) {
                QMetaObject::invokeMethod(self, &NotificationBridge::userDeauthenticated, Qt::AutoConnection);
            }
        });
}

NotificationBridge::~NotificationBridge()
{
    // The observers are released first so that no callback runs while the bridge is being torn
    // down.
    m_authenticated.reset();
    m_deauthenticated.reset();
    observeDistributed(false);
}

void NotificationBridge::observeDistributed(bool on)
{
    if (!on) {
        // The notifier is deleted before the observer because it watches the observer's
        // descriptor.
        delete m_notifier;
        m_notifier = nullptr;
        m_observer.reset();
        return;
    }
    // Turning observation on twice keeps the existing observer; an invalid observer leaves it off
    // without any error.
    if (m_observer) {
        return;
    }
    auto observer = std::make_unique<DistributedObserver>();
    if (!observer->isValid()) {
        return;
    }
    m_observer = std::move(observer);
    m_notifier = new QSocketNotifier(m_observer->fileDescriptor(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &NotificationBridge::readDistributed);
}

void NotificationBridge::readDistributed()
{
    while (m_observer) {
        // One activation may cover several notifications, so the queue is drained with zero waits.
        auto notification = m_observer->receive(std::chrono::milliseconds(0));
        if (!notification) {
            break;
        }
        deliver(QString::fromStdString(notification->name), QString::fromStdString(notification->object));
    }
}

void NotificationBridge::deliver(const QString& name, const QString& object)
{
    // Every notification goes out on the general signal first; the known names also get their own
    // signal.
    emit distributedNotification(name, object);
    if (name == QLatin1String(notifications::kDistributedError)) {
        emit errorNotification(object);
    } else if (name == QLatin1String(notifications::kSettingsChanged)) {
        emit settingsChanged();
    } else if (name == QLatin1String(notifications::kLogItemsChanged)) {
        emit logItemsChanged();
    }
}

} // namespace kw::app
