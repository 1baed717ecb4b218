#pragma once

#include "SettingsTableModel.h"
#include "StoredStateWindow.h"

#include "adapters/Document.h"
#include "widgets/SheetResult.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QDialog;

namespace Ui {
class SettingsController;
class SettingNamePanel;
} // namespace Ui

namespace kw {
class IPFWManager;
}

namespace kw::app {

class NotificationBridge;
class RuleDiffWindow;
class SettingsStore;

// The stored settings window: lists every named setting and makes one active or default,
// duplicates, renames, deletes, exports it to a file or imports one. It reads the document
// from the store and never writes it: every change goes to the tool through the gateway, and
// the window reloads the stored state when the tool announces a change and after each store
// (also a refused one, so that the table never shows what was not stored).
class SettingsController : public StoredStateWindow {
    Q_OBJECT
public:
    static constexpr int kSheetOk = app::kSheetOk;
    enum ActionCode { DuplicateAction = 0, RenameAction = 1 };
    static constexpr const char* kFrameName = "SettingsController";

    // Chooses a file: for export the path to write (suggested: home folder and the cleaned
    // name), for import the file to read. An empty answer cancels. Tests put their own here.
    using PathChooser = std::function<QString(QWidget* parent, const QString& suggestedPath)>;

    static SettingsController& sharedInstance();
    static void releaseSharedInstance();

    SettingsController(IPFWManager& gateway, SettingsStore& settings, NotificationBridge& bridge,
                       QWidget* parent = nullptr);
    ~SettingsController() override;

    void loadDefaults();

    void setSavePathChooser(PathChooser chooser) { m_savePathChooser = std::move(chooser); }
    void setOpenPathChooser(PathChooser chooser) { m_openPathChooser = std::move(chooser); }

    SettingsTableModel& model() const { return *m_model; }
    const Value::Dictionary& settings() const { return m_model->settings(); }
    const std::string& currentKey() const { return m_currentKey; }
    const std::string& defaultSettingKey() const { return m_defaultSettingKey; }
    QDialog& settingNamePanel() const { return *m_settingNamePanel; }
    void selectRow(int row);
    int selectedRow() const;

    // Opens a window with the difference between the rules two stored settings load; none when
    // either key names no setting.
    RuleDiffWindow* compareSettings(const std::string& fromKey, const std::string& toKey);

public slots:
    void makeActiveSettings();
    void makeDefaultSettings();
    void duplicateSettings();
    void renameSettings();
    void deleteSettings();
    void exportSettings();
    void importSettings();
    // Offers the other stored settings and compares the selected one with the one chosen.
    void chooseSettingsToCompare();

private:
    void windowDidLoad();
    void reloadStoredState() override { loadDefaults(); }
    // The selected row's key once the user is authenticated; none (after a beep when refused).
    std::optional<std::string> authenticatedSelection();
    void showNameSheet(const QString& name, ActionCode action);
    void sheetDidEnd(int returnCode);
    void duplicate();
    void rename();
    // Stores the stored settings changed by change (on a fresh read of the store).
    void storeSettings(const std::function<void(Value::Dictionary&)>& change);
    // A new key: the name, "-" and a time stamp, unique among the stored keys.
    static std::string newKey(const std::string& name, const Value::Dictionary& stored);
    QString nameSheetProblem(const QString& name) const;

    std::unique_ptr<Ui::SettingsController> m_ui;
    std::unique_ptr<Ui::SettingNamePanel> m_namePanel;
    QDialog* m_settingNamePanel;
    SettingsTableModel* m_model;
    std::string m_currentKey;
    std::string m_defaultSettingKey;
    // The setting the name sheet was opened for, and what its OK does.
    std::string m_sheetKey;
    ActionCode m_actionCode = DuplicateAction;
    PathChooser m_savePathChooser;
    PathChooser m_openPathChooser;
};

} // namespace kw::app
