/*
 * One interface's quick panel: a firewall check box, two allow/deny button groups for the default
 * actions, a filter table backed by FilterTableModel, a filter edit sheet and an interface options
 * sheet. readSettings fills the controls from an interface dictionary, flushSettings reads them
 * back into one, and storedForm normalizes a stored dictionary without any widgets. Every edit
 * path ends in valueChanged, which emits quickConfigValueChanged. Rule text comes from
 * IPFWInterface::appendPanelFirewallRules, and the rule numbers and My Computer hosts it hands
 * back are written into the filters. The panel starts locked; enableControls and disableControls
 * keep m_controlsEnabled, and the dependent controls follow the check box.
 */
#include "QuickTabController.h"

#include "adapters/Document.h"
#include "adapters/Gateway.h"
#include "adapters/QuickFilters.h"
#include "adapters/Resources.h"
#include "ui_QuickTabController.h"
#include "windows/quick/InterfaceOptionsSheet.h"
#include "windows/quick/QuickSheetSupport.h"

#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QHeaderView>
#include <QMimeData>

namespace kw::app {

using namespace kw::keys;
using namespace kw::app::quick;


namespace {

// A panel's filter after its rules were generated: the rule number it got, and the My Computer
// addresses put in its place.
void recordNumbering(Value& filter, IPFWInterface::NumberedFilter& got)
{
    // The filter's order number is replaced by the number generation assigned. Each host is set
    // only when generation supplied one, and it is moved out of got, so each NumberedFilter serves
    // one filter only.
    filter.set(ServiceFilterOrderNumber, Value::integer(got.ruleNumber));
    if (got.srcHost) {
        filter.set(ServiceFilterSrcHost, Value(std::move(*got.srcHost)));
    }
    if (got.dstHost) {
        filter.set(ServiceFilterDstHost, Value(std::move(*got.dstHost)));
    }
}

// The groups' first choices, as the constructor selects them.
constexpr std::int64_t kInitialIncomingDefault = 1;
constexpr std::int64_t kInitialOutgoingDefault = 0;

} // namespace

// The edit sheet's lambda reads the options sheet only when it is called, so it does not matter
// that the sheet is built on the next line.
QuickTabController::QuickTabController(IPFWManager& gateway, QWidget* parent)
    : QWidget(parent)
    , m_gateway(gateway)
    , m_ui(std::make_unique<Ui::QuickTabController>())
    , m_editPanel(new FilterSheet([this] { return m_interfaceOptionsPanel->hostForMyComputer(); }, *this))
    , m_interfaceOptionsPanel(new InterfaceOptionsSheet(this))
    , m_incomingDefaultMatrix(new QButtonGroup(this))
    , m_outgoingDefaultMatrix(new QButtonGroup(this))
    , m_dataSource(new FilterTableModel(this))
{
    m_ui->setupUi(this);
    // The button ids are the stored tags: 0 allow, 1 deny. checkedTag, selectTag and flushSettings
    // all rely on this mapping.
    m_incomingDefaultMatrix->addButton(m_ui->incomingAllow, 0);
    m_incomingDefaultMatrix->addButton(m_ui->incomingDeny, 1);
    m_outgoingDefaultMatrix->addButton(m_ui->outgoingAllow, 0);
    m_outgoingDefaultMatrix->addButton(m_ui->outgoingDeny, 1);
    selectTag(m_incomingDefaultMatrix, kInitialIncomingDefault);
    selectTag(m_outgoingDefaultMatrix, kInitialOutgoingDefault);

    m_dataSource->setTableView(m_ui->ruleTable);
    m_ui->ruleTable->verticalHeader()->hide();
    m_ui->ruleTable->setAccessibleName(tr("Filters"));
    m_ui->ruleTable->verticalHeader()->setDefaultSectionSize(40);
    m_ui->ruleTable->horizontalHeader()->setStretchLastSection(true);
    // Every model column gets its width from the model; the last column then stretches to fill the
    // rest.
    for (int column = 0; column < FilterTableModel::ColumnCount; ++column) {
        m_ui->ruleTable->setColumnWidth(column,
                                        FilterTableModel::initialWidth(static_cast<FilterTableModel::Column>(column)));
    }

    connect(m_ui->enableFirewall, &QCheckBox::clicked, this, &QuickTabController::firewallToggled);
    connect(m_incomingDefaultMatrix, &QButtonGroup::idClicked, this, &QuickTabController::defaultMatrixChanged);
    connect(m_outgoingDefaultMatrix, &QButtonGroup::idClicked, this, &QuickTabController::defaultMatrixChanged);
    connect(m_interfaceOptionsPanel, &InterfaceOptionsSheet::addressTypeChanged, this,
            &QuickTabController::ipAddressTypeToggled);
    connect(m_interfaceOptionsPanel, &InterfaceOptionsSheet::nameServerTypeChanged, this,
            &QuickTabController::dnsTypeChanged);
    connect(m_ui->optionsButton, &QPushButton::clicked, this, &QuickTabController::showInterfaceOptions);
    connect(m_ui->addButton, &QPushButton::clicked, this, &QuickTabController::addRule);
    connect(m_ui->editButton, &QPushButton::clicked, this, &QuickTabController::editRule);
    connect(m_ui->deleteButton, &QPushButton::clicked, this, &QuickTabController::deleteRule);
    connect(m_ui->ruleTable, &QTableView::doubleClicked, this, &QuickTabController::editRule);
    // Edits made inside the table model, such as drops, reach the window through the same signal
    // as control edits.
    connect(m_dataSource, &ArrayTableDataSource::valueChanged, this, &QuickTabController::valueChanged);
    connect(m_editPanel, &QDialog::finished, this, &QuickTabController::sheetDidEnd);
    connect(m_interfaceOptionsPanel, &InterfaceOptionsSheet::optionsConfirmed, this, &QuickTabController::valueChanged);
    connect(m_interfaceOptionsPanel, &InterfaceOptionsSheet::optionChanged, this, &QuickTabController::valueChanged);
    // Sets the labels for the initial choices, which also emits one change signal. The panel then
    // stays locked until enableControls is called.
    defaultMatrixChanged();
    disableControls();
}

QuickTabController::~QuickTabController() = default;

QDialog& QuickTabController::editPanel() const
{
    return *m_editPanel;
}

QDialog& QuickTabController::advFilterPanel() const
{
    return m_editPanel->advFilterPanel();
}

QDialog& QuickTabController::interfaceOptionsPanel() const
{
    return *m_interfaceOptionsPanel;
}

const Value& QuickTabController::panelAttributes() const
{
    return m_editPanel->panelAttributes();
}

void QuickTabController::readSettings(const Value& interface)
{
    // A default key that is absent keeps the button group's current choice rather than resetting
    // it. A filter that is not a dictionary becomes an empty dictionary, so the row count matches
    // the list: ["x", {...}] gives two rows, the first one empty.
    m_interface = stringValueOf(interface.get(kInterfaceName));
    m_interfaceLabel = textOf(interface, kInterfaceLabel);
    m_ui->enableFirewall->setChecked(integerOf(interface, kEnableFirewall) > 0);
    m_ui->firewallEnabled->setPixmap(
        Resources::image(m_ui->enableFirewall->isChecked() ? QStringLiteral("Enable") : QStringLiteral("Disable"))
            .pixmap(24, 24));
    if (interface.get(kDefaultOutgoingAllow) != nullptr) {
        selectTag(m_outgoingDefaultMatrix, static_cast<int>(integerOf(interface, kDefaultOutgoingAllow)));
    }
    if (interface.get(kDefaultIncomingAllow) != nullptr) {
        selectTag(m_incomingDefaultMatrix, static_cast<int>(integerOf(interface, kDefaultIncomingAllow)));
    }
    Value::Array filters;
    if (const Value* list = interface.get(kFilterList); list != nullptr && list->array() != nullptr) {
        for (const Value& filter : *list->array()) {
            filters.push_back(filter.isDictionary() ? filter : Value(Value::Dictionary {}));
        }
    }
    m_interfaceOptionsPanel->readSettings(interface);
    m_dataSource->setObjectArray(std::move(filters));
    // Refreshes the default labels for the groups just read; this also emits
    // quickConfigValueChanged.
    defaultMatrixChanged();
    // Only an unlocked panel re-enables its controls, and it does so from the check box just read.
    // A locked panel keeps everything disabled.
    if (m_controlsEnabled) {
        enableControls();
    }
}

// Builds the full interface dictionary from the controls: the firewall flag as 1 or 0, the table
// rows, both tags, then the option sheet's own keys.
Value QuickTabController::flushSettings() const
{
    Value interface(Value::Dictionary {});
    interface.set(kEnableFirewall, Value::integer(m_ui->enableFirewall->isChecked() ? 1 : 0));
    interface.set(kFilterList, Value(m_dataSource->rows()));
    interface.set(kInterfaceName, Value(m_interface));
    interface.set(kInterfaceLabel, Value(m_interfaceLabel.toStdString()));
    interface.set(kDefaultOutgoingAllow, Value::integer(checkedTag(m_outgoingDefaultMatrix)));
    interface.set(kDefaultIncomingAllow, Value::integer(checkedTag(m_incomingDefaultMatrix)));
    m_interfaceOptionsPanel->flushSettings(interface);
    return interface;
}

// Normalizes a stored interface that has no panel. The argument is taken by value so its filter
// list can be moved out. The enable flag becomes 1 when it is above 0 and 0 otherwise (5 gives 1,
// -1 gives 0). Non-dictionary filters are replaced in place.
Value QuickTabController::storedForm(Value interface)
{
    const auto tag = [&interface](const char* key) { return static_cast<int>(integerOf(interface, key)); };
    Value stored(Value::Dictionary {});
    stored.set(kEnableFirewall, Value::integer(integerOf(interface, kEnableFirewall) > 0 ? 1 : 0));
    Value::Array filters;
    if (Value* list = interface.get(kFilterList); list != nullptr && list->array() != nullptr) {
        filters = std::move(*list->array());
        for (Value& filter : filters) {
            if (!filter.isDictionary()) {
                filter = Value(Value::Dictionary {});
            }
        }
    }
    stored.set(kFilterList, Value(std::move(filters)));
    stored.set(kInterfaceName, Value(stringValueOf(interface.get(kInterfaceName))));
    stored.set(kInterfaceLabel, Value(textOf(interface, kInterfaceLabel).toStdString()));
    // A present tag goes to selectedTag together with the initial value. An absent key stores the
    // initial value: outgoing 0 (allow), incoming 1 (deny).
    stored.set(kDefaultOutgoingAllow,
               Value::integer(interface.get(kDefaultOutgoingAllow) != nullptr
                                  ? selectedTag(tag(kDefaultOutgoingAllow), kInitialOutgoingDefault)
                                  : kInitialOutgoingDefault));
    stored.set(kDefaultIncomingAllow,
               Value::integer(interface.get(kDefaultIncomingAllow) != nullptr
                                  ? selectedTag(tag(kDefaultIncomingAllow), kInitialIncomingDefault)
                                  : kInitialIncomingDefault));
    InterfaceOptionsSheet::flushStoredForm(interface, stored);
    return stored;
}

bool QuickTabController::isFirewallEnabled() const
{
    return m_ui->enableFirewall->isChecked();
}

std::string QuickTabController::interfaceName() const
{
    // The page name "pppoe0" is replaced by IPFWManager::pppoeName() for rule text; every other
    // name is used as it stands.
    return m_interface == "pppoe0" ? IPFWManager::pppoeName() : m_interface;
}

// The dependent controls follow the check box alone. The check box itself is left as
// enableControls or disableControls set it.
void QuickTabController::applyDependentEnabling()
{
    const bool on = m_ui->enableFirewall->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*> { m_ui->optionsButton, m_ui->addButton, m_ui->editButton,
                                                        m_ui->deleteButton, m_ui->incomingAllow, m_ui->incomingDeny,
                                                        m_ui->outgoingAllow, m_ui->outgoingDeny }) {
        w->setEnabled(on);
    }
    m_interfaceOptionsPanel->enableAddressChoice(on);
}

