/*
 * The configuration window: it loads one stored setting into its tab pages, keeps track of the
 * user's edits, and builds a setting back from the pages. A setting is loaded by key through
 * loadSetting. That rebuilds the interface pages and the IP sharing page (NatConfigController) and
 * fills the two expert text views, all while m_loading is set, so filling them counts as no edit.
 * Saving, applying and the other privileged work go to ConfigurationJobs, and the toolbar's state
 * to ConfigurationCommands. Both are refreshed through validateToolbar whenever authorization,
 * edits or the running job count change. Authentication notices reach every page through
 * setAuthorized.
 */
#include "NewConfigurationController.h"

#include "KeepwallController.h"
#include "NatConfigController.h"
#include "QuickTabController.h"
#include "adapters/Document.h"
#include "adapters/Gateway.h"
#include "adapters/GatewayJob.h"
#include "adapters/NotificationBridge.h"
#include "adapters/Resources.h"
#include "adapters/Runtime.h"
#include "adapters/SettingsStore.h"
#include "adapters/UserDefaults.h"
#include "ui_NewConfigurationController.h"
#include "widgets/LockPattern.h"
#include "widgets/MessageBox.h"
#include "widgets/ViewExtensions.h"
#include "windows/WindowSet.h"
#include "windows/assistant/KeepwallAssistant.h"
#include "windows/configuration/ConfigurationCommands.h"
#include "windows/configuration/ConfigurationJobs.h"
#include "windows/configuration/ConfigurationPages.h"
#include "windows/configuration/ExpertTextView.h"
#include "windows/configuration/InterfacePages.h"
#include "windows/syntax/SyntaxChecker.h"
#include "windows/syntax/SyntaxColorizer.h"

#include <QAction>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QTextDocument>
#include <QTimer>

#include <cstdint>

