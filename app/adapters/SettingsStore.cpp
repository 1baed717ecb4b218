/*
 * Wraps the preference store for the settings windows. SettingsDocument is a read-only snapshot of
 * the stored preferences. SettingsStore builds replacement documents and sends them to the
 * privileged tool as a gateway job. Change notices from the bridge are passed on as the store's
 * own signal. A store's result reaches the caller through then() and afterwards through
 * storeEnded, both on the GUI thread.
 */
#include "SettingsStore.h"

#include "Gateway.h"
#include "NotificationBridge.h"

#include "config/KeepwallPrefs.h"
#include "config/SettingsKeys.h"

#include <QPointer>

namespace kw::app {

// The preferences object is held as a shared const pointer, so copies of one document share a
// single snapshot.
SettingsDocument::SettingsDocument()
    : m_prefs(std::make_shared<const KeepwallPrefs>())
{}

const Value::Dictionary& SettingsDocument::storedSettings() const
{
    return m_prefs->storedSettings();
}

std::optional<std::string> SettingsDocument::currentSettingsKey() const
{
    return m_prefs->currentSettingsKey();
}

const Value* SettingsDocument::settingForKey(const std::string& key) const
{
    return m_prefs->settingForKey(key);
}

const Value* SettingsDocument::valueForKey(const std::string& key) const
{
    // Unlike settingForKey, the key goes to the preferences' path lookup.
    return m_prefs->valueForPath(key);
}

SettingsStore::SettingsStore(IPFWManager& gateway, NotificationBridge& bridge, QObject* parent)
    : QObject(parent)
    , m_gateway(gateway)
    , m_bridge(bridge)
{
    // Connecting signal to signal means every window connected to the store hears each change
    // notice, whoever stored it.
    connect(&m_bridge, &NotificationBridge::settingsChanged, this, &SettingsStore::settingsChanged);
}

SettingsDocument SettingsStore::read() const
{
    // There is no cached document: each call makes a new SettingsDocument and so a new preferences
    // snapshot.
    return SettingsDocument();
}

Value SettingsStore::documentWith(Value::Dictionary storedSettings, std::optional<std::string> currentKey)
{
    Value document(Value::Dictionary {});
    document.set(keys::kStoredSettings, Value(std::move(storedSettings)));
    // Without a key the document holds STORED_SETTINGS alone, so documentWith(dict) yields a
    // one-key dictionary.
    if (currentKey) {
        document.set(keys::kCurrentSetting, Value(std::move(*currentKey)));
    }
    return document;
}

void SettingsStore::store(GatewayJobs& jobs, Value document, std::function<void(Outcome)> then,
                          GatewayJob::Work alsoRun)
{
    // The document was made on the GUI thread; the job only hands it to the tool. The flag is
    // written on the worker before the job ends and read after it has.
    auto stored = std::make_shared<bool>(false);
    jobs.run(
        [document = std::move(document), stored, alsoRun = std::move(alsoRun)](IPFWManager& gateway) {
            *stored = gateway.storeConfiguration(document).succeeded();
            // alsoRun runs whether or not the store succeeded; the store's result is only recorded
            // in the flag.
            if (alsoRun) {
                alsoRun(gateway);
            }
        },
        [self = QPointer<SettingsStore>(this), stored, then = std::move(then)](bool failed) {
            // stored needs both a successful store and no failed run: if the store succeeds but
            // alsoRun fails, the outcome is {false, true}.
            const Outcome outcome { *stored && !failed, failed };
            if (then) {
                then(outcome);
            }
            // The QPointer lets then() still run if the store was destroyed while the job ran;
            // only the signal is skipped.
            if (self) {
                emit self->storeEnded(outcome.stored);
            }
        });
}

} // namespace kw::app