void QuickTabController::enableControls()
{
    m_controlsEnabled = true;
    m_ui->enableFirewall->setEnabled(true);
    m_dataSource->setAcceptDrops(true);
    applyDependentEnabling();
}

// Unlike the dependent set, locking also disables the check box itself and stops the table from
// accepting drops.
void QuickTabController::disableControls()
{
    m_controlsEnabled = false;
    for (QWidget* w : std::initializer_list<QWidget*> { m_ui->enableFirewall, m_ui->optionsButton, m_ui->addButton,
                                                        m_ui->editButton, m_ui->deleteButton, m_ui->incomingAllow,
                                                        m_ui->incomingDeny, m_ui->outgoingAllow, m_ui->outgoingDeny }) {
        w->setEnabled(false);
    }
    m_interfaceOptionsPanel->enableAddressChoice(false);
    m_dataSource->setAcceptDrops(false);
}

// QCheckBox::clicked fires only for user clicks, so setChecked in readSettings never lands here;
// readSettings sets the pixmap itself.
void QuickTabController::firewallToggled()
{
    m_ui->firewallEnabled->setPixmap(
        Resources::image(m_ui->enableFirewall->isChecked() ? QStringLiteral("Enable") : QStringLiteral("Disable"))
            .pixmap(24, 24));
    applyDependentEnabling();
    valueChanged();
}

