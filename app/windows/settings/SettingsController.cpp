/*
 * Manages the stored settings shown in a SettingsTableModel table: making one active or default,
 * duplicating, renaming, deleting, exporting, importing and comparing. Most changes start from
 * authenticatedSelection, which gives the selected key only when readyToStore agrees. Making a
 * setting active or default stores a one-key document. The other changes go through storeSettings,
 * which re-reads the stored dictionary, applies the change and stores the whole dictionary.
 * Duplicate and rename share one name sheet: showNameSheet records m_actionCode and the sheet key,
 * and sheetDidEnd picks the action when the sheet returns. Export and import call the path
 * choosers held as members, then the settingsfile functions; compare fills a menu and opens a
 * RuleDiffWindow.
 */
#include "SettingsController.h"

#include "SettingsFile.h"
#include "adapters/Resources.h"
#include "adapters/Runtime.h"
#include "adapters/SettingsStore.h"
#include "ui_SettingNamePanel.h"
#include "ui_SettingsController.h"
#include "widgets/MessageBox.h"
#include "widgets/ViewExtensions.h"
#include "windows/WindowSet.h"
#include "windows/safety/RuleDiffWindow.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QMenu>

#include <cerrno>
#include <cstring>

namespace kw::app {

using namespace kw::keys;

namespace {

QString fileFilter()
{
    // Filters the dialogs on the settings file extension.
    return QObject::tr("Keepwall settings (*.%1)").arg(QLatin1String(settingsfile::kExtension));
}

QString chooseSavePath(QWidget* parent, const QString& suggestedPath)
{
    // The dialog adds the extension before it asks about replacing a file, so the file it
    // confirms is the one written.
    QFileDialog dialog(parent, QObject::tr("Export Setting"), suggestedPath, fileFilter());
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(QLatin1String(settingsfile::kExtension));
    dialog.selectFile(suggestedPath);
    // Empty when the dialog is cancelled or returns no file.
    return dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty() ? dialog.selectedFiles().first()
                                                                                   : QString();
}

QString chooseOpenPath(QWidget* parent, const QString& folder)
{
    // Empty when the user cancels.
    return QFileDialog::getOpenFileName(parent, QObject::tr("Import Setting"), folder, fileFilter());
}

} // namespace

SettingsController& SettingsController::sharedInstance()
{
    // Returns the one instance held by the current window set.
    return WindowSet::current().storedSettings();
}

void SettingsController::releaseSharedInstance()
{
    if (WindowSet* set = WindowSet::existing()) {
        // If the window set returns a null pointer here, delete does nothing.
        delete set->existingStoredSettings();
    }
}

SettingsController::SettingsController(IPFWManager& gateway, SettingsStore& settings, NotificationBridge& bridge,
                                       QWidget* parent)
    : StoredStateWindow(gateway, settings, bridge, kFrameName, parent)
    , m_ui(std::make_unique<Ui::SettingsController>())
    , m_namePanel(std::make_unique<Ui::SettingNamePanel>())
    , m_settingNamePanel(new QDialog(this))
    , m_model(new SettingsTableModel(this))
    , m_savePathChooser(chooseSavePath)
    , m_openPathChooser(chooseOpenPath)
{
    m_ui->setupUi(this);
    installCloseKeys(*this);
    setObjectName(QLatin1String(kFrameName));
    m_namePanel->setupUi(m_settingNamePanel);
    m_settingNamePanel->setWindowModality(Qt::WindowModal);
    windowDidLoad();
}

SettingsController::~SettingsController()
{
    waitForJobs(60000);
}

void SettingsController::windowDidLoad()
{
    setWindowIcon(Resources::image(QStringLiteral("keepwall")));
    m_ui->tableView->setModel(m_model);
    m_ui->tableView->horizontalHeader()->setSectionResizeMode(SettingsTableModel::SettingNameColumn,
                                                              QHeaderView::Stretch);
    m_ui->tableView->horizontalHeader()->setSectionResizeMode(SettingsTableModel::SettingTypeColumn,
                                                              QHeaderView::ResizeToContents);
    m_ui->tableView->horizontalHeader()->setSectionResizeMode(SettingsTableModel::SettingStateColumn,
                                                              QHeaderView::ResizeToContents);
    // Tab moves the focus out of the table instead of from cell to cell.
    m_ui->tableView->setTabKeyNavigation(false);
    m_ui->tableView->setAccessibleName(tr("Stored settings"));
    connect(m_ui->tableView, &QAbstractItemView::doubleClicked, this, &SettingsController::renameSettings);

    connect(m_ui->makeActiveButton, &QPushButton::clicked, this, &SettingsController::makeActiveSettings);
    connect(m_ui->makeDefaultButton, &QPushButton::clicked, this, &SettingsController::makeDefaultSettings);
    connect(m_ui->duplicateButton, &QPushButton::clicked, this, &SettingsController::duplicateSettings);
    connect(m_ui->renameButton, &QPushButton::clicked, this, &SettingsController::renameSettings);
    connect(m_ui->deleteButton, &QPushButton::clicked, this, &SettingsController::deleteSettings);
    connect(m_ui->exportButton, &QPushButton::clicked, this, &SettingsController::exportSettings);
    connect(m_ui->importButton, &QPushButton::clicked, this, &SettingsController::importSettings);
    // Made in code and placed right after the import button. chooseSettingsToCompare finds it
    // again by its object name to place its menu.
    auto* compareButton = new QPushButton(tr("Compare…"));
    compareButton->setObjectName(QStringLiteral("compareButton"));
    compareButton->setAutoDefault(false);
    m_ui->buttonColumn->insertWidget(m_ui->buttonColumn->indexOf(m_ui->importButton) + 1, compareButton);
    connect(compareButton, &QPushButton::clicked, this, &SettingsController::chooseSettingsToCompare);
    setLock(m_ui->lockButton, m_ui->lockLabel);

    // A bad name leaves the sheet open with its text and shows why over it.
    connect(m_namePanel->okButton, &QPushButton::clicked, this, [this] {
        const QString problem = nameSheetProblem(m_namePanel->nameField->text());
        if (!problem.isEmpty()) {
            MessageBox::warningSheet(m_settingNamePanel, tr("Invalid Name"), problem, tr("OK"));
            return;
        }
        m_settingNamePanel->done(kSheetOk);
    });
    connect(m_namePanel->cancelButton, &QPushButton::clicked, m_settingNamePanel,
            [this] { m_settingNamePanel->done(0); });
    connect(m_settingNamePanel, &QDialog::finished, this, &SettingsController::sheetDidEnd);

    restoreFrame(520, 380);
    showAuthenticationState();
    // Runs last, after the model is attached to the table.
    loadDefaults();
}

void SettingsController::loadDefaults()
{
    const SettingsDocument document = m_settings.read();
    // An empty string stands for no current setting here.
    m_currentKey = document.currentSettingsKey().value_or(std::string());
    m_defaultSettingKey = stringValueOf(document.valueForKey(kDefaultConfiguration));
    // The selection follows its setting through the reload.
    const auto selected = m_model->keyAtRow(selectedRow());
    m_model->setSettings(document.storedSettings(), m_currentKey, m_defaultSettingKey);
    if (selected) {
        selectRow(m_model->rowOfKey(*selected));
    }
}

void SettingsController::selectRow(int row)
{
    if (row < 0 || row >= m_model->rowCount()) {
        m_ui->tableView->clearSelection();
        // The current index is cleared too, so no row keeps keyboard focus.
        m_ui->tableView->setCurrentIndex({});
        return;
    }
    m_ui->tableView->selectRow(row);
}

int SettingsController::selectedRow() const
{
    const QModelIndexList rows = m_ui->tableView->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

std::optional<std::string> SettingsController::authenticatedSelection()
{
    // Empty when no row is selected or when readyToStore refuses.
    const auto key = m_model->keyAtRow(selectedRow());
    if (!readyToStore()) {
        return std::nullopt;
    }
    return key;
}

void SettingsController::storeSettings(const std::function<void(Value::Dictionary&)>& change)
{
    // Built on the store as it is now, so a change stored meanwhile by another window is kept.
    Value::Dictionary stored = m_settings.read().storedSettings();
    change(stored);
    store(SettingsStore::documentWith(std::move(stored)));
}

std::string SettingsController::newKey(const std::string& name, const Value::Dictionary& stored)
{
    // The key is the name, a dash and the time to the second. If that key is taken, "-2" is
    // appended, then "-3", and so on until the key is free.
    const std::string base =
        name + "-" + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmss")).toStdString();
    std::string key = base;
    for (int n = 2; stored.contains(key); ++n) {
        key = base + "-" + std::to_string(n);
    }
    return key;
}

void SettingsController::makeActiveSettings()
{
    if (const auto key = authenticatedSelection()) {
        // The document holds only the current-setting key, not the settings dictionary.
        Value document(Value::Dictionary {});
        document.set(kCurrentSetting, Value(*key));
        store(std::move(document));
    }
}

void SettingsController::makeDefaultSettings()
{
    if (const auto key = authenticatedSelection()) {
        Value document(Value::Dictionary {});
        document.set(kDefaultConfiguration, Value(*key));
        store(std::move(document));
    }
}

void SettingsController::deleteSettings()
{
    const auto key = authenticatedSelection();
    if (!key) {
        return;
    }
    // The name comes from the model, which listed this key.
    const QString name = QString::fromStdString(stringValueOf(m_model->settings().at(*key).get(kSettingName)));
    // Without its setting the active key would activate an empty rule set.
    if (*key == m_currentKey) {
        MessageBox::warningSheet(this, tr("Cannot Delete"),
                                 tr("The setting '%1' is the active setting and cannot be deleted.\n"
                                    "Make another setting active first.")
                                     .arg(name),
                                 tr("OK"));
        return;
    }
    const auto answer =
        MessageBox::ask(this, QMessageBox::Warning, tr("Confirm Delete"),
                        tr("Are you sure you want to delete the setting '%1'?\n(This cannot be undone)").arg(name),
                        { { QMessageBox::Ok, tr("OK") }, { QMessageBox::Cancel, tr("Cancel") } });
    if (answer != QMessageBox::Ok) {
        return;
    }
    // Erasing a key that is already gone does nothing.
    storeSettings([&](Value::Dictionary& stored) { stored.erase(*key); });
}

void SettingsController::duplicateSettings()
{
    if (const auto key = authenticatedSelection()) {
        const std::string name = stringValueOf(m_model->settings().at(*key).get(kSettingName));
        // The key is kept for sheetDidEnd, because the sheet reports its result later through a
        // signal.
        m_sheetKey = *key;
        // For a setting named "Home" the suggested name is "CopyOf Home".
        showNameSheet(QStringLiteral("CopyOf %1").arg(QString::fromStdString(name)), DuplicateAction);
    }
}

void SettingsController::renameSettings()
{
    if (const auto key = authenticatedSelection()) {
        m_sheetKey = *key;
        const std::string name = stringValueOf(m_model->settings().at(*key).get(kSettingName));
        showNameSheet(QString::fromStdString(name), RenameAction);
    }
}

void SettingsController::showNameSheet(const QString& name, ActionCode action)
{
    m_actionCode = action;
    m_namePanel->nameField->setText(name);
    m_namePanel->nameField->selectAll();
    m_namePanel->nameField->setFocus();
    m_settingNamePanel->setWindowTitle(action == DuplicateAction ? tr("Duplicate Setting") : tr("Rename Setting"));
    // open returns at once; the result arrives through finished and sheetDidEnd.
    m_settingNamePanel->open();
}

QString SettingsController::nameSheetProblem(const QString& name) const
{
    // A name of blanks only is refused; otherwise the trimmed name is what gets stored.
    if (name.trimmed().isEmpty()) {
        return tr("A setting needs a name.");
    }
    for (const QChar c : name) {
        // Line breaks and tabs fall in this category.
        if (c.category() == QChar::Other_Control) {
            return tr("A setting's name cannot hold line breaks or other control characters.");
        }
    }
    return {};
}

void SettingsController::sheetDidEnd(int returnCode)
{
    m_settingNamePanel->hide();
    if (returnCode != kSheetOk) {
        return;
    }
    switch (m_actionCode) {
    case DuplicateAction:
        duplicate();
        break;
    case RenameAction:
        rename();
        break;
    default:
        // Only the two actions set by showNameSheet are expected; any other code is logged and
        // ignored.
        logf("Unknown action code:%d", static_cast<int>(m_actionCode));
        break;
    }
}

void SettingsController::duplicate()
{
    const std::string name = m_namePanel->nameField->text().trimmed().toStdString();
    const std::string source = m_sheetKey;
    // The same checks as the OK button, on the trimmed text.
    if (source.empty() || !nameSheetProblem(QString::fromStdString(name)).isEmpty()) {
        return;
    }
    storeSettings([&](Value::Dictionary& stored) {
        // Looked up in the freshly read dictionary, not in the model.
        const auto it = stored.find(source);
        if (it == stored.end()) {
            return; // deleted meanwhile: nothing to copy
        }
        // The copy keeps every field of the source; only its name changes, and it gets a new key.
        Value copy = it->second;
        copy.set(kSettingName, Value(name));
        stored[newKey(name, stored)] = std::move(copy);
    });
}

void SettingsController::rename()
{
    const std::string name = m_namePanel->nameField->text().trimmed().toStdString();
    const std::string key = m_sheetKey;
    if (key.empty() || !nameSheetProblem(QString::fromStdString(name)).isEmpty()) {
        return;
    }
    storeSettings([&](Value::Dictionary& stored) {
        // A setting deleted meanwhile is silently not renamed.
        if (const auto it = stored.find(key); it != stored.end()) {
            it->second.set(kSettingName, Value(name));
        }
    });
}

void SettingsController::exportSettings()
{
    // Export needs a selection only, no authentication.
    const auto key = m_model->keyAtRow(selectedRow());
    if (!key) {
        return;
    }
    const Value setting = m_model->settings().at(*key);
    const QString cleaned =
        QString::fromStdString(settingsfile::cleanedFileName(stringValueOf(setting.get(kSettingName))));
    const QString suggested =
        QDir::home().filePath(QStringLiteral("%1.%2").arg(cleaned, QLatin1String(settingsfile::kExtension)));
    QString path = m_savePathChooser(this, suggested);
    if (path.isEmpty()) {
        return;
    }
    const QString suffix = QStringLiteral(".") + QLatin1String(settingsfile::kExtension);
    if (!path.endsWith(suffix)) {
        // The file written is not the one the dialog confirmed: ask again before replacing it.
        path += suffix;
        if (QFileInfo::exists(path)) {
            const auto answer =
                MessageBox::ask(this, QMessageBox::Warning, tr("Replace File"),
                                tr("\"%1\" already exists. Do you want to replace it?").arg(path),
                                { { QMessageBox::Cancel, tr("Cancel") }, { QMessageBox::Ok, tr("Replace") } });
            if (answer != QMessageBox::Ok) {
                return;
            }
        }
    }
    if (!settingsfile::writeSettingFile(path.toStdString(), setting)) {
        // errno is copied at once, before other calls can change it.
        const int error = errno;
        MessageBox::warningSheet(this, tr("Export Failed"),
                                 tr("The setting could not be written to \"%1\": %2")
                                     .arg(path, QString::fromLocal8Bit(std::strerror(error))),
                                 tr("OK"));
    }
}

void SettingsController::importSettings()
{
    // Readiness is checked before the file dialog, so a refused import never asks for a file.
    if (!readyToStore()) {
        return;
    }
    const QString path = m_openPathChooser(this, QDir::homePath());
    if (path.isEmpty()) {
        return;
    }
    std::string problem;
    const std::optional<Value> setting = settingsfile::readSettingFile(path.toStdString(), problem);
    if (!setting) {
        MessageBox::warningSheet(this, tr("Import Refused"),
                                 tr("The file \"%1\" was not imported: %2.")
                                     .arg(path, QString::fromStdString(escapedControlCharacters(problem))),
                                 tr("OK"));
        return;
    }
    const std::string name = stringValueOf(setting->get(kSettingName));
    // An imported setting always gets a new key, even when its name matches a stored one.
    storeSettings([&](Value::Dictionary& stored) { stored[newKey(name, stored)] = *setting; });
}

void SettingsController::chooseSettingsToCompare()
{
    const auto selected = m_model->keyAtRow(selectedRow());
    if (!selected) {
        QApplication::beep();
        return;
    }
    QMenu others(this);
    // The menu lists every setting except the selected one, by name.
    for (const std::string& key : m_model->keys()) {
        if (key == *selected) {
            continue;
        }
        const Value& setting = m_model->settings().at(key);
        QAction* item = others.addAction(QString::fromStdString(stringValueOf(setting.get(kSettingName))));
        // Both keys are captured by value, so each item compares the pair it was made for.
        connect(item, &QAction::triggered, this, [this, from = *selected, to = key] { compareSettings(from, to); });
    }
    // With only one setting there is nothing to compare with, so it beeps.
    if (others.isEmpty()) {
        QApplication::beep();
        return;
    }
    auto* button = findChild<QPushButton*>(QStringLiteral("compareButton"));
    // The menu opens under the compare button, or at the mouse if the button is not found; exec
    // blocks until it closes.
    others.exec(button != nullptr ? button->mapToGlobal(QPoint(0, button->height())) : QCursor::pos());
}

RuleDiffWindow* SettingsController::compareSettings(const std::string& fromKey, const std::string& toKey)
{
    const auto& settings = m_model->settings();
    const auto from = settings.find(fromKey);
    const auto to = settings.find(toKey);
    if (from == settings.end() || to == settings.end()) {
        // Null when either setting has gone from the model.
        return nullptr;
    }
    const std::string fromName = stringValueOf(from->second.get(kSettingName));
    const std::string toName = stringValueOf(to->second.get(kSettingName));
    const std::string difference = RuleDiffWindow::settingsDifference(from->second, fromName, to->second, toName);
    // The window deletes itself when closed, so the returned pointer is valid only while it is
    // open.
    return RuleDiffWindow::showDifference(
        tr("Rules of “%1” and “%2”").arg(QString::fromStdString(fromName), QString::fromStdString(toName)),
        QString::fromStdString(difference), this);
}

} // namespace kw::app
