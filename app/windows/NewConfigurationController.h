#pragma once

#include "adapters/GatewayJob.h"

#include "base/PlistValue.h"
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
class QPlainTextEdit;
class QProgressDialog;
class QToolBar;

namespace Ui {
class NewConfigurationController;
}

namespace kw {
class IPFWManager;
class KeepwallPrefs;
class ScopedObserver;
} // namespace kw

namespace kw::app {

class KeepwallAssistant;
class NatConfigController;
class NotificationBridge;
class QuickTabController;
class TextViewFiller;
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
    QAction* toolbarItem(const QString& identifier) const { return m_toolbarItems.value(identifier); }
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
    void createToolbar();
    // The menu bar: the toolbar's actions where the menus offer the same command, so that a
    // shortcut follows its toolbar item's rules.
    void createMenus();
    void validateToolbar();
    void buildTabViewsForSettings(const Value& setting);
    // Makes the panel of the quick page shown, when it is not made yet.
    void buildShownPage();
    void setPageTitle(const char* format);
    void setOwnControlsEnabled(bool enabled);
    void storeAndApply(bool store, bool apply);
    // Asks before loading a setting whose rules would lock the user out; true when loading may go on.
    bool confirmLockoutWarnings();
    void runJob(std::function<void(IPFWManager&)> work, std::function<void(bool failed)> after);
    // Before the shown page changes a stored setting's mode (quick or expert), asks whether to;
    // false when the user cancelled the store.
    bool confirmModeForStore();
    // False, after offering the setup assistant, when no setting is loaded to be stored.
    bool confirmSettingLoaded();
    void updatePageTitle();
    // Loads the setting, taking it out of prefs.
    void loadSetting(const std::string& key, KeepwallPrefs& prefs);
    Value documentToStore() const;
    // Replaces a text view's text without counting it as the user's edit.
    void showTextKeepingMark(QPlainTextEdit* view, const QString& text);
    // The expert rule text goes into its view when the view is shown (a long text takes long
    // to lay out); until then it is kept aside, and read from there.
    void setExpertTextWhenShown(const QString& text);
    void showPendingExpertText();
    void showIPSharingRunning(const QString& message);
    friend class WindowSet; // answers the window's assistant
    KeepwallAssistant& assistant();

    IPFWManager& m_gateway;
    SettingsStore& m_settings;
    std::unique_ptr<Ui::NewConfigurationController> m_ui;
    // One entry per interface page: its panel once made, else nullptr.
    std::vector<QuickTabController*> m_tabViewControllers;
    // The interfaces of pages whose panel is not made yet, in the form a panel stores them.
    std::vector<Value> m_unbuiltPages;
    bool m_buildingPages = false;
    std::optional<QString> m_pendingExpertText;
    TextViewFiller* m_expertFiller = nullptr;
    NatConfigController* m_natController = nullptr;
    QToolBar* m_toolbar = nullptr;
    QHash<QString, QAction*> m_toolbarItems;
    QList<QAction*> m_authorizedMenuItems;
    QProgressDialog* m_progPanel = nullptr;
    std::string m_settingKey;
    QString m_settingName;
    bool m_isAuthorized = false;
    // The mode the setting is stored with: its own until the user agrees to change it.
    int m_configMode = 0;
    bool m_hasSetting = false;
    QAction* m_menuSave = nullptr;
    QList<QAction*> m_jobActions;
    bool m_loading = false;
    GatewayJobs m_jobs { m_gateway, this };
    std::unique_ptr<kw::ScopedObserver> m_interfaceConfigured;
    KeepwallAssistant* m_assistant = nullptr;
};

} // namespace kw::app