void QuickTabController::ipAddressTypeToggled()
{
    // The options sheet gets the firewall state, so the address field can follow both the address
    // type and the check box.
    m_interfaceOptionsPanel->updateAddressField(m_ui->enableFirewall->isChecked());
    valueChanged();
}

void QuickTabController::dnsTypeChanged()
{
    // Only refreshes the name server field and emits no change signal of its own.
    m_interfaceOptionsPanel->updateNameServerField();
}

void QuickTabController::defaultMatrixChanged()
{
    // Tag 0 picks the Allow text and any other tag picks the Deny text.
    m_ui->incomingDefaultLabel->setText(
        firewallLabel(checkedTag(m_incomingDefaultMatrix) == 0 ? "AllowIncomingDefault" : "DenyIncomingDefault"));
    m_ui->outgoingDefaultLabel->setText(
        firewallLabel(checkedTag(m_outgoingDefaultMatrix) == 0 ? "AllowOutgoingDefault" : "DenyOutgoingDefault"));
    valueChanged();
}

void QuickTabController::showInterfaceOptions()
{
    m_interfaceOptionsPanel->showOptions();
}

void QuickTabController::valueChanged()
{
    emit quickConfigValueChanged();
}

int QuickTabController::selectedRow() const
{
    const QModelIndexList rows = m_ui->ruleTable->selectionModel()->selectedRows();
    // Gives -1 when nothing is selected. With several rows selected, only the first counts for
    // inserting and editing.
    return rows.isEmpty() ? -1 : rows.first().row();
}

