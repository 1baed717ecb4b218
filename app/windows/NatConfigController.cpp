/*
 * A Qt page that edits the IP sharing part of a setting: a list of gateways, a second list with
 * the port maps of the selected gateway, and a button that starts or stops natd. The m_gateways
 * array is the only copy of the gateways. Every add, edit or delete changes it, then rebuilds the
 * lists from it and emits quickConfigValueChanged. Adding or editing goes through a sheet:
 * m_sheetMode records which action opened it, and the sheet's finished handler writes the result
 * back. readSettings fills the page from a setting's dictionary, and flushSettings builds the
 * dictionary back. Controls are unlocked only while the user is authenticated and natd is stopped.
 */
#include "NatConfigController.h"

#include "adapters/Gateway.h"
#include "adapters/GatewayJob.h"
#include "adapters/Resources.h"
#include "adapters/RuleText.h"
#include "ui_NatConfigController.h"
#include "widgets/TwoLineItemDelegate.h"
#include "windows/sharing/SharingRecords.h"

#include <QApplication>
#include <QListWidget>

namespace kw::app {

using namespace kw::keys;
using sharing::integerOf;
using sharing::textOf;


namespace {

// Builds a fresh gateway record on interface en0. An external (incoming) gateway gets an empty
// port-map list, so it can take redirects at once. An internal one gets kNatAllowLocal set to 1
// instead.
Value newGateway(const char* address, bool external)
{
    Value gateway;
    gateway.set(kNatGatewayIp, Value(address));
    gateway.set(kNatInterface, Value("en0"));
    gateway.set(kNatGatewayExternal, Value::integer(external ? 1 : 0));
    if (external) {
        gateway.set(kPortmapList, Value(Value::Array {}));
    } else {
        gateway.set(kNatAllowLocal, Value::integer(1));
    }
    return gateway;
}

} // namespace

// Both sheets are children of this widget, so Qt deletes them with it.
NatConfigController::NatConfigController(IPFWManager& gateway, QWidget* parent)
    : QWidget(parent)
    , m_gateway(gateway)
    , m_ui(std::make_unique<Ui::NatConfigController>())
    , m_gatewaySheet(new GatewaySheet(this))
    , m_redirectSheet(new RedirectSheet(this))
{
    // setupUi must run first: every later line reaches widgets through m_ui.
    m_ui->setupUi(this);
    for (QListWidget* column : { m_ui->gatewayColumn, m_ui->portMapColumn }) {
        // Item texts hold two lines split by "\n", which this delegate draws.
        column->setItemDelegate(new TwoLineItemDelegate(column));
    }
    m_ui->networkBrowser->setSizes({ 320, 320 });

    // QComboBox::activated fires only on a user's choice, so readSettings can set the current
    // index without counting as an edit.
    connect(m_ui->gatewayInterface, &QComboBox::activated, this, &NatConfigController::gatewayInterfaceChanged);
    connect(m_ui->dynamicAddress, &QCheckBox::clicked, this, &NatConfigController::valueChanged);
    connect(m_ui->enableGateway, &QCheckBox::clicked, this, &NatConfigController::valueChanged);
    connect(m_ui->addGatewayButton, &QPushButton::clicked, this, &NatConfigController::addGateway);
    connect(m_ui->editGatewayButton, &QPushButton::clicked, this, &NatConfigController::editGateway);
    connect(m_ui->deleteGatewayButton, &QPushButton::clicked, this, &NatConfigController::deleteGateway);
    connect(m_ui->addRedirectButton, &QPushButton::clicked, this, &NatConfigController::addRedirect);
    connect(m_ui->editRedirectButton, &QPushButton::clicked, this, &NatConfigController::editRedirect);
    connect(m_ui->deleteRedirectButton, &QPushButton::clicked, this, &NatConfigController::deleteRedirect);
    connect(m_ui->startStopButton, &QPushButton::clicked, this, &NatConfigController::toggleSharing);
    // Also fires when loadGatewayColumn clears or restores the row, so the port-map column always
    // follows the gateway row.
    connect(m_ui->gatewayColumn, &QListWidget::currentRowChanged, this, [this] { loadPortMapColumn(); });
    connect(m_ui->gatewayColumn, &QListWidget::itemClicked, this, &NatConfigController::browserClicked);
    connect(m_ui->gatewayColumn, &QListWidget::itemDoubleClicked, this, &NatConfigController::browserDoubleClicked);
    connect(m_ui->portMapColumn, &QListWidget::itemDoubleClicked, this, &NatConfigController::browserDoubleClicked);

    // finished carries the sheet's result code, which the handlers compare with kSheetOk.
    connect(m_gatewaySheet, &QDialog::finished, this, &NatConfigController::gatewaySheetDidEnd);
    connect(m_redirectSheet, &QDialog::finished, this, &NatConfigController::redirectSheetDidEnd);

    // Window load: the browser, then the running state of natd.
    loadGatewayColumn();
    showRunningState(m_gateway.natdIsRunning());
    // The button stays disabled until userWasAuthenticated enables it.
    m_ui->startStopButton->setEnabled(false);
}

NatConfigController::~NatConfigController() = default;

// Returns a pointer into m_gateways, or nullptr for a row out of range, including -1 when no row
// is current. The pointer is only good until m_gateways is next erased from or appended to.
Value::Dictionary* NatConfigController::gatewayAt(int row)
{
    if (row < 0 || row >= static_cast<int>(m_gateways.size())) {
        return nullptr;
    }
    return m_gateways[static_cast<std::size_t>(row)].dictionary();
}

void NatConfigController::selectGateway(int row)
{
    m_ui->gatewayColumn->setCurrentRow(row);
}

void NatConfigController::selectPortMap(int row)
{
    m_ui->portMapColumn->setCurrentRow(row);
}

// -1 when no gateway row is current.
int NatConfigController::selectedGateway() const
{
    return m_ui->gatewayColumn->currentRow();
}

int NatConfigController::selectedPortMap() const
{
    return m_ui->portMapColumn->currentRow();
}

// The combo shows the interface label and keeps the interface name as item data, so this returns
// the name.
QString NatConfigController::selectedInterfaceName() const
{
    return m_ui->gatewayInterface->currentData().toString();
}

// A dial-up interface locks the dynamic-address box. changeCheck is true only on a user's change
// of interface, so rebuilding the page never overwrites the stored check state.
void NatConfigController::updateDynamicAddressFor(const QString& name, bool changeCheck)
{
    if (sharing::isDialUp(name)) {
        if (changeCheck) {
            m_ui->dynamicAddress->setChecked(true);
        }
        m_ui->dynamicAddress->setEnabled(false);
    } else {
        m_ui->dynamicAddress->setEnabled(true);
    }
}

// dynamicAddress is left out here: whether it is enabled depends on the current interface, through
// updateDynamicAddressFor.
void NatConfigController::enableControls()
{
    for (QWidget* w : std::initializer_list<QWidget*> {
             m_ui->gatewayInterface, m_ui->addGatewayButton, m_ui->editGatewayButton, m_ui->deleteGatewayButton,
             m_ui->addRedirectButton, m_ui->editRedirectButton, m_ui->deleteRedirectButton, m_ui->enableGateway }) {
        w->setEnabled(true);
    }
    // An empty combo has no interface to judge, so the box keeps its state.
    if (m_ui->gatewayInterface->count() > 0) {
        updateDynamicAddressFor(selectedInterfaceName(), false);
    }
}

void NatConfigController::disableControls()
{
    for (QWidget* w : std::initializer_list<QWidget*> {
             m_ui->dynamicAddress, m_ui->gatewayInterface, m_ui->addGatewayButton, m_ui->editGatewayButton,
             m_ui->deleteGatewayButton, m_ui->addRedirectButton, m_ui->editRedirectButton, m_ui->deleteRedirectButton,
             m_ui->enableGateway }) {
        w->setEnabled(false);
    }
}

// Even an authenticated user cannot edit while natd runs, so the shown configuration stays the one
// that is running.
void NatConfigController::userWasAuthenticated()
{
    m_authenticated = true;
    m_ui->startStopButton->setEnabled(true);
    if (m_gateway.natdIsRunning()) {
        disableControls();
    } else {
        enableControls();
    }
}

void NatConfigController::userWasDeauthenticated()
{
    m_authenticated = false;
    m_ui->startStopButton->setEnabled(false);
    disableControls();
}

// The name comes from kNatdInterfaceName when present. Otherwise the numeric kNatdInterface picks
// it: for example 2 gives "pppoe0" and locks the dynamic-address box. Any other number keeps the
// name textOf returned.
void NatConfigController::readSettings(const Value& natConfig, const Value::Array& interfaces)
{
    // A static empty dictionary lets the reference below stay valid when natConfig holds no
    // dictionary.
    static const Value::Dictionary kEmpty;
    const Value::Dictionary& n = natConfig.dictionary() != nullptr ? *natConfig.dictionary() : kEmpty;
    QString name = textOf(n, kNatdInterfaceName);
    if (n.find(kNatdInterfaceName) == n.end()) {
        switch (integerOf(n, kNatdInterface)) {
        case 0:
            name = QStringLiteral("en0");
            m_ui->dynamicAddress->setEnabled(true);
            break;
        case 1:
            name = QStringLiteral("ppp0");
            m_ui->dynamicAddress->setEnabled(false);
            break;
        case 2:
            name = QStringLiteral("pppoe0");
            m_ui->dynamicAddress->setEnabled(false);
            break;
        case 3:
            name = QStringLiteral("en1");
            m_ui->dynamicAddress->setEnabled(true);
            break;
        default:
            break;
        }
    }
    m_ui->gatewayInterface->clear();
    for (const Value& interface : interfaces) {
        m_ui->gatewayInterface->addItem(QString::fromStdString(stringValueOf(interface.get(kInterfaceLabel))),
                                        QString::fromStdString(stringValueOf(interface.get(kInterfaceName))));
    }
    // If the stored name is not among the interfaces, the first interface is shown instead.
    const int index = m_ui->gatewayInterface->findData(name);
    if (index >= 0) {
        m_ui->gatewayInterface->setCurrentIndex(index);
    } else if (m_ui->gatewayInterface->count() > 0) {
        m_ui->gatewayInterface->setCurrentIndex(0);
    }
    // setChecked does not emit clicked, so loading raises no valueChanged.
    m_ui->dynamicAddress->setChecked(integerOf(n, kNatDynAddress) != 0);
    m_ui->enableGateway->setChecked(integerOf(n, kNatdStartup) != 0);
    m_gatewaySheet->setInterfaces(interfaces);

    m_gateways.clear();
    const auto found = n.find(kGateways);
    if (found != n.end() && found->second.array() != nullptr) {
        m_gateways = *found->second.array();
    }
    // A missing or empty list gets two defaults: the incoming Default Gateway and an outgoing
    // 192.168.1.1.
    if (m_gateways.empty()) {
        m_gateways = { newGateway(kDefaultGateway, true), newGateway("192.168.1.1", false) };
    }
    loadGatewayColumn();
}

// The reverse of readSettings. The interface is written by name, or by combo index when there is
// no name; an empty combo writes -1.
Value NatConfigController::flushSettings() const
{
    Value n;
    n.set(kGateways, Value(m_gateways));
    const QString name = selectedInterfaceName();
    if (!name.isEmpty()) {
        n.set(kNatdInterfaceName, Value(name.toStdString()));
    } else {
        n.set(kNatdInterface, Value::integer(m_ui->gatewayInterface->currentIndex()));
    }
    n.set(kNatDynAddress, Value::integer(m_ui->dynamicAddress->isChecked() ? 1 : 0));
    n.set(kNatdStartup, Value::integer(m_ui->enableGateway->isChecked() ? 1 : 0));
    return n;
}

std::string NatConfigController::generateNatdTextFromQuick() const
{
    // The page's values through the one natd text writer, with the PPP-over-Ethernet name of
    // this system.
    Value n = flushSettings();
    if (selectedInterfaceName() == QLatin1String("pppoe0")) {
        n.set(kNatdInterfaceName, Value(IPFWManager::pppoeName()));
    }
    // generateNatdTextFromSetting reads a whole setting, so the page's dictionary goes under
    // kNatConfig.
    Value setting;
    setting.set(kNatConfig, std::move(n));
    return generateNatdTextFromSetting(setting);
}

// Labels the Default Gateway row. "pppoe0" becomes the system's PPPoE name, and no selection falls
// back to en0.
QString NatConfigController::defaultGatewayInterface() const
{
    const QString name = selectedInterfaceName();
    if (name == QLatin1String("pppoe0")) {
        return QString::fromStdString(IPFWManager::pppoeName());
    }
    return name.isEmpty() ? QStringLiteral("en0") : name;
}

void NatConfigController::loadGatewayColumn()
{
    // clear() resets the current row, so the row is read first and restored afterwards.
    const int selected = m_ui->gatewayColumn->currentRow();
    m_ui->gatewayColumn->clear();
    for (const Value& gateway : m_gateways) {
        const Value::Dictionary& g = gateway.dictionary() != nullptr ? *gateway.dictionary() : Value::Dictionary {};
        const bool external = integerOf(g, kNatGatewayExternal) != 0;
        QString interface = textOf(g, kNatInterface);
        // A Default Gateway with no stored interface shows the shared interface: with pppoe0
        // selected, it shows the system's PPPoE name.
        if (textOf(g, kNatGatewayIp) == QLatin1String(kDefaultGateway) && g.find(kNatInterface) == g.end()) {
            interface = defaultGatewayInterface();
        }
        auto* item = new QListWidgetItem(
            Resources::image(external ? QStringLiteral("globe") : QStringLiteral("computer")),
            QStringLiteral("%1\n%2 on Interface %3")
                .arg(textOf(g, kNatGatewayIp), external ? QStringLiteral("Incoming") : QStringLiteral("Outgoing"),
                     interface));
        m_ui->gatewayColumn->addItem(item);
    }
    // After the last row is deleted, the old row is past the end, so no row is selected and the
    // port-map column stays empty.
    if (selected >= 0 && selected < m_ui->gatewayColumn->count()) {
        m_ui->gatewayColumn->setCurrentRow(selected);
    }
    // Called directly because restoring no row emits no currentRowChanged.
    loadPortMapColumn();
}

void NatConfigController::loadPortMapColumn()
{
    const int selected = m_ui->portMapColumn->currentRow();
    m_ui->portMapColumn->clear();
    const Value::Dictionary* gateway = gatewayAt(selectedGateway());
    // Only external gateways have port maps, so an internal gateway, or no selection, leaves the
    // column empty.
    if (gateway == nullptr || integerOf(*gateway, kNatGatewayExternal) == 0) {
        return;
    }
    const auto list = gateway->find(kPortmapList);
    if (list == gateway->end() || list->second.array() == nullptr) {
        return;
    }
    for (const Value& map : *list->second.array()) {
        const Value::Dictionary& m = map.dictionary() != nullptr ? *map.dictionary() : Value::Dictionary {};
        m_ui->portMapColumn->addItem(
            new QListWidgetItem(Resources::image(QStringLiteral("Internet")),
                                QStringLiteral("%1\nRedirected to %2 port %3")
                                    .arg(textOf(m, kPortmapLabel), textOf(m, kPortmapIp), textOf(m, kPortmapPort))));
    }
    if (selected >= 0 && selected < m_ui->portMapColumn->count()) {
        m_ui->portMapColumn->setCurrentRow(selected);
    }
}

void NatConfigController::valueChanged()
{
    // Every user edit of the page ends here; the window marks itself edited when it gets the
    // signal.
    emit quickConfigValueChanged();
}

void NatConfigController::gatewayInterfaceChanged()
{
    // The Default Gateway row's label depends on the interface, so the column is rebuilt.
    loadGatewayColumn();
    updateDynamicAddressFor(selectedInterfaceName(), true);
    m_ui->enableGateway->setEnabled(true);
    valueChanged();
}

void NatConfigController::addGateway()
{
    // m_sheetMode is shared by both sheets and tells the finished handler whether to append or to
    // overwrite.
    m_sheetMode = SheetMode::Add;
    m_gatewaySheet->open();
}

void NatConfigController::editGateway()
{
    const Value::Dictionary* gateway = gatewayAt(selectedGateway());
    if (gateway == nullptr) {
        return;
    }
    // The Default Gateway row can be neither edited nor deleted; trying either only beeps.
    if (textOf(*gateway, kNatGatewayIp) == QLatin1String(kDefaultGateway)) {
        QApplication::beep();
        return;
    }
    m_gatewaySheet->showGateway(*gateway);
    m_sheetMode = SheetMode::Edit;
    m_gatewaySheet->open();
}

void NatConfigController::deleteGateway()
{
    const int row = selectedGateway();
    const Value::Dictionary* gateway = gatewayAt(row);
    if (gateway == nullptr) {
        return;
    }
    if (textOf(*gateway, kNatGatewayIp) == QLatin1String(kDefaultGateway)) {
        QApplication::beep();
        return;
    }
    // Later rows move up, and loadGatewayColumn keeps the same row index, so the next gateway
    // becomes selected.
    m_gateways.erase(m_gateways.begin() + row);
    loadGatewayColumn();
    valueChanged();
}

void NatConfigController::gatewaySheetDidEnd(int returnCode)
{
    m_gatewaySheet->hide();
    if (returnCode != kSheetOk) {
        return;
    }
    Value added;
    Value::Dictionary* record = nullptr;
    // Add writes into a new dictionary that is appended afterwards; Edit writes into the selected
    // gateway in place.
    if (m_sheetMode == SheetMode::Add) {
        added = Value(Value::Dictionary {});
        record = added.dictionary();
    } else {
        record = gatewayAt(selectedGateway());
        if (record == nullptr) {
            return;
        }
    }
    m_gatewaySheet->writeGateway(*record, m_sheetMode == SheetMode::Add);
    if (m_sheetMode == SheetMode::Add) {
        m_gateways.push_back(std::move(added));
    }
    loadGatewayColumn();
    valueChanged();
}

void NatConfigController::serviceChanged()
{
    m_redirectSheet->serviceChanged();
}

void NatConfigController::addRedirect()
{
    const Value::Dictionary* gateway = gatewayAt(selectedGateway());
    if (gateway == nullptr) {
        return;
    }
    // Redirects belong only to external gateways.
    if (integerOf(*gateway, kNatGatewayExternal) == 0) {
        QApplication::beep();
        return;
    }
    // Refreshes the sheet's service data before it opens for a new redirect.
    m_redirectSheet->serviceChanged();
    m_sheetMode = SheetMode::Add;
    m_redirectSheet->open();
}

void NatConfigController::editRedirect()
{
    const Value::Dictionary* gateway = gatewayAt(selectedGateway());
    const int row = selectedPortMap();
    if (gateway == nullptr || row < 0) {
        return;
    }
    const auto list = gateway->find(kPortmapList);
    // The port-map row must index the selected gateway's own list.
    if (list == gateway->end() || list->second.array() == nullptr ||
        row >= static_cast<int>(list->second.array()->size())) {
        return;
    }
    const Value& map = (*list->second.array())[static_cast<std::size_t>(row)];
    m_redirectSheet->showPortMap(map.dictionary() != nullptr ? *map.dictionary() : Value::Dictionary {});
    m_sheetMode = SheetMode::Edit;
    m_redirectSheet->open();
}

void NatConfigController::deleteRedirect()
{
    Value::Dictionary* gateway = gatewayAt(selectedGateway());
    const int row = selectedPortMap();
    if (gateway == nullptr || row < 0) {
        return;
    }
    auto list = gateway->find(kPortmapList);
    if (list == gateway->end() || list->second.array() == nullptr ||
        row >= static_cast<int>(list->second.array()->size())) {
        return;
    }
    // Erases in place through the non-const pointer into m_gateways.
    list->second.array()->erase(list->second.array()->begin() + row);
    loadPortMapColumn();
    valueChanged();
}

void NatConfigController::redirectSheetDidEnd(int returnCode)
{
    m_redirectSheet->hide();
    if (returnCode != kSheetOk) {
        return;
    }
    Value::Dictionary* gateway = gatewayAt(selectedGateway());
    if (gateway == nullptr) {
        return;
    }
    // The list is copied, edited, then stored back whole, so a gateway that had no list gets one.
    Value::Array maps;
    if (const auto list = gateway->find(kPortmapList); list != gateway->end() && list->second.array() != nullptr) {
        maps = *list->second.array();
    }
    Value added(Value::Dictionary {});
    Value* record = &added;
    if (m_sheetMode == SheetMode::Edit) {
        const int row = selectedPortMap();
        // An Edit whose row no longer exists ends without any change.
        if (row < 0 || row >= static_cast<int>(maps.size())) {
            return;
        }
        record = &maps[static_cast<std::size_t>(row)];
    }
    m_redirectSheet->writePortMap(*record);
    if (m_sheetMode == SheetMode::Add) {
        maps.push_back(std::move(added));
    }
    (*gateway)[kPortmapList] = Value(std::move(maps));
    loadPortMapColumn();
    valueChanged();
}

void NatConfigController::browserClicked()
{
    // Only repaints the port-map column.
    m_ui->portMapColumn->viewport()->update();
}

void NatConfigController::browserDoubleClicked(QListWidgetItem* item)
{
    // Double-click edits only while the button is enabled (authenticated, no job running) and natd
    // is stopped.
    if (!m_ui->startStopButton->isEnabled() || m_gateway.natdIsRunning() || item == nullptr) {
        return;
    }
    // The item's own list decides whether it is a gateway or a port map.
    if (item->listWidget() == m_ui->gatewayColumn) {
        editGateway();
    } else {
        editRedirect();
    }
}

// The button names the action it will take, and the controls lock while natd runs.
void NatConfigController::showRunningState(bool running)
{
    if (running) {
        m_ui->startStopButton->setIcon(Resources::image(QStringLiteral("Stop")));
        m_ui->startStopButton->setText(tr("Stop IP Sharing"));
        disableControls();
    } else {
        m_ui->startStopButton->setIcon(Resources::image(QStringLiteral("globe")));
        m_ui->startStopButton->setText(tr("Start IP Sharing"));
        enableControls();
    }
}

void NatConfigController::updateSharingStatus()
{
    showRunningState(m_gateway.natdIsRunning());
}

void NatConfigController::toggleSharing()
{
    // Read before authenticating: the job does the opposite of the state at the click.
    const bool running = m_gateway.natdIsRunning();
    if (!m_gateway.authenticate()) {
        return;
    }
    // Stays disabled while the job runs, so a second click cannot start another toggle.
    m_ui->startStopButton->setEnabled(false);
    auto* job = GatewayJob::start(
        m_gateway,
        [running](IPFWManager& gateway) {
            if (running) {
                gateway.stopNatdServer();
            } else {
                gateway.startNatdServer();
            }
        },
        this);
    // The running state is read again from natd rather than assumed, and sharingToggled comes only
    // after the button shows it.
    connect(job, &GatewayJob::done, this, [this] {
        m_ui->startStopButton->setEnabled(m_authenticated || m_gateway.isAuthenticated());
        updateSharingStatus();
        emit sharingToggled();
    });
}

} // namespace kw::app
