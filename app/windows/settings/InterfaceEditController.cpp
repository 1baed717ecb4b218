/*
 * Edits the interface list of the settings document's current setting, shown in a table fed by
 * ArrayTableDataSource. readInterfaces fixes the setting key shared by every other method and
 * reloads the rows. Add and edit open one window-modal sheet; they record m_sheetMode and
 * m_editRow, which sheetProblem and sheetDidEnd read once the sheet returns. Every change builds a
 * fresh rows array from the table's rows and hands it to writeInterfaceList. That method stores it
 * only into the same setting that was read; otherwise the change is dropped and the table re-read.
 * Stored changes come back through reloadStoredState.
 */
#include "InterfaceEditController.h"

#include "adapters/FieldInput.h"
#include "adapters/Gateway.h"
#include "adapters/Network.h"
#include "adapters/Resources.h"
#include "adapters/SettingsStore.h"
#include "models/ArrayTableDataSource.h"
#include "ui_InterfaceEditController.h"
#include "ui_InterfaceSheet.h"
#include "widgets/MessageBox.h"
#include "widgets/ViewExtensions.h"
#include "windows/WindowSet.h"

#include <QApplication>
#include <QHeaderView>

namespace kw::app {

using namespace kw::keys;

InterfaceEditController& InterfaceEditController::sharedInstance()
{
    // Returns the one instance held by the current window set.
    return WindowSet::current().interfaces();
}

void InterfaceEditController::releaseSharedInstance()
{
    if (WindowSet* set = WindowSet::existing()) {
        // If the window set returns a null pointer here, delete does nothing.
        delete set->existingInterfaces();
    }
}

InterfaceEditController::InterfaceEditController(IPFWManager& gateway, SettingsStore& settings,
                                                 NotificationBridge& bridge, QWidget* parent)
    : StoredStateWindow(gateway, settings, bridge, kFrameName, parent)
    , m_ui(std::make_unique<Ui::InterfaceEditController>())
    , m_sheet(std::make_unique<Ui::InterfaceSheet>())
    , m_editPanel(new QDialog(this))
    , m_dataSource(new ArrayTableDataSource(this))
{
    m_ui->setupUi(this);
    installCloseKeys(*this);
    m_ui->tableView->setAccessibleName(tr("Interfaces"));
    setObjectName(QStringLiteral("InterfaceEditController"));
    m_sheet->setupUi(m_editPanel);
    // Window-modal: the sheet blocks this window only, not the rest of the application.
    m_editPanel->setWindowModality(Qt::WindowModal);
    windowDidLoad();
}

InterfaceEditController::~InterfaceEditController()
{
    waitForJobs(60000);
}

void InterfaceEditController::windowDidLoad()
{
    setWindowIcon(Resources::image(QStringLiteral("keepwall")));
    // Column 0 shows the label key and column 1 the name key of each row's dictionary.
    m_dataSource->setColumns({ QString::fromLatin1(kInterfaceLabel), QString::fromLatin1(kInterfaceName) },
                             { tr("Label"), tr("Interface") });
    m_dataSource->setTableView(m_ui->tableView);
    // The label column takes the spare width; the name column is as wide as its longest text.
    m_ui->tableView->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_ui->tableView->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    connect(m_ui->tableView, &QAbstractItemView::doubleClicked, this, &InterfaceEditController::editInterface);

    connect(m_ui->addButton, &QPushButton::clicked, this, &InterfaceEditController::addInterface);
    connect(m_ui->editButton, &QPushButton::clicked, this, &InterfaceEditController::editInterface);
    connect(m_ui->deleteButton, &QPushButton::clicked, this, &InterfaceEditController::deleteInterface);
    setLock(m_ui->lockButton, m_ui->lockLabel, m_ui->buttonMatrix);

    // OK checks the fields first. On a problem the warning appears over the sheet, and the sheet
    // stays open with its text intact.
    connect(m_sheet->okButton, &QPushButton::clicked, this, [this] {
        const QString problem = sheetProblem();
        if (!problem.isEmpty()) {
            MessageBox::warningSheet(m_editPanel, tr("Invalid Interface"), problem, tr("OK"));
            return;
        }
        // Ending the sheet emits finished, which runs sheetDidEnd with this code.
        m_editPanel->done(kSheetOk);
    });
    // Cancel ends with 0, which sheetDidEnd ignores.
    connect(m_sheet->cancelButton, &QPushButton::clicked, m_editPanel, [this] { m_editPanel->done(0); });
    connect(m_editPanel, &QDialog::finished, this, &InterfaceEditController::sheetDidEnd);

    // Built once when the window loads, so the combo offers the services present at that moment.
    buildInterfaceCombo();
    readInterfaces();
    restoreFrame(580, 320);
    showAuthenticationState();
}

void InterfaceEditController::buildInterfaceCombo()
{
    QComboBox* combo = m_sheet->interfaceCombo;
    combo->clear();
    for (const KWService& service : KWLocation::currentLocation().services()) {
        // A PPP service's device name is "ppp0" whatever its configured device.
        if (const auto name = service.deviceName()) {
            combo->addItem(QString::fromStdString(*name));
        }
    }
}

void InterfaceEditController::readInterfaces()
{
    const SettingsDocument document = m_settings.read();
    m_settingKey = document.currentSettingsKey();
    // A current key whose setting is missing counts as no setting.
    const Value* setting = m_settingKey ? document.settingForKey(*m_settingKey) : nullptr;
    if (setting == nullptr) {
        m_settingKey.reset(); // nothing to edit: a list stored here would make a setting of its own
    }
    const Value* list = setting != nullptr ? setting->get(kInterfaceList) : nullptr;
    // The selection is kept by row index, not by content. If row 3 was selected and only two rows
    // remain, selectRow clears the selection.
    const int selected = selectedRow();
    // A missing list, or a value that is not an array, gives an empty table.
    m_dataSource->setObjectArray(list != nullptr && list->isArray() ? *list->array() : Value::Array {});
    m_dataSource->reloadData();
    selectRow(selected);
    // With no setting the title shows empty quotes.
    const std::string name = setting != nullptr ? stringValueOf(setting->get(kSettingName)) : std::string();
    setWindowTitle(QStringLiteral("Interfaces for '%1'").arg(QString::fromStdString(name)));
}

Value InterfaceEditController::getInterfaceDefaults()
{
    const Value& defaults = Resources::propertyList(QStringLiteral("InterfaceDefaults"));
    const Value::Array* entries = defaults.array();
    // With three entries the third is the template. An empty or non-array property list gives an
    // empty dictionary.
    return entries != nullptr && !entries->empty() ? entries->back() : Value(Value::Dictionary {});
}

void InterfaceEditController::selectRow(int row)
{
    if (row < 0 || row >= m_dataSource->count()) {
        m_ui->tableView->clearSelection();
        return;
    }
    m_ui->tableView->selectRow(row);
}

int InterfaceEditController::selectedRow() const
{
    const QItemSelectionModel* selection = m_ui->tableView->selectionModel();
    const QModelIndexList rows = selection != nullptr ? selection->selectedRows() : QModelIndexList();
    // The first selected row, or -1 when nothing is selected.
    return rows.isEmpty() ? -1 : rows.first().row();
}

void InterfaceEditController::addInterface()
{
    // Adding needs a setting to write into and no store in progress; otherwise it beeps.
    if (!m_settingKey || m_jobs.running() > 0) {
        QApplication::beep();
        return;
    }
    // The fields keep what they showed last.
    m_sheetMode = SheetMode::Add;
    // -1 matches no row, so the duplicate check in sheetProblem compares the new name with every
    // row.
    m_editRow = -1;
    m_editPanel->setWindowTitle(tr("Add Interface"));
    m_editPanel->open();
}

void InterfaceEditController::editInterface()
{
    const int row = selectedRow();
    if (row < 0) {
        return;
    }
    if (!m_settingKey) {
        QApplication::beep();
        return;
    }
    // Editing stops here when readyToStore refuses.
    if (!readyToStore()) {
        return;
    }
    const Value record = m_dataSource->objectAtRow(row);
    m_sheet->labelField->setText(QString::fromStdString(stringValueOf(record.get(kInterfaceLabel))));
    m_sheet->interfaceCombo->setEditText(QString::fromStdString(stringValueOf(record.get(kInterfaceName))));
    m_sheetMode = SheetMode::Edit;
    m_editRow = row;
    m_editPanel->setWindowTitle(tr("Edit Interface"));
    m_editPanel->open();
}

QString InterfaceEditController::sheetProblem() const
{
    // Both fields are trimmed exactly as sheetDidEnd trims them, so the text checked is the text
    // stored.
    const QString name = m_sheet->interfaceCombo->currentText().trimmed();
    const QString label = m_sheet->labelField->text().trimmed();
    // The name is written after "via" in every rule of the interface's block.
    if (name.isEmpty()) {
        return tr("An interface needs a name, such as en0.");
    }
    // unsafeFieldText's own message is shown when it finds a problem.
    if (auto unsafe = unsafeFieldText(name)) {
        return *unsafe;
    }
    if (name.contains(QLatin1Char(' '))) {
        return tr("An interface name cannot hold blanks.");
    }
    // A label is written in a comment line only, where "#" is harmless.
    if (fieldFault(label, { .commentSignAllowed = true }) != FieldFault::None) {
        return tr("A label cannot hold line breaks or other control characters.");
    }
    // The configuration window finds each interface's page by its name.
    const Value::Array& rows = m_dataSource->rows();
    for (std::size_t row = 0; row < rows.size(); ++row) {
        // The row being edited is skipped, so keeping its own name passes. When row 1 holds "en0",
        // editing row 1 and keeping "en0" passes, while adding "en0" is refused.
        if (static_cast<int>(row) != m_editRow && stringValueOf(rows[row].get(kInterfaceName)) == name.toStdString()) {
            return tr("The setting already has the interface %1.").arg(name);
        }
    }
    return {};
}

void InterfaceEditController::sheetDidEnd(int returnCode)
{
    // The sheet is hidden whatever the code; only kSheetOk goes on.
    m_editPanel->hide();
    if (returnCode != kSheetOk) {
        return;
    }
    const Value name(m_sheet->interfaceCombo->currentText().trimmed().toStdString());
    const Value label(m_sheet->labelField->text().trimmed().toStdString());
    // A copy: the table itself changes only when the stored list is read back.
    Value::Array rows = m_dataSource->rows();
    if (m_sheetMode == SheetMode::Edit) {
        if (m_editRow < 0 || m_editRow >= static_cast<int>(rows.size())) {
            return; // the row went away while the sheet was open
        }
        // Every other field of the interface (filters, policies) stays as it is.
        Value& record = rows[static_cast<std::size_t>(m_editRow)];
        record.set(kInterfaceName, name);
        record.set(kInterfaceLabel, label);
    } else {
        // A new interface starts as a copy of the template, then gets its name and label.
        Value record = getInterfaceDefaults();
        record.set(kInterfaceName, name);
        record.set(kInterfaceLabel, label);
        rows.push_back(std::move(record));
    }
    writeInterfaceList(std::move(rows));
}

void InterfaceEditController::deleteInterface()
{
    const int row = selectedRow();
    if (row < 0 || !m_settingKey || m_jobs.running() > 0) {
        return;
    }
    const auto answer = MessageBox::ask(this, QMessageBox::Warning, QStringLiteral("Confirm Delete"),
                                        QStringLiteral("Are you sure you want to delete the interface?\n"
                                                       "(This cannot be undone)"),
                                        { { QMessageBox::Ok, tr("OK") }, { QMessageBox::Cancel, tr("Cancel") } });
    // Anything but OK, including closing the question, keeps the interface.
    if (answer != QMessageBox::Ok) {
        return;
    }
    // Rows are fetched again after the modal question, and the index is checked against them,
    // because the list may have been re-read while the question was open.
    Value::Array rows = m_dataSource->rows();
    if (row >= static_cast<int>(rows.size())) {
        return;
    }
    rows.erase(rows.begin() + row);
    writeInterfaceList(std::move(rows));
}

void InterfaceEditController::writeInterfaceList(Value::Array rows)
{
    // Read again here instead of relying on the table, so the other settings are taken as they are
    // stored now.
    const SettingsDocument read = m_settings.read();
    Value::Dictionary stored = read.storedSettings();
    // The rows belong to the setting they were read from: when another setting became current
    // meanwhile, they are not written into it.
    const auto current = read.currentSettingsKey();
    const auto it = m_settingKey ? stored.find(*m_settingKey) : stored.end();
    // If another window deleted the setting, it is not found; if another setting became current,
    // the keys differ. In both cases the change is dropped with a beep and the table re-read.
    if (!m_settingKey || current != m_settingKey || it == stored.end()) {
        QApplication::beep();
        readInterfaces();
        return;
    }
    // The gateway must authenticate and then report itself authenticated; if either fails, the
    // change is dropped the same way.
    if (!m_gateway.authenticate() || !m_gateway.isAuthenticated()) {
        QApplication::beep();
        readInterfaces();
        return;
    }
    // Only this setting's interface list is replaced; every other key of it and of the document
    // stays as read.
    it->second.set(kInterfaceList, Value(std::move(rows)));
    store(SettingsStore::documentWith(std::move(stored)));
}

} // namespace kw::app