void QuickTabController::selectRow(int row)
{
    m_ui->ruleTable->selectRow(row);
}

void QuickTabController::addRule()
{
    // Only an unlocked panel whose firewall is on takes new filters.
    if (!m_ui->addButton->isEnabled()) {
        // The add button is enabled only when the panel is unlocked and the firewall box is
        // checked, as applyDependentEnabling and disableControls set it.
        return;
    }
    m_editPanel->showNewFilter();
    // The context must be set before open(), because sheetDidEnd reads it when finished fires.
    m_context = SheetContext::Add;
    m_editPanel->open();
}

bool QuickTabController::addRuleWithPrefill(const FilterPrefill& prefill)
{
    addRule();
    // The context alone can be left over from an earlier add. Visibility shows that this call
    // really opened the sheet.
    if (m_context != SheetContext::Add || !m_editPanel->isVisible()) {
        return false;
    }
    m_editPanel->applyPrefill(prefill);
    return true;
}

void QuickTabController::editRule()
{
    const int row = selectedRow();
    // These checks mirror the add button's conditions, so an edit by double-click is refused while
    // the panel is locked or the firewall is off.
    if (row < 0 || !m_ui->enableFirewall->isEnabled() || !m_ui->enableFirewall->isChecked()) {
        return;
    }
    // The sheet edits a copy: Cancel leaves the filter as it was.
    m_editPanel->showFilter(m_dataSource->objectAtRow(row));
    m_context = SheetContext::Edit;
    m_editPanel->open();
}

