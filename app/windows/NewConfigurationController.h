#pragma once

#include "adapters/Document.h"
#include "adapters/GatewayJob.h"
#include "windows/configuration/ConfigurationPages.h"

#include <QHash>
#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;

namespace Ui {
class NewConfigurationController;
}

namespace kw {
class IPFWManager;
class KeepwallPrefs;
class ScopedObserver;
} // namespace kw

namespace kw::app {

class ConfigurationCommands;
class ConfigurationJobs;
class ExpertTextView;
class InterfacePages;
class KeepwallAssistant;
class NatConfigController;
class NotificationBridge;
class QuickTabController;
class SettingsStore;

// The configuration window: edits one stored setting at a time on three pages (one quick
// panel per interface, the expert rule and natd texts, IP sharing), stores it through the
// tool, and activates, installs, removes, clears and imports the kernel rules. Privileged
// work runs as gateway jobs; the setting is gathered on the GUI thread before a job starts.
class NewConfigurationController : public QMainWindow {
    Q_OBJECT
public:
    // Page identifiers of tabView, by index: quick "0", expert "2", IP sharing "1".
    static constexpr int kQuickPage = ConfigurationPages::kQuickIndex;
    static constexpr int kExpertPage = ConfigurationPages::kExpertIndex;
    static constexpr int kSharingPage = ConfigurationPages::kSharingIndex;
    static constexpr const char* kToolbarIdentifier = "SyntaxToolbar";
    static constexpr const char* kInterfaceConfigured = "KWInterfaceConfiguredNotification";

    static NewConfigurationController& sharedInstance();
    static void releaseSharedInstance();

    NewConfigurationController(IPFWManager& gateway, SettingsStore& settings, NotificationBridge& bridge,
                               QWidget* parent = nullptr);
    // With a settings store of its own (windows made on their own, in tests).
    NewConfigurationController(IPFWManager& gateway, NotificationBridge& bridge, QWidget* parent = nullptr);
    ~NewConfigurationController() override;

    bool loadCurrentSettings();
    void loadSettingsForKey(const std::string& key);
    // The setting as the pages show it, under the loaded key.
    Value settingFromPages() const;
    // Stores the edited setting (and makes it current); done() runs when the store has ended.
    void flushSettings(std::function<void(bool stored)> done = {});
    void generateExpertTextFromQuick();
    // The expert text of the quick pages, without showing it.
    std::string expertTextFromQuick();
    void generateNatdTextFromQuick();
    bool isAuthorized() const { return m_isAuthorized; }
    bool isEdited() const { return isWindowModified(); }

    const std::string& settingKey() const { return m_settingKey; }
    const QString& settingName() const { return m_settingName; }
    // The quick panel of every interface page; pages not shown yet are made for it.
    const std::vector<QuickTabController*>& tabViewControllers();
    // The quick panel of one interface page, made when it is first needed; nullptr when there is
    // no such page.
    QuickTabController* panelAt(int page);
    // Whether the interface page's panel has been made (it is made when first shown).
    bool isPageBuilt(int page) const;
    NatConfigController* natController() const { return m_natController; }
    QAction* toolbarItem(const QString& identifier) const;
    QString expertText() const;
    QString natdExpertText() const;
    int selectedPage() const;
    // Whether a long expert text is still coming into its view (its top is shown already).
    bool isFillingExpertText() const;
    // Puts the whole expert text into its view now.
    void finishShowingExpertText();

    // The save prompt: true when quitting may go on now. With unsaved changes it asks; "Save"
    // stores and then asks the application to quit again, "Discard" brings the stored setting
    // back, "Cancel" keeps everything open.
    bool applicationShouldTerminate(std::function<void()> continueTermination);

    // Waits until no job of this window runs (tests, quit); false on time-out.
    bool waitForJobs(int milliseconds);

public slots:
    void saveSettings();
    void applySettings();
    // Activates the setting on trial: a count-down dialog keeps it or puts the previous rules back.
    void applySettingsWithUndo();
    void saveToStartupFile();
    void removeStartupFile();
    void revertSettings();
    void clearAllRules();
    void showQuickSettings();
    void showIPSharingSettings();
    void showExpertSettings();
    void toggleExpertEditing();
    // Sets the expert-editing check box (from the syntax checker window) and applies it.
    void allowExpertEditing(bool allowed);
    // Shows the syntax checker window on the expert text and checks it.
    void showSyntaxChecker();
    // Runs the setup assistant as a sheet on this window (refused while IP sharing runs).
    void runSetupAssistant();
    // Opens the add sheet of the interface page shown.
    void addFilter();
    void copy();
    void paste();
    void markEdited();
    void userAuthenticated();
    void userDeauthenticated();
    // Shows the quick page of the interface (after the setup assistant configured it).
    void selectInterface(const QString& interfaceName);

signals:
    // A privileged job of the window has ended (store, apply, install, remove, clear, import).
    void jobEnded();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void windowDidLoad();
    void validateToolbar();
    void buildTabViewsForSettings(const Value& setting);
    void setPageTitle(const char* format);
    void selectPage(int index);
    void setOwnControlsEnabled(bool enabled);
    // Unlocks or locks the window's controls and commands for the user's authentication.
    void setAuthorized(bool authorized);
    void updatePageTitle();
    // Loads the setting, taking it out of prefs.
    void loadSetting(const std::string& key, KeepwallPrefs& prefs);
    friend class WindowSet; // answers the window's assistant
    KeepwallAssistant& assistant();
    // The window's privileged work, kept in a class of its own; it reads and sets the
    // setting's state here.
    friend class ConfigurationJobs;

    IPFWManager& m_gateway;
    SettingsStore& m_settings;
    std::unique_ptr<Ui::NewConfigurationController> m_ui;
    InterfacePages* m_pages = nullptr;
    NatConfigController* m_natController = nullptr;
    std::string m_settingKey;
    QString m_settingName;
    bool m_isAuthorized = false;
    // The mode the setting is stored with: its own until the user agrees to change it.
    int m_configMode = 0;
    bool m_hasSetting = false;
    bool m_loading = false;
    GatewayJobs m_jobs { m_gateway, this };
    std::unique_ptr<ConfigurationCommands> m_commands;
    std::unique_ptr<ExpertTextView> m_expertText;
    std::unique_ptr<ConfigurationJobs> m_flow;
    std::unique_ptr<kw::ScopedObserver> m_interfaceConfigured;
    KeepwallAssistant* m_assistant = nullptr;
};

} // namespace kw::app
