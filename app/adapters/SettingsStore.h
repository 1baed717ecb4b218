#pragma once

#include "adapters/GatewayJob.h"

#include "base/PlistValue.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kw {
class IPFWManager;
class KeepwallPrefs;
} // namespace kw

namespace kw::app {

class NotificationBridge;

// The settings document as the preference store holds it, read once when made: a window reads
// it, changes its copy and hands the result to SettingsStore::store.
class SettingsDocument {
public:
    SettingsDocument();

    const Value::Dictionary& storedSettings() const;
    std::optional<std::string> currentSettingsKey() const;
    const Value* settingForKey(const std::string& key) const;
    // A top-level value of the document (DEFAULT_CONFIGURATION, ...); none when absent.
    const Value* valueForKey(const std::string& key) const;

private:
    std::shared_ptr<const KeepwallPrefs> m_prefs;
};

// The one way the windows store settings: the document goes to wallctl's "store" as one of the
// window's privileged jobs (one at a time, after those started before), and the window learns
// whether it was stored from the tool's exit status. The store never writes the preference
// store itself; the tool does, as root.
class SettingsStore : public QObject {
    Q_OBJECT
public:
    SettingsStore(IPFWManager& gateway, NotificationBridge& bridge, QObject* parent = nullptr);

    IPFWManager& gateway() const { return m_gateway; }
    // The bridge whose change notices the store passes on; the windows that use the store are
    // handed the same one.
    NotificationBridge& bridge() const { return m_bridge; }

    // The current document.
    SettingsDocument read() const;

    // A document that replaces STORED_SETTINGS (and, when given, CURRENT_SETTINGS) and leaves
    // every other stored key as it is.
    static Value documentWith(Value::Dictionary storedSettings, std::optional<std::string> currentKey = std::nullopt);

    struct Outcome {
        bool stored = false; // the tool ran "store" and exited with 0
        bool failed = false; // some run of the job failed (its message has been shown)
    };

    // Stores the document's top-level keys through the tool as one of the jobs. alsoRun, when
    // given, runs in the same job right after the store (activating what was stored). The caller
    // has made sure that the user is authenticated. then() runs on the GUI thread afterwards;
    // storeEnded follows it.
    void store(GatewayJobs& jobs, Value document, std::function<void(Outcome)> then, GatewayJob::Work alsoRun = {});

signals:
    // A store through this object has ended; stored tells whether the tool took it.
    void storeEnded(bool stored);
    // The stored document has changed (the tool's "KWSettingsChangedNotification", whoever
    // made the change).
    void settingsChanged();

private:
    IPFWManager& m_gateway;
    NotificationBridge& m_bridge;
};

} // namespace kw::app