void QuickTabController::deleteRule()
{
    const QModelIndexList rows = m_ui->ruleTable->selectionModel()->selectedRows();
    if (rows.isEmpty()) {
        return;
    }
    // By row: two equal filters (a copy pasted) are still two rows, and only the chosen goes.
    std::vector<int> doomed;
    for (const QModelIndex& index : rows) {
        doomed.push_back(index.row());
    }
    // Rows are removed through the model in one call; reloadData then refreshes the view and the
    // window is told of the change.
    m_dataSource->removeRows(std::move(doomed));
    m_dataSource->reloadData();
    valueChanged();
}

void QuickTabController::serviceChanged()
{
    m_editPanel->serviceChanged();
}

void QuickTabController::actionMenuChanged()
{
    m_editPanel->actionMenuChanged();
}

void QuickTabController::srcHostChanged()
{
    m_editPanel->srcHostChanged();
}

void QuickTabController::dstHostChanged()
{
    m_editPanel->dstHostChanged();
}

void QuickTabController::advancedFilterOptions()
{
    m_editPanel->advancedFilterOptions();
}

void QuickTabController::sheetDidEnd(int returnCode)
{
    // Any code other than kSheetOk discards the sheet's contents.
    m_editPanel->hide();
    if (returnCode != kSheetOk) {
        return;
    }
    Value filter = m_editPanel->filterFromControls();
    // The selection is read now, when the sheet closes, not when it opened. If the selection is
    // gone by then, an edit is dropped.
    const int row = selectedRow();
    if (m_context == SheetContext::Add) {
        // The order number comes from the row count before insertion: with 3 rows this is
        // orderNumberOfRow(3), even when the filter is then inserted above the selected row.
        filter.set(ServiceFilterOrderNumber, Value::integer(FilterTableModel::orderNumberOfRow(m_dataSource->count())));
        if (row >= 0) {
            m_dataSource->insertObject(std::move(filter), row);
        } else {
            m_dataSource->addObject(std::move(filter));
        }
    } else {
        if (row < 0) {
            return;
        }
        filter.set(ServiceFilterOrderNumber, Value::integer(FilterTableModel::orderNumberOfRow(row)));
        m_dataSource->replaceRow(row, std::move(filter));
    }
    m_dataSource->reloadData();
    valueChanged();
}

