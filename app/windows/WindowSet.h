#pragma once

#include <QObject>
#include <QPointer>

#include <memory>

namespace kw {
class IPFWManager;
}

namespace kw::app {

class InterfaceEditController;
class KeepwallAssistant;
class KeepwallController;
class LogController;
class MonitorController;
class NewConfigurationController;
class NotificationBridge;
class PacketTesterController;
class ResolverController;
class SettingsController;
class SettingsStore;
class SyntaxChecker;

// The application's windows, each made on first use and handed its collaborators: the
// gateway, the settings store and the notification bridge (the application's one bridge,
// taken here and nowhere else among the windows). The application delegate owns the set;
// destroying it deletes the windows it made, so nothing is left for the end of main.
// Each window's sharedInstance() answers the set's instance.
//
// The windows also meet here: what one window opens in another ("Test a Packet…" of the
// monitor and of the configuration window) is an operation of the set, so no window needs to
// know the other's header.
class WindowSet : public QObject {
    Q_OBJECT
public:
    explicit WindowSet(IPFWManager& gateway, KeepwallController* delegate = nullptr, QObject* parent = nullptr);
    ~WindowSet() override;
    WindowSet(const WindowSet&) = delete;
    WindowSet& operator=(const WindowSet&) = delete;

    // The set of the running application: the newest one that lives. Made on first use when no
    // delegate has one (tests that reach windows through sharedInstance); that one lasts for
    // the process, as its windows do unless they are released.
    static WindowSet& current();
    // The newest living set, without making one.
    static WindowSet* existing();

    IPFWManager& gateway() const { return m_gateway; }
    SettingsStore& settings() const { return *m_settings; }
    NotificationBridge& bridge() const { return m_bridge; }
    // None for a set made without a delegate.
    KeepwallController* delegate() const { return m_delegate; }

    NewConfigurationController& configuration();
    MonitorController& monitor();
    LogController& log();
    SettingsController& storedSettings();
    InterfaceEditController& interfaces();
    KeepwallAssistant& assistant();
    SyntaxChecker& syntaxChecker();
    PacketTesterController& packetTester();
    ResolverController& resolver();

    // The windows made so far (none when not made yet or deleted since).
    NewConfigurationController* existingConfiguration() const;
    MonitorController* existingMonitor() const;
    LogController* existingLog() const;
    SettingsController* existingStoredSettings() const;
    InterfaceEditController* existingInterfaces() const;
    SyntaxChecker* existingSyntaxChecker() const;
    PacketTesterController* existingPacketTester() const;
    ResolverController* existingResolver() const;

    // "Test a Packet…" of the monitor: the current setting's rules, the deciding rule selected
    // in the monitor's rule table.
    void openPacketTesterFromMonitor(MonitorController& monitor);
    // "Test a Packet…" of the configuration window: the rules of the setting as its pages show
    // it (saved or not), the deciding rule's line selected in the expert text.
    void openPacketTesterFromConfiguration(NewConfigurationController& window);

private:
    IPFWManager& m_gateway;
    NotificationBridge& m_bridge;
    KeepwallController* m_delegate;
    std::unique_ptr<SettingsStore> m_settings;
    WindowSet* m_outer;
    QPointer<NewConfigurationController> m_configuration;
    QPointer<MonitorController> m_monitor;
    QPointer<LogController> m_log;
    QPointer<SettingsController> m_storedSettings;
    QPointer<InterfaceEditController> m_interfaces;
    QPointer<SyntaxChecker> m_syntaxChecker;
    QPointer<PacketTesterController> m_packetTester;
    QPointer<ResolverController> m_resolver;
};

} // namespace kw::app