namespace kw::app {

using namespace kw::keys;

namespace {

// Keys of the setting dictionary that only this window reads and writes.
constexpr const char* kSettingName = "SETTING_NAME";
constexpr const char* kConfigMode = "CONFIG_MODE";
constexpr const char* kExpertConfigEdit = "EXPERT_CONFIG_EDIT";
constexpr const char* kExpertConfigText = "EXPERT_CONFIG_TEXT";

} // namespace

// The window belongs to the current WindowSet, which is asked for it.
NewConfigurationController& NewConfigurationController::sharedInstance()
{
    return WindowSet::current().configuration();
}

// Deletes the window only if one already exists; no window is made just to be deleted.
void NewConfigurationController::releaseSharedInstance()
{
    if (WindowSet* set = WindowSet::existing()) {
        delete set->existingConfiguration();
    }
}

// The store made here is parented to the window so that Qt deletes it with the window. This runs
// after the delegated constructor, and so after windowDidLoad.
NewConfigurationController::NewConfigurationController(IPFWManager& gateway, NotificationBridge& bridge,
                                                       QWidget* parent)
    : NewConfigurationController(gateway, *new SettingsStore(gateway, bridge), bridge, parent)
{
    m_settings.setParent(this);
}

NewConfigurationController::NewConfigurationController(IPFWManager& gateway, SettingsStore& settings,
                                                       NotificationBridge& bridge, QWidget* parent)
    : QMainWindow(parent)
    , m_gateway(gateway)
    , m_settings(settings)
    , m_ui(std::make_unique<Ui::NewConfigurationController>())
{
    m_ui->setupUi(this);
    setObjectName(QStringLiteral("NewConfigurationController"));
    connect(&bridge, &NotificationBridge::userAuthenticated, this, &NewConfigurationController::userAuthenticated);
    connect(&bridge, &NotificationBridge::userDeauthenticated, this, &NewConfigurationController::userDeauthenticated);
    connect(&bridge, &NotificationBridge::distributedNotification, this,
            [this](const QString& name, const QString& object) {
                // Reloads only for the settings-changed notice posted with this application's
                // notification object.
                if (name == QLatin1String(notifications::kSettingsChanged) &&
                    object == QLatin1String(notifications::kNotificationObject)) {
                    loadCurrentSettings();
                }
            });
    // The setup assistant names the interface it configured; it may post from any thread.
    QPointer<NewConfigurationController> self(this);
    m_interfaceConfigured = std::make_unique<ScopedObserver>(
        NotificationCenter::defaultCenter(), kInterfaceConfigured, [self](const Notification& notification) {
            const QString name = QString::fromStdString(notification.object.stringValue());
            if (self) {
                // The QPointer is checked again inside the call, because the window can be deleted
                // before the call runs.
                QMetaObject::invokeMethod(self, [self, name] {
                    if (self) {
                        self->selectInterface(name);
                    }
                });
            }
        });
    // The toolbar is refreshed each time the number of running jobs changes.
    m_jobs.setRunningChanged([this] { validateToolbar(); });
    windowDidLoad();
}

NewConfigurationController::~NewConfigurationController()
{
    // The observer goes first so that no notice arrives while the window is torn down. Then
    // running jobs get up to 60000 ms to end.
    m_interfaceConfigured.reset();
    waitForJobs(60000);
}

void NewConfigurationController::selectInterface(const QString& interfaceName)
{
    m_pages->select(interfaceName);
}

void NewConfigurationController::windowDidLoad()
{
    setWindowIcon(Resources::image(QStringLiteral("keepwall")));
    const QVariant fraction = UserDefaults::value(QString::fromLatin1(UserDefaults::kExpertSplitViewPos));
    // Default split sizes, which a stored split fraction then overrides.
    m_ui->expertSplitView->setSizes({ 380, 180 });
    if (fraction.isValid()) {
        setSplitFraction(*m_ui->expertSplitView, fraction.toDouble());
    }
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    m_ui->expertText->setFont(fixed);
    m_ui->natdExpertText->setFont(fixed);
    m_ui->expertText->setAccessibleName(tr("Expert rule text"));
    // The view gets m_loading by reference and a test of whether the expert page is shown, so it
    // can hold text aside until the page is shown.
    m_expertText = std::make_unique<ExpertTextView>(*this, *m_ui->expertText, m_loading,
                                                    [this] { return m_ui->tabView->currentIndex() == kExpertPage; });
    m_ui->natdExpertText->setAccessibleName(tr("natd configuration text"));
    SyntaxColorizer::sharedInstance().colorizeTextView(m_ui->expertText);
    // Commands and flow must exist before validateToolbar, which uses both.
    m_commands = std::make_unique<ConfigurationCommands>(*this);
    m_flow = std::make_unique<ConfigurationJobs>(*this, m_gateway, m_settings, m_jobs);
    validateToolbar();
    connect(m_ui->tabView, &QTabWidget::currentChanged, this, &NewConfigurationController::validateToolbar);
    // The pages must exist before the userAuthenticated or userDeauthenticated call below, because
    // setAuthorized passes the state on to them.
    m_pages = new InterfacePages(m_gateway, *m_ui->quickTabView, m_loading, this);
    connect(m_pages, &InterfacePages::edited, this, &NewConfigurationController::markEdited);
    // The title names the page shown, however it came to be shown (the toolbar, a menu, the
    // packet tester).
    connect(m_ui->tabView, &QTabWidget::currentChanged, this, &NewConfigurationController::updatePageTitle);
    connect(m_ui->allowExpertEditing, &QCheckBox::clicked, this, &NewConfigurationController::toggleExpertEditing);
    connect(m_ui->tabView, &QTabWidget::currentChanged, this, [this](int index) {
        if (index == kExpertPage) {
            // Moving to the expert page puts any text held aside into the view.
            m_expertText->showPending();
        }
    });
    connect(m_ui->expertText, &QPlainTextEdit::textChanged, this, [this] {
        // The rest of a long text coming into the view is not the user's edit either.
        if (m_loading || m_expertText->isFilling()) {
            return;
        }
        // A text put in the view itself replaces one kept aside.
        m_expertText->dropPending();
        // A change to a read-only view comes from the program, not the user.
        if (!m_ui->expertText->isReadOnly()) {
            markEdited();
        }
    });
    connect(m_ui->natdExpertText, &QPlainTextEdit::textChanged, this, [this] {
        if (!m_loading && !m_ui->natdExpertText->isReadOnly()) {
            markEdited();
        }
    });
    connect(m_ui->lockButton, &QToolButton::clicked, this,
            [this] { KeepwallController::toggleAuthentication(m_gateway); });
    if (!restoreWindowFrame(*this, QStringLiteral("ConfigurationController"))) {
        resize(880, 660);
    }
    // A window made after the launch's announcement starts from the state as it is.
    if (m_gateway.isAuthenticated()) {
        userAuthenticated();
    } else {
        userDeauthenticated();
    }
    // The assistant runs by itself on the first launch, and whenever there is no setting to
    // show. The current setting is loaded all the same: cancelling the assistant leaves the
    // user's own setting in the window, not an empty one.
    const bool loaded = loadCurrentSettings();
    if (KeepwallAssistant::shouldRunAtLaunch(loaded)) {
        // Deferred by a zero timer so that it runs after construction, from the event loop.
        QTimer::singleShot(0, this, &NewConfigurationController::runSetupAssistant);
    }
}

KeepwallAssistant& NewConfigurationController::assistant()
{
    // Made on first use, with the window as parent.
    if (m_assistant == nullptr) {
        m_assistant = new KeepwallAssistant(m_gateway, m_settings, m_settings.bridge(), this, this);
    }
    return *m_assistant;
}

void NewConfigurationController::runSetupAssistant()
{
    KeepwallAssistant::runFromConfigurationWindow(*this, assistant());
}

QAction* NewConfigurationController::toolbarItem(const QString& identifier) const
{
    return m_commands->item(identifier);
}

void NewConfigurationController::validateToolbar()
{
    // A privileged job runs at a time: what would start another waits until it has ended.
    m_commands->update(selectedPage(), m_isAuthorized, isEdited(), m_jobs.running() == 0);
}

void NewConfigurationController::selectPage(int index)
{
    m_ui->tabView->setCurrentIndex(index);
}

int NewConfigurationController::selectedPage() const
{
    // Returns the page identifier, not the tab index; updatePageTitle switches on it.
    return ConfigurationPages::identifierAt(m_ui->tabView->currentIndex());
}

QString NewConfigurationController::expertText() const
{
    return m_expertText->text();
}

QString NewConfigurationController::natdExpertText() const
{
    return m_ui->natdExpertText->toPlainText();
}

// Returns false and leaves the window unchanged when no current setting is stored.
bool NewConfigurationController::loadCurrentSettings()
{
    KeepwallPrefs prefs;
    const auto key = prefs.currentSettingsKey();
    if (!key) {
        return false;
    }
    loadSetting(*key, prefs);
    return true;
}

void NewConfigurationController::setPageTitle(const char* format)
{
    // "[*]" is where Qt shows the modified mark. For example "Quick Configuration: %1" with the
    // name "Home" gives "Quick Configuration: Home[*]".
    setWindowTitle(QString::fromLatin1(format).arg(m_settingName) + QStringLiteral("[*]"));
}

void NewConfigurationController::loadSettingsForKey(const std::string& key)
{
    KeepwallPrefs prefs;
    loadSetting(key, prefs);
}

void NewConfigurationController::loadSetting(const std::string& key, KeepwallPrefs& prefs)
{
    std::optional<Value> found = prefs.takeSetting(key);
    // A key with no stored setting loads an empty dictionary and leaves m_hasSetting false.
    m_hasSetting = found.has_value();
    Value setting = found ? std::move(*found) : Value(Value::Dictionary {});
    // Stays set until every page is filled, so the change signals of filling do not mark the
    // window edited.
    m_loading = true;
    // The text kept aside for the setting shown before is not shown any more.
    m_expertText->dropPending();
    m_settingName = QString::fromStdString(stringValueOf(setting.get(kSettingName)));
    m_settingKey = key;
    // Must come before the NAT settings are read, because it replaces m_natController with a new
    // page.
    buildTabViewsForSettings(setting);
    m_configMode = 0;
    if (const Value* mode = setting.get(kConfigMode)) {
        const std::int64_t id = mode->integerValue();
        // Only mode 2 is kept as 2; every other mode becomes 0. Mode 1 can still select its tab
        // through indexOf, but leaves the title unchanged.
        m_configMode = id == 2 ? 2 : 0;
        if (const int index = ConfigurationPages::indexOf(id); index >= 0) {
            m_ui->tabView->setCurrentIndex(index);
        }
        if (id == 0) {
            setPageTitle("Quick Configuration: %1");
        } else if (id == 2) {
            setPageTitle("Expert Configuration: %1");
        }
    }
    // The expert text is put in the view only once the expert page is shown.
    m_expertText->setWhenShown(QString::fromStdString(stringValueOf(setting.get(kExpertConfigText))));
    m_ui->natdExpertText->setPlainText(QString::fromStdString(stringValueOf(setting.get(kNatdExpertText))));
    m_ui->allowExpertEditing->setChecked(integerValueOf(setting.get(kExpertConfigEdit)) > 0);
    // nullptr when the list is missing or is not an array.
    Value::Array* interfaces = setting.get(kInterfaceList) != nullptr ? setting.get(kInterfaceList)->array() : nullptr;
    static const Value kNone;
    static const Value::Array kNoInterfaces;
    // By reference: a conditional of a list and an empty one would copy the whole list.
    const Value::Array& interfaceList = interfaces != nullptr ? *interfaces : kNoInterfaces;
    // A missing NAT config reads as an empty value, so the page fills in its two default gateways.
    m_natController->readSettings(setting.get(kNatConfig) != nullptr ? *setting.get(kNatConfig) : kNone,
                                  interfaceList);
    // Each page holds the first interface of its name until its panel is made.
    m_pages->fill(interfaces);
    // Cleared before setWindowModified(false), so the freshly loaded setting starts unedited.
    m_loading = false;
    setWindowModified(false);
    validateToolbar();
}

void NewConfigurationController::buildTabViewsForSettings(const Value& setting)
{
    m_pages->makeHolders(setting);
    if (m_natController != nullptr) {
        // deleteLater, because this can run while the old page is still handling a signal.
        m_natController->deleteLater();
    }
    m_natController = new NatConfigController(m_gateway);
    // The layout reparents the page, which was made without a parent.
    m_ui->sharingPage->layout()->addWidget(m_natController);
    connect(m_natController, &NatConfigController::quickConfigValueChanged, this,
            &NewConfigurationController::markEdited);
    // The page is told the current authorization, since it is not informed of it otherwise.
    if (m_isAuthorized) {
        m_natController->userWasAuthenticated();
    } else {
        m_natController->userWasDeauthenticated();
    }
}

QuickTabController* NewConfigurationController::panelAt(int page)
{
    return m_pages->panelAt(page);
}

bool NewConfigurationController::isPageBuilt(int page) const
{
    return m_pages->isBuilt(page);
}

const std::vector<QuickTabController*>& NewConfigurationController::tabViewControllers()
{
    return m_pages->panels();
}

Value NewConfigurationController::settingFromPages() const
{
    Value setting(Value::Dictionary {});
    // Only mode 2 is kept; any other mode is written as "0".
    setting.set(kConfigMode, Value(m_configMode == 2 ? "2" : "0"));
    setting.set(kSettingName, Value(m_settingName.toStdString()));
    setting.set(kExpertConfigEdit, Value::integer(m_ui->allowExpertEditing->isChecked() ? 1 : 0));
    setting.set(kExpertConfigText, Value(expertText().toStdString()));
    setting.set(kNatdExpertText, Value(m_ui->natdExpertText->toPlainText().toStdString()));
    setting.set(kInterfaceList, Value(m_pages->interfaces()));
    // Before any setting is loaded there is no IP sharing page, and the key is left out.
    if (m_natController != nullptr) {
        setting.set(kNatConfig, m_natController->flushSettings());
    }
    return setting;
}

bool NewConfigurationController::waitForJobs(int milliseconds)
{
    // Returns what m_jobs.wait returns for the given time.
    return m_jobs.wait(milliseconds);
}

void NewConfigurationController::flushSettings(std::function<void(bool stored)> done)
{
    m_flow->flush(std::move(done));
}

void NewConfigurationController::saveSettings()
{
    // sender() is non-null only when the call comes through a signal, for example from the
    // toolbar, not from a direct call.
    m_flow->save(sender() != nullptr);
}

void NewConfigurationController::applySettings()
{
    // From the toolbar or menu the edited setting is stored first; after "Activate Now" it
    // already was.
    m_flow->apply(sender() != nullptr && qobject_cast<QAction*>(sender()) != nullptr);
}

void NewConfigurationController::applySettingsWithUndo()
{
    m_flow->applyWithUndo();
}

void NewConfigurationController::saveToStartupFile()
{
    m_flow->installStartupItem();
}

void NewConfigurationController::removeStartupFile()
{
    m_flow->removeStartupItem();
}

void NewConfigurationController::clearAllRules()
{
    m_flow->clearKernelRules();
}

void NewConfigurationController::revertSettings()
{
    m_flow->importKernelRules();
}

void NewConfigurationController::generateExpertTextFromQuick()
{
    // The text reaches the view when the expert page is shown.
    m_expertText->setWhenShown(QString::fromStdString(expertTextFromQuick()));
}

std::string NewConfigurationController::expertTextFromQuick()
{
    return m_pages->ruleText();
}

void NewConfigurationController::generateNatdTextFromQuick()
{
    // Before any setting is loaded (an empty store) there is no IP sharing page to read.
    if (m_natController == nullptr) {
        return;
    }
    m_expertText->showKeepingMark(*m_ui->natdExpertText,
                                  QString::fromStdString(m_natController->generateNatdTextFromQuick()));
}

bool NewConfigurationController::isFillingExpertText() const
{
    return m_expertText->isFilling();
}

void NewConfigurationController::finishShowingExpertText()
{
    // Puts any pending text in the view and ends the fill, so the view holds the whole text.
    m_expertText->showPending();
    m_expertText->finish();
}

void NewConfigurationController::showQuickSettings()
{
    m_ui->tabView->setCurrentIndex(kQuickPage);
    updatePageTitle();
}

void NewConfigurationController::showIPSharingSettings()
{
    m_ui->tabView->setCurrentIndex(kSharingPage);
    updatePageTitle();
}

void NewConfigurationController::updatePageTitle()
{
    // Identifier 2 is the expert page, 1 IP sharing; any other is Quick.
    switch (selectedPage()) {
    case 2:
        setPageTitle("Expert Configuration: %1");
        break;
    case 1:
        setPageTitle("IP Sharing Configuration: %1");
        break;
    default:
        setPageTitle("Quick Configuration: %1");
        break;
    }
}

void NewConfigurationController::showExpertSettings()
{
    // With expert editing off, both texts are always regenerated from the Quick pages. With it on,
    // the user picks Overwrite, and Keep Current leaves the hand edits as they are.
    if (!m_ui->allowExpertEditing->isChecked()) {
        generateExpertTextFromQuick();
        generateNatdTextFromQuick();
    } else {
        const auto answer = MessageBox::ask(
            this, QMessageBox::Question, tr("Regenerate Configuration Text?"),
            QStringLiteral("Select Overwrite to regenerate expert configuration from the settings in the Quick panel.\n"
                           "Select Keep Current to make no changes."),
            { { QMessageBox::Yes, QStringLiteral("Overwrite") }, { QMessageBox::No, QStringLiteral("Keep Current") } });
        if (answer == QMessageBox::Yes) {
            generateExpertTextFromQuick();
            generateNatdTextFromQuick();
        }
    }
    m_ui->tabView->setCurrentIndex(kExpertPage);
    updatePageTitle();
    SyntaxColorizer::sharedInstance().colorizeTextView(m_ui->expertText);
}

void NewConfigurationController::toggleExpertEditing()
{
    // Any fill in progress ends before the read-only state changes.
    m_expertText->finish();
    const bool on = m_ui->allowExpertEditing->isChecked();
    m_ui->expertText->setReadOnly(!on);
    m_ui->natdExpertText->setReadOnly(!on);
    // The flag is stored in the setting (kExpertConfigEdit), so changing it counts as an edit.
    markEdited();
    if (SyntaxChecker* checker = SyntaxChecker::existingInstance()) {
        checker->allowExpertEditing(on);
    }
}

void NewConfigurationController::allowExpertEditing(bool allowed)
{
    // setChecked emits no clicked, so the toggle is called directly.
    m_ui->allowExpertEditing->setChecked(allowed);
    toggleExpertEditing();
}

void NewConfigurationController::showSyntaxChecker()
{
    SyntaxChecker& checker = SyntaxChecker::sharedInstance();
    checker.setConfigurationController(this);
    checker.allowExpertEditing(m_ui->allowExpertEditing->isChecked());
    // The checker reads the whole text from the view.
    finishShowingExpertText();
    checker.setTextStorage(m_ui->expertText->document());
    checker.show();
    checker.raise();
    checker.activateWindow();
    checker.checkSyntax();
}

void NewConfigurationController::addFilter()
{
    // Does nothing unless an interface panel is shown. The Quick page is brought forward so the
    // new rule can be seen.
    if (QuickTabController* panel = m_pages->shownPanel()) {
        m_ui->tabView->setCurrentIndex(kQuickPage);
        panel->addRule();
    }
}

void NewConfigurationController::copy()
{
    if (QuickTabController* panel = m_pages->shownPanel()) {
        panel->handleCopyAction();
    }
}

void NewConfigurationController::paste()
{
    if (QuickTabController* panel = m_pages->shownPanel()) {
        panel->handlePasteAction();
    }
}

void NewConfigurationController::markEdited()
{
    // Changes made while a setting loads are not edits.
    if (m_loading) {
        return;
    }
    setWindowModified(true);
    validateToolbar();
}

void NewConfigurationController::setOwnControlsEnabled(bool enabled)
{
    m_expertText->finish();
    m_ui->allowExpertEditing->setEnabled(enabled);
    // The texts are editable only when authorized and expert editing is checked.
    const bool editable = enabled && m_ui->allowExpertEditing->isChecked();
    m_ui->expertText->setReadOnly(!editable);
    m_ui->natdExpertText->setReadOnly(!editable);
}

void NewConfigurationController::userAuthenticated()
{
    setAuthorized(true);
}

void NewConfigurationController::userDeauthenticated()
{
    setAuthorized(false);
}

void NewConfigurationController::setAuthorized(bool authorized)
{
    showLockState(authorized, m_ui->lockButton, m_ui->lockLabel, { "ClickToAllow", "ClickToDisallow" }, {});
    m_pages->setAuthorized(authorized);
    if (m_natController != nullptr && authorized) {
        m_natController->userWasAuthenticated();
    } else if (m_natController != nullptr) {
        m_natController->userWasDeauthenticated();
    }
    // Set after the pages are told, and before validateToolbar, which reads it.
    m_isAuthorized = authorized;
    setOwnControlsEnabled(authorized);
    validateToolbar();
}

// Returns true when termination may go on. Save stores asynchronously and returns false:
// continueTermination runs only if the store succeeds. Discard reloads the stored setting so the
// window is no longer edited. Cancel returns false.
bool NewConfigurationController::applicationShouldTerminate(std::function<void()> continueTermination)
{
    if (!isEdited()) {
        return true;
    }
    const auto answer = MessageBox::ask(this, QMessageBox::Warning, tr("Save changes"),
                                        tr("Save changes to '%1' setting?").arg(m_settingName),
                                        { { QMessageBox::Save, tr("Save") },
                                          { QMessageBox::Discard, tr("Discard") },
                                          { QMessageBox::Cancel, tr("Cancel") } });
    if (answer == QMessageBox::Save) {
        flushSettings([continueTermination](bool stored) {
            if (stored && continueTermination) {
                continueTermination();
            }
        });
        return false;
    }
    if (answer == QMessageBox::Discard) {
        loadSettingsForKey(m_settingKey);
        return true;
    }
    return false;
}

void NewConfigurationController::closeEvent(QCloseEvent* event)
{
    // The save prompt comes while the window is still shown: Cancel, or a Save that was not
    // stored, keeps it open with its edits. A stored Save closes it afterwards.
    if (!applicationShouldTerminate([self = QPointer<NewConfigurationController>(this)] {
            if (self) {
                self->close();
            }
        })) {
        event->ignore();
        return;
    }
    // The split fraction and the window frame are saved only when the close goes ahead.
    UserDefaults::setValue(QString::fromLatin1(UserDefaults::kExpertSplitViewPos),
                           splitFraction(*m_ui->expertSplitView));
    saveWindowFrame(*this, QStringLiteral("ConfigurationController"));
    QMainWindow::closeEvent(event);
}

} // namespace kw::app
