/*
 * Drives the setup assistant sheet. The pages gather answers in widgets, answers() collects them
 * into AssistantAnswers, and a fresh AssistantSetting turns them into the document that
 * saveSettingsToCurrent hands to the settings store on a gateway job. When the store ends,
 * enableLoggingAndNotify runs a logging job, refreshes the configuration window, posts the
 * settings-changed and interface-configured notices, clears m_writing and calls the continuation.
 * finishWith closes the sheet and activates or installs only after a successful store. The lock
 * button and the bridge's authentication signals decide whether the intro page can be left. Both
 * interface menus are rebuilt from the current location on load, on reset and after the network
 * settings are shown.
 */
#include "KeepwallAssistant.h"

#include "LocationServices.h"
#include "ServiceChoiceModel.h"
#include "adapters/FieldInput.h"
#include "adapters/Gateway.h"
#include "adapters/GatewayJob.h"
#include "adapters/NotificationBridge.h"
#include "adapters/Runtime.h"
#include "adapters/SettingsStore.h"
#include "adapters/UserDefaults.h"
#include "ui_KeepwallAssistant.h"
#include "widgets/LockPattern.h"
#include "widgets/MessageBox.h"
#include "windows/KeepwallController.h"
#include "windows/NewConfigurationController.h"
#include "windows/WindowSet.h"

#include <QButtonGroup>
#include <QHeaderView>

#include <algorithm>