void QuickTabController::appendFirewallRules(const Value& interface, std::string& text, std::int64_t startingAt)
{
    // Only the name is taken from the argument. The rules are generated from the panel's controls
    // through flushSettings.
    m_interface = stringValueOf(interface.get(kInterfaceName));
    std::vector<IPFWInterface::NumberedFilter> numbered;
    IPFWInterface::appendPanelFirewallRules(flushSettings(), interfaceName(), text, startingAt, &numbered);
    // Numbering is written back only for rows that exist in both lists; extra entries on either
    // side are skipped.
    for (std::size_t row = 0; row < numbered.size() && static_cast<int>(row) < m_dataSource->count(); ++row) {
        IPFWInterface::NumberedFilter& got = numbered[row];
        m_dataSource->updateRow(static_cast<int>(row), [&got](Value& filter) { recordNumbering(filter, got); });
    }
    // A single dataChanged over the whole table shows the new order numbers and hosts.
    emit m_dataSource->dataChanged(m_dataSource->index(0, 0),
                                   m_dataSource->index(m_dataSource->count() - 1, m_dataSource->columnCount() - 1));
}

// Used for interface pages that have no panel yet. The stored dictionary is renamed and numbered
// in place, just as a shown panel's rows are.
void QuickTabController::appendStoredFirewallRules(Value& stored, const std::string& identifier, std::string& text,
                                                   std::int64_t startingAt)
{
    // As a shown panel does, the interface takes the name its page is known by.
    stored.set(kInterfaceName, Value(identifier));
    const std::string name = identifier == "pppoe0" ? IPFWManager::pppoeName() : identifier;
    std::vector<IPFWInterface::NumberedFilter> numbered;
    IPFWInterface::appendPanelFirewallRules(stored, name, text, startingAt, &numbered);
    Value* list = stored.get(kFilterList);
    Value::Array* filters = list != nullptr ? list->array() : nullptr;
    for (std::size_t row = 0; filters != nullptr && row < numbered.size() && row < filters->size(); ++row) {
        recordNumbering((*filters)[row], numbered[row]);
    }
}

void QuickTabController::handleCopyAction()
{
    const QModelIndexList rows = m_ui->ruleTable->selectionModel()->selectedRows();
    if (rows.isEmpty()) {
        return;
    }
    Value::Array copied;
    std::string rules;
    const std::string name = interfaceName();
    // Copied filters are renumbered from 2000 upward in selection order, and the new numbers are
    // also written back into their table rows.
    std::int64_t number = 2000;
    for (const QModelIndex& index : rows) {
        Value attributes = m_dataSource->objectAtRow(index.row());
        ServiceFilter filter(attributes);
        filter.setRuleNumber(number++);
        m_dataSource->replaceRow(index.row(), filter.serviceAttributes());
        copied.push_back(filter.serviceAttributes());
        rules += filter.ruleTextWithInterface(name);
        rules += '\n';
    }
    auto* mime = new QMimeData;
    // The clipboard carries two forms: the filters as XML under kCopyFlavor for pasting here, and
    // the rule text, one line per filter, as plain text. QClipboard takes ownership of mime.
    mime->setData(QString::fromLatin1(kCopyFlavor), QByteArray::fromStdString(valueToXml(Value(std::move(copied)))));
    mime->setText(QString::fromStdString(rules));
    QApplication::clipboard()->setMimeData(mime);
}

void QuickTabController::handlePasteAction()
{
    const QMimeData* mime = QApplication::clipboard()->mimeData();
    // Only the panel's own format is accepted; plain text on the clipboard is ignored.
    if (mime == nullptr || !mime->hasFormat(QString::fromLatin1(kCopyFlavor))) {
        return;
    }
    const QByteArray xml = mime->data(QString::fromLatin1(kCopyFlavor));
    const auto list = valueFromXml(std::string_view(xml.constData(), static_cast<std::size_t>(xml.size())));
    // XML that does not parse, or is not an array, leaves the table untouched.
    if (!list || list->array() == nullptr) {
        return;
    }
    // Dictionary entries are appended at the end whatever the selection, with the order numbers
    // they were copied with; other entries are skipped.
    for (const Value& filter : *list->array()) {
        if (filter.isDictionary()) {
            m_dataSource->addObject(filter);
        }
    }
    m_dataSource->reloadData();
    valueChanged();
}

} // namespace kw::app