namespace kw::app {

using namespace kw::keys;

namespace {

constexpr const char* kSharingRunningTitle = "IP Sharing Running";
constexpr const char* kSharingRunningText =
    "You cannot alter the firewall rules while IP Sharing is running.\nPlease stop IP Sharing first.";
constexpr const char* kLockedWarning = "Click the lock button below to start setting up your firewall.";

// Dial-up links never face the local network.
bool isDialUp(const QString& name)
{
    return name == QLatin1String("ppp0") || name == QLatin1String("pppoe0");
}

// Reads one key of an interface record through stringValueOf; the menus use it for each item's
// label and device name.
QString textOf(const Value& record, const char* key)
{
    return QString::fromStdString(stringValueOf(record.get(key)));
}

} // namespace

// The instance is the one the current WindowSet holds; this class keeps no static copy of its own.
KeepwallAssistant& KeepwallAssistant::sharedInstance()
{
    return WindowSet::current().assistant();
}

KeepwallAssistant::KeepwallAssistant(IPFWManager& gateway, SettingsStore& settings, NotificationBridge& bridge,
                                     NewConfigurationController* configurationWindow, QWidget* parent)
    : QDialog(parent)
    , m_gateway(gateway)
    , m_settings(settings)
    , m_configurationWindow(configurationWindow)
    , m_ui(std::make_unique<Ui::KeepwallAssistant>())
    , m_ipAddressMatrix(new QButtonGroup(this))
    , m_allowRules(new ServiceChoiceModel(this))
{
    // The widgets must exist before windowDidLoad wires and fills them. The bridge is connected
    // before that call, and windowDidLoad then applies the authentication state as it already is.
    m_ui->setupUi(this);
    setObjectName(QStringLiteral("KeepwallAssistant"));
    setWindowFlag(Qt::Sheet);
    setWindowModality(Qt::WindowModal);
    connect(&bridge, &NotificationBridge::userAuthenticated, this, &KeepwallAssistant::userAuthenticated);
    connect(&bridge, &NotificationBridge::userDeauthenticated, this, &KeepwallAssistant::userDeauthenticated);
    windowDidLoad();
}

KeepwallAssistant::~KeepwallAssistant()
{
    // Waits up to a minute for a store or logging job that may still be running, because the
    // completions of those jobs capture this object.
    waitForJobs(60000);
}

void KeepwallAssistant::windowDidLoad()
{
    // The button ids are the address types that answers() writes: 0 for automatic and 1 for fixed.
    // ipAddressTypeChanged reads the checked id to enable the field.
    m_ipAddressMatrix->addButton(m_ui->ipAddressAutomatic, 0);
    m_ipAddressMatrix->addButton(m_ui->ipAddressFixed, 1);
    connect(m_ipAddressMatrix, &QButtonGroup::idClicked, this, &KeepwallAssistant::ipAddressTypeChanged);

    m_allowRules->setTableView(m_ui->allowedTable);
    m_allowRules->loadDefaultServices();
    // Column 1 stretches to fill the table, and the other three columns fit their contents.
    QHeaderView* header = m_ui->allowedTable->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(3, QHeaderView::ResizeToContents);
    m_ui->allowedTable->verticalHeader()->hide();
    connect(m_ui->allowedTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &KeepwallAssistant::allowSelectionChanged);

    // The first item is AssistantSetting's default gateway. The combo's currentText() is what
    // fieldProblem checks and what answers() stores as the local address.
    m_ui->gatewayIPCombo->addItems({ QString::fromLatin1(kDefaultLocalGateway), QStringLiteral("10.0.1.1"),
                                     QStringLiteral("10.0.2.1"), QStringLiteral("172.16.1.1") });

    // The lock button only toggles authentication on the gateway. The sheet follows the change
    // when the bridge signals userAuthenticated or userDeauthenticated.
    connect(m_ui->lockButton, &QToolButton::clicked, this,
            [this] { KeepwallController::toggleAuthentication(m_gateway); });
    // All three forward buttons share nextPage, which acts on the current page, not on which
    // button was pressed.
    connect(m_ui->pageOneButton, &QPushButton::clicked, this, &KeepwallAssistant::nextPage);
    connect(m_ui->pageTwoButton, &QPushButton::clicked, this, &KeepwallAssistant::nextPage);
    connect(m_ui->pageThreeButton, &QPushButton::clicked, this, &KeepwallAssistant::nextPage);
    for (QPushButton* back :
         { m_ui->interfaceBackButton, m_ui->servicesBackButton, m_ui->finishBackButton, m_ui->sharingBackButton }) {
        connect(back, &QPushButton::clicked, this, &KeepwallAssistant::previousPage);
    }
    for (QPushButton* cancel : { m_ui->introCancelButton, m_ui->interfaceCancelButton, m_ui->servicesCancelButton,
                                 m_ui->finishCancelButton, m_ui->sharingCancelButton }) {
        // Cancel buttons close without writing. OK goes through setupSheetDidEnd, which writes
        // before closing.
        connect(cancel, &QPushButton::clicked, this, [this] { setupSheetDidEnd(kSheetCancel); });
    }
    connect(m_ui->okButton, &QPushButton::clicked, this, [this] { setupSheetDidEnd(kSheetOk); });
    connect(m_ui->gotoNatSetupButton, &QPushButton::clicked, this, &KeepwallAssistant::gotoNatSetup);
    connect(m_ui->saveAndApplyButton, &QPushButton::clicked, this, &KeepwallAssistant::saveAndApply);
    // The finish page and the sharing page apply the setting the same way. saveAndInstallNatd
    // marks sharing at startup and then takes the install path.
    connect(m_ui->sharingApplyButton, &QPushButton::clicked, this, &KeepwallAssistant::saveAndApply);
    connect(m_ui->saveAndInstallButton, &QPushButton::clicked, this, &KeepwallAssistant::saveAndInstall);
    connect(m_ui->saveAndInstallNatdButton, &QPushButton::clicked, this, &KeepwallAssistant::saveAndInstallNatd);
    connect(m_ui->openNetworkPrefsButton, &QPushButton::clicked, this, &KeepwallAssistant::openNetworkPrefs);

    // The menus are filled and automatic addressing is checked first, so that
    // selectFixedAddressOfCurrentService can then switch to fixed when the current service has a
    // static address.
    buildExternalMenuForInterfaces(currentInterfaceList());
    m_ipAddressMatrix->button(0)->setChecked(true);
    ipAddressTypeChanged();
    selectFixedAddressOfCurrentService();
    // A sheet made after the launch's announcement starts from the state as it is.
    if (m_gateway.isAuthenticated()) {
        userAuthenticated();
    } else {
        userDeauthenticated();
    }
}

bool KeepwallAssistant::shouldRunAtLaunch(bool currentSettingLoaded)
{
    // Example: the first-run flag set and a setting loaded give false. A flag that reads false, or
    // a failed load, gives true.
    return !UserDefaults::boolValue(QString::fromLatin1(UserDefaults::kAssistantFirstRun)) || !currentSettingLoaded;
}

void KeepwallAssistant::runFromConfigurationWindow(NewConfigurationController& window, KeepwallAssistant& assistant)
{
    const QString firstRunKey = QString::fromLatin1(UserDefaults::kAssistantFirstRun);
    // The IP sharing check applies only once a first run has been noted. In that case the alert
    // sends the window to its IP sharing settings instead of opening the sheet.
    if (UserDefaults::boolValue(firstRunKey) && assistant.m_gateway.natdIsRunning()) {
        MessageBox::ask(&window, QMessageBox::Warning, QString::fromLatin1(kSharingRunningTitle),
                        QString::fromLatin1(kSharingRunningText), { { QMessageBox::Ok, tr("OK") } });
        window.showIPSharingSettings();
        return;
    }
    // The window is set before the reset so that later follow-ups reach it. The first-run flag is
    // set after open() on every run that gets this far.
    assistant.setConfigurationWindow(&window);
    assistant.resetAssistant();
    assistant.setCurrentSettingKey(window.settingKey());
    assistant.open();
    UserDefaults::setValue(firstRunKey, true);
}

void KeepwallAssistant::setCurrentSettingKey(const std::string& key)
{
    // Example: an empty key becomes "Default", so the setting is never stored under an empty key.
    m_currentSettingKey = key.empty() ? std::string(kDefaultKey) : key;
}

const Value::Array& KeepwallAssistant::allowRules() const
{
    return m_allowRules->rows();
}

int KeepwallAssistant::currentPage() const
{
    return m_ui->tabView->currentIndex();
}

Value::Array KeepwallAssistant::currentInterfaceList()
{
    return LocationServices::interfaceList();
}

void KeepwallAssistant::buildExternalMenuForInterfaces(const Value::Array& interfaces)
{
    // Each item's data is the device name, which externalInterfaceName and answers() read back.
    // Dial-up devices go only into the external menu. The current device is selected when it is
    // listed; otherwise the first item stays current.
    m_ui->externalMenu->clear();
    m_ui->localNetworkMenu->clear();
    for (const Value& interface : interfaces) {
        const QString label = textOf(interface, kInterfaceLabel);
        const QString name = textOf(interface, kInterfaceName);
        // Example: label "Ethernet" and name "en0" give the title "Ethernet (en0)".
        const QString title = QStringLiteral("%1 (%2)").arg(label, name);
        m_ui->externalMenu->addItem(title, name);
        if (!isDialUp(name)) {
            m_ui->localNetworkMenu->addItem(title, name);
        }
    }
    if (const auto device = LocationServices::currentDevice()) {
        const int index = m_ui->externalMenu->findData(QString::fromStdString(*device));
        if (index >= 0) {
            m_ui->externalMenu->setCurrentIndex(index);
        }
    }
}

void KeepwallAssistant::selectFixedAddressOfCurrentService()
{
    const auto fixed = LocationServices::currentFixedAddress();
    // No value means automatic addressing, so the radio buttons stay as they are. An empty value
    // still switches to fixed addressing but leaves the field's text untouched.
    if (!fixed) {
        return;
    }
    m_ipAddressMatrix->button(1)->setChecked(true);
    ipAddressTypeChanged();
    if (!fixed->empty()) {
        m_ui->ipAddressField->setText(QString::fromStdString(*fixed));
    }
}

void KeepwallAssistant::ipAddressTypeChanged()
{
    // Any id other than 0 enables the field, including -1 when no button is checked.
    m_ui->ipAddressField->setEnabled(m_ipAddressMatrix->checkedId() != 0);
}

void KeepwallAssistant::allowSelectionChanged()
{
    const auto selected = m_ui->allowedTable->selectionModel()->selectedRows();
    if (selected.isEmpty()) {
        m_ui->allowLabel->clear();
        return;
    }
    // With several rows selected, only the first one's description is shown.
    m_ui->allowLabel->setText(m_allowRules->description(selected.first().row()));
}

void KeepwallAssistant::resetAssistant()
{
    // Returns the sheet to its first page with no services checked and no typed fixed address. It
    // then rebuilds the menus from the location as it is now, since services may have changed
    // since the last run.
    showPage(kIntroPage);
    m_allowRules->clearChoices();
    m_ui->allowedTable->clearSelection();
    m_ui->allowLabel->clear();
    m_ui->ipAddressField->clear();
    m_ui->ipAddressField->setEnabled(false);
    m_ipAddressMatrix->button(0)->setChecked(true);
    // A run that ends without choosing sharing at startup never inherits it from an earlier run.
    m_enableNatdAtStartup = false;
    buildExternalMenuForInterfaces(currentInterfaceList());
    selectFixedAddressOfCurrentService();
}

void KeepwallAssistant::showPage(int page)
{
    m_ui->tabView->setCurrentIndex(page);
}

void KeepwallAssistant::nextPage()
{
    // The intro page cannot be left until the gateway is authenticated, and the interface page
    // cannot be left while an address fails the check. Example: on kServicesPage (2) this shows
    // page 3. On kFinishPage and kSharingPage nothing moves; the sharing page is reached only
    // through gotoNatSetup.
    const int page = currentPage();
    if (page == kIntroPage && !m_gateway.isAuthenticated()) {
        return;
    }
    if (page == kInterfacePage) {
        if (const auto problem = fieldProblem()) {
            MessageBox::warningSheet(this, tr("Invalid Address"), *problem, tr("OK"));
            focusProblemField();
            return;
        }
    }
    if (page < kFinishPage) {
        showPage(page + 1);
    }
}

// Example: from kServicesPage (2) this goes to page 1; on the intro page, max keeps it at 0.
void KeepwallAssistant::previousPage()
{
    const int page = currentPage();
    // The sharing page is reached from the last page; going back returns there.
    showPage(page == kSharingPage ? kFinishPage : std::max(page - 1, 0));
}

std::optional<std::string> KeepwallAssistant::externalInterfaceName() const
{
    // Example: an item carrying "en1" returns "en1" at any position. An item carrying nothing
    // returns IPFWManager::pppoeName() at index 2, and none at index 4 or later, or at -1 when the
    // menu is empty.
    const QVariant carried = m_ui->externalMenu->currentData();
    if (carried.isValid() && !carried.toString().isEmpty()) {
        return carried.toString().toStdString();
    }
    // An item without a name: the older fixed menu's tags.
    switch (m_ui->externalMenu->currentIndex()) {
    case 0:
        return std::string("en0");
    case 1:
        return std::string("ppp0");
    case 2:
        return IPFWManager::pppoeName();
    case 3:
        return std::string("en1");
    default:
        return std::nullopt;
    }
}

std::optional<QString> KeepwallAssistant::fieldProblem() const
{
    // Blank fields pass the check. The fixed address is checked first, and only when fixed
    // addressing is chosen, so its message is the one returned when both fields fail.
    const QString fixed = m_ui->ipAddressField->text().trimmed();
    if (m_ipAddressMatrix->checkedId() != 0 && !fixed.isEmpty()) {
        if (const auto problem = addressProblem(fixed, false)) {
            return tr("The fixed address: %1").arg(*problem);
        }
    }
    const QString local = m_ui->gatewayIPCombo->currentText().trimmed();
    if (!local.isEmpty()) {
        if (const auto problem = addressProblem(local, false)) {
            return tr("The local network address: %1").arg(*problem);
        }
    }
    return std::nullopt;
}

void KeepwallAssistant::focusProblemField()
{
    // Repeats fieldProblem's test on the fixed field so that the field reported is the one that
    // takes the focus; otherwise the gateway combo takes it. The loop climbs to the first ancestor
    // that is a page of tabView.
    const QString fixed = m_ui->ipAddressField->text().trimmed();
    const bool fixedBad = m_ipAddressMatrix->checkedId() != 0 && !fixed.isEmpty() &&
                          addressProblem(fixed, false).has_value();
    QWidget* field = fixedBad ? static_cast<QWidget*>(m_ui->ipAddressField) : m_ui->gatewayIPCombo;
    // The page that holds the field is shown, and the field takes the keys.
    for (QWidget* page = field->parentWidget(); page != nullptr; page = page->parentWidget()) {
        const int index = m_ui->tabView->indexOf(page);
        if (index >= 0) {
            showPage(index);
            break;
        }
    }
    field->setFocus(Qt::OtherFocusReason);
}

AssistantAnswers KeepwallAssistant::answers() const
{
    AssistantAnswers given;
    given.settingKey = m_currentSettingKey;
    given.externalInterface = externalInterfaceName();
    // Clamping to 0 makes the case of no checked button (-1) count as automatic.
    given.addressType = std::max(m_ipAddressMatrix->checkedId(), 0);
    given.fixedAddress = m_ui->ipAddressField->text().trimmed().toStdString();
    given.localAddress = m_ui->gatewayIPCombo->currentText().trimmed().toStdString();
    // When the item carries no device name, the local interface falls back to en0 or en1 by
    // position; any other position leaves it none.
    if (const QVariant carried = m_ui->localNetworkMenu->currentData();
        carried.isValid() && !carried.toString().isEmpty()) {
        given.localInterface = carried.toString().toStdString();
    } else if (m_ui->localNetworkMenu->currentIndex() == 0) {
        given.localInterface = "en0";
    } else if (m_ui->localNetworkMenu->currentIndex() == 1) {
        given.localInterface = "en1";
    }
    given.natdAtStartup = m_enableNatdAtStartup;
    return given;
}

void KeepwallAssistant::addAllowRules(const Value::Array& rows, Value& interface) const
{
    AssistantSetting(answers(), rows).addAllowRules(interface);
}

Value KeepwallAssistant::settingToStore(const SettingsDocument& stored) const
{
    // Each call builds a fresh AssistantSetting, so the result follows the widgets as they are at
    // the moment of the call.
    return AssistantSetting(answers(), m_allowRules->rows()).setting(stored);
}

Value KeepwallAssistant::documentToStore(const SettingsDocument& stored) const
{
    return AssistantSetting(answers(), m_allowRules->rows()).document(stored);
}

void KeepwallAssistant::runJob(std::function<void(IPFWManager&)> work, std::function<void(bool failed)> after)
{
    m_jobs.run(std::move(work), std::move(after));
}

bool KeepwallAssistant::waitForJobs(int milliseconds)
{
    return m_jobs.wait(milliseconds);
}

void KeepwallAssistant::saveSettingsToCurrent(std::function<void(bool stored)> then)
{
    // m_writing holds off a second write until enableLoggingAndNotify clears it; a call made
    // meanwhile returns without calling then. The address check runs before the flag is set, so a
    // failed check leaves no write pending.
    if (m_writing) {
        return;
    }
    if (const auto problem = fieldProblem()) {
        // Text that is no address never reaches the rule file or the natd configuration.
        MessageBox::warningSheet(this, tr("Invalid Address"), *problem, tr("OK"));
        focusProblemField();
        if (then) {
            then(false);
        }
        return;
    }
    m_writing = true;
    // The document is made here, on the GUI thread; the job only hands it to the tool.
    Value document = documentToStore(m_settings.read());
    // The key and interface name are captured now, so the notices name the setting that was
    // written even if the pages change while the job runs.
    const std::string key = m_currentSettingKey;
    const std::string interfaceName = externalInterfaceName().value_or(std::string());
    // When authentication is refused, nothing is handed to the store, and the follow-up runs at
    // once with stored false.
    if (!m_gateway.authenticate()) {
        logLine("ERROR: Configuration not stored");
        enableLoggingAndNotify(key, interfaceName, false, std::move(then));
        return;
    }
    // The store runs on m_jobs. Its completion logs the outcome and goes on to logging whether the
    // setting was stored or not.
    m_settings.store(m_jobs, std::move(document),
                     [this, key, interfaceName, then = std::move(then)](SettingsStore::Outcome outcome) mutable {
                         logLine(outcome.stored ? "Configuration stored" : "ERROR: Configuration not stored");
                         enableLoggingAndNotify(key, interfaceName, outcome.stored, std::move(then));
                     });
}

void KeepwallAssistant::enableLoggingAndNotify(const std::string& key, const std::string& interfaceName, bool stored,
                                               std::function<void(bool)> then)
{
    // Both branches below end through this continuation. Its argument, the logging job's failure
    // flag, is ignored, so a failed logging run never changes stored.
    auto notify = [this, key, interfaceName, stored, then = std::move(then)](bool) {
        // The window shows what was stored before it is asked to activate or install it; the
        // tool's own change notice may still be on its way.
        if (stored && m_configurationWindow) {
            m_configurationWindow->loadCurrentSettings();
        }
        NotificationCenter& center = NotificationCenter::defaultCenter();
        center.post({ notifications::kSettingsChanged, Value(key), Value() });
        center.post({ kInterfaceConfigured, Value(interfaceName), Value() });
        m_writing = false;
        if (then) {
            then(stored);
        }
        emit settingWritten(stored);
    };
    // After a refused store this asks for authentication once more, as switching logging on
    // does by itself.
    if (!m_gateway.authenticate()) {
        // notify ignores this argument; only stored decides what follows.
        notify(true);
        return;
    }
    runJob([](IPFWManager& gateway) { gateway.enableFWLogging(); }, std::move(notify));
}

void KeepwallAssistant::finishWith(std::function<void()> followUp)
{
    saveSettingsToCurrent([this, followUp = std::move(followUp)](bool stored) {
        // A refused store keeps the sheet open: activating or installing now would load the
        // setting that was stored before, not the one the person just made.
        if (!stored) {
            return;
        }
        // done with kSheetCancel ends the sheet without going through setupSheetDidEnd's write.
        // The follow-up runs after the sheet has closed.
        done(kSheetCancel);
        if (followUp) {
            followUp();
        }
    });
}

void KeepwallAssistant::saveAndApply()
{
    finishWith([this] {
        // The window is held by QPointer, so a window that no longer exists skips the activation.
        if (m_configurationWindow) {
            m_configurationWindow->applySettings();
        }
    });
}

void KeepwallAssistant::saveAndInstall()
{
    finishWith([this] {
        if (m_configurationWindow) {
            m_configurationWindow->saveToStartupFile();
        }
    });
}

void KeepwallAssistant::saveAndInstallNatd()
{
    // Set before the write, because answers() reads it when the document is built. resetAssistant
    // clears it for the next run.
    m_enableNatdAtStartup = true;
    saveAndInstall();
}

void KeepwallAssistant::gotoNatSetup()
{
    // A failed check has already shown its warning inside saveSettingsToCurrent, so here only the
    // page change is skipped. Otherwise the sharing page is shown while the store may still be
    // running.
    saveSettingsToCurrent();
    if (!fieldProblem()) {
        showPage(kSharingPage);
    }
}

void KeepwallAssistant::setupSheetDidEnd(int returnCode)
{
    // Any code other than kSheetOk closes the sheet at once with that code.
    if (returnCode != kSheetOk) {
        done(returnCode);
        return;
    }
    // Checked and stored while the sheet is open: a bad address, or a store the tool refused,
    // keeps every answer for the user to correct.
    saveSettingsToCurrent([this](bool stored) {
        if (stored) {
            done(kSheetOk);
        }
    });
}

void KeepwallAssistant::openNetworkPrefs()
{
    // The network configuration as the system holds it: each service of the current location
    // with its device and how it gets its address.
    QStringList lines = LocationServices::describe();
    if (lines.isEmpty()) {
        lines << tr("The current network location has no services.");
    }
    MessageBox::ask(this, QMessageBox::Information, tr("Network Settings"), lines.join(QLatin1Char('\n')),
                    { { QMessageBox::Ok, tr("OK") } });
    // The person may have changed the configuration meanwhile.
    const QVariant chosen = m_ui->externalMenu->currentData();
    // The earlier choice is found again by its device name, since its position may have changed.
    // If that device is gone, the rebuild's own choice stays.
    buildExternalMenuForInterfaces(currentInterfaceList());
    if (const int index = m_ui->externalMenu->findData(chosen); index >= 0) {
        m_ui->externalMenu->setCurrentIndex(index);
    }
}

void KeepwallAssistant::userAuthenticated()
{
    // The intro page's forward button is handed to showLockState with the lock button and label.
    // nextPage also refuses to leave the intro page while not authenticated.
    showLockState(true, m_ui->lockButton, m_ui->lockLabel, { "ClickToEnable", "ClickToDisable" },
                  { m_ui->pageOneButton });
    m_ui->lockedWarningLabel->clear();
}

void KeepwallAssistant::userDeauthenticated()
{
    showLockState(false, m_ui->lockButton, m_ui->lockLabel, { "ClickToEnable", "ClickToDisable" },
                  { m_ui->pageOneButton });
    m_ui->lockedWarningLabel->setText(QString::fromLatin1(kLockedWarning));
}

} // namespace kw::app
