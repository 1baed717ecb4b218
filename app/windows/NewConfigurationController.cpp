#include "NewConfigurationController.h"

#include "KeepwallController.h"
#include "NatConfigController.h"
#include "QuickTabController.h"
#include "adapters/Gateway.h"
#include "adapters/GatewayJob.h"
#include "adapters/NotificationBridge.h"
#include "adapters/Resources.h"
#include "adapters/SettingsStore.h"
#include "adapters/UserDefaults.h"
#include "base/Log.h"
#include "base/NotificationCenter.h"
#include "base/Release.h"
#include "config/KeepwallPrefs.h"
#include "config/SettingsKeys.h"
#include "lint/RuleLint.h"
#include "rules/ConfigurationText.h"
#include "ui_NewConfigurationController.h"
#include "widgets/LockPattern.h"
#include "widgets/MessageBox.h"
#include "widgets/ToolbarCustomizer.h"
#include "widgets/ViewExtensions.h"
#include "windows/WindowSet.h"
#include "windows/assistant/KeepwallAssistant.h"
#include "windows/configuration/ConfigurationPages.h"
#include "windows/configuration/ListingImport.h"
#include "windows/configuration/TextViewFiller.h"
#include "windows/safety/TrialCountdownDialog.h"
#include "windows/syntax/SyntaxChecker.h"
#include "windows/syntax/SyntaxColorizer.h"

#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QFontDatabase>
#include <QMenuBar>
#include <QProgressDialog>
#include <QStatusBar>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdint>

namespace kw::app {

using namespace kw::keys;

namespace {

constexpr const char* kSettingName = "SETTING_NAME";
constexpr const char* kConfigMode = "CONFIG_MODE";
constexpr const char* kExpertConfigEdit = "EXPERT_CONFIG_EDIT";
constexpr const char* kExpertConfigText = "EXPERT_CONFIG_TEXT";
constexpr const char* kSharingRunningTitle = "IP Sharing Running";

QString message(const char* key)
{
    return Resources::localizedString(QStringLiteral("Messages"), QString::fromLatin1(key));
}

QString toolbarText(const QString& key)
{
    return Resources::localizedString(QStringLiteral("Toolbars"), key);
}

} // namespace

NewConfigurationController& NewConfigurationController::sharedInstance()
{
    return WindowSet::current().configuration();
}

void NewConfigurationController::releaseSharedInstance()
{
    if (WindowSet* set = WindowSet::existing()) {
        delete set->existingConfiguration();
    }
}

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
                QMetaObject::invokeMethod(self, [self, name] {
                    if (self) {
                        self->selectInterface(name);
                    }
                });
            }
        });
    m_jobs.setRunningChanged([this] { validateToolbar(); });
    windowDidLoad();
}

NewConfigurationController::~NewConfigurationController()
{
    m_interfaceConfigured.reset();
    waitForJobs(60000);
}

void NewConfigurationController::selectInterface(const QString& interfaceName)
{
    for (int page = 0; page < m_ui->quickTabView->count(); ++page) {
        if (m_ui->quickTabView->widget(page)->property("identifier").toString() == interfaceName) {
            m_ui->quickTabView->setCurrentIndex(page);
        }
    }
}

void NewConfigurationController::windowDidLoad()
{
    setWindowIcon(Resources::image(QStringLiteral("keepwall")));
    const QVariant fraction = UserDefaults::value(QString::fromLatin1(UserDefaults::kExpertSplitViewPos));
    m_ui->expertSplitView->setSizes({ 380, 180 });
    if (fraction.isValid()) {
        setSplitFraction(*m_ui->expertSplitView, fraction.toDouble());
    }
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    m_ui->expertText->setFont(fixed);
    m_ui->natdExpertText->setFont(fixed);
    m_ui->expertText->setAccessibleName(tr("Expert rule text"));
    m_expertFiller = new TextViewFiller(m_ui->expertText);
    m_ui->natdExpertText->setAccessibleName(tr("natd configuration text"));
    SyntaxColorizer::sharedInstance().colorizeTextView(m_ui->expertText);
    createToolbar();
    connect(m_ui->tabView, &QTabWidget::currentChanged, this, &NewConfigurationController::validateToolbar);
    connect(m_ui->quickTabView, &QTabWidget::currentChanged, this, &NewConfigurationController::buildShownPage);
    // The title names the page shown, however it came to be shown (the toolbar, a menu, the
    // packet tester).
    connect(m_ui->tabView, &QTabWidget::currentChanged, this, &NewConfigurationController::updatePageTitle);
    connect(m_ui->allowExpertEditing, &QCheckBox::clicked, this, &NewConfigurationController::toggleExpertEditing);
    connect(m_ui->tabView, &QTabWidget::currentChanged, this, [this](int index) {
        if (index == kExpertPage) {
            showPendingExpertText();
        }
    });
    connect(m_ui->expertText, &QPlainTextEdit::textChanged, this, [this] {
        // The rest of a long text coming into the view is not the user's edit either.
        if (m_loading || m_expertFiller->isFilling()) {
            return;
        }
        // A text put in the view itself replaces one kept aside.
        m_pendingExpertText.reset();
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
        QTimer::singleShot(0, this, &NewConfigurationController::runSetupAssistant);
    }
}

KeepwallAssistant& NewConfigurationController::assistant()
{
    if (m_assistant == nullptr) {
        m_assistant = new KeepwallAssistant(m_gateway, m_settings, m_settings.bridge(), this, this);
    }
    return *m_assistant;
}

void NewConfigurationController::runSetupAssistant()
{
    KeepwallAssistant::runFromConfigurationWindow(*this, assistant());
}

void NewConfigurationController::createToolbar()
{
    // The table of the window's toolbar items; labels, palette labels and tool tips come from
    // the "Toolbars" table under the item's stem with "Label", "PaletteLabel" and "ToolTip".
    const auto item = [](const char* identifier, const char* stem, const char* image,
                             std::function<void()> action) {
        const QString key = QString::fromLatin1(stem);
        return ToolbarItem { QString::fromLatin1(identifier),
                             toolbarText(key + QStringLiteral("Label")),
                             toolbarText(key + QStringLiteral("PaletteLabel")),
                             toolbarText(key + QStringLiteral("ToolTip")),
                             QString::fromLatin1(image),
                             std::move(action) };
    };
    const auto delegate = [](void (KeepwallController::*action)()) {
        return [action] {
            if (KeepwallController* application = KeepwallController::sharedInstance()) {
                (application->*action)();
            }
        };
    };
    std::vector<ToolbarItem> items = {
        item("saveSettings", "Save", "Disk", [this] { saveSettings(); }),
        item("runSetupAssistant", "Assistant", "AssistantDoc", [this] { runSetupAssistant(); }),
        item("showQuickSettings", "Quick", "globe", [this] { showQuickSettings(); }),
        item("showIPSharingSettings", "IPSharing", "globe", [this] { showIPSharingSettings(); }),
        item("showExpertSettings", "Expert", "compose", [this] { showExpertSettings(); }),
        item("showMonitor", "Monitor", "monitor", delegate(&KeepwallController::showMonitor)),
        item("showStoredSettings", "Settings", "processes", delegate(&KeepwallController::showStoredSettings)),
        item("showLogWindow", "Log", "HistoryPreferences", delegate(&KeepwallController::showLogWindow)),
        item("applySettings", "Activate", "Keepwall", [this] { applySettings(); }),
        item("saveToStartupFile", "Install", "install", [this] { saveToStartupFile(); }),
        item("removeStartupFile", "Remove", "recycle", [this] { removeStartupFile(); }),
        item("revertSettings", "Import", "Internet", [this] { revertSettings(); }),
        item("clearAllRules", "Clear", "clean", [this] { clearAllRules(); }),
        // Apply with undo: the setting is tried and put back unless the user keeps it in time.
        ToolbarItem { QStringLiteral("applySettingsWithUndo"), tr("Apply with Undo"), tr("Apply with Undo"),
                      tr("Activate the setting, and put the previous rules back unless you keep the new ones "
                         "within %1 seconds")
                          .arg(TrialCountdownDialog::kDefaultSeconds),
                      QStringLiteral("Keepwall"), [this] { applySettingsWithUndo(); } },
    };
    const QString space = QString::fromLatin1(ToolbarCustomizer::kSpace);
    // The default items, with their spaces; the others may be added from the toolbar's menu.
    const WindowToolbar toolbar = buildWindowToolbar(
        *this, QString::fromLatin1(kToolbarIdentifier), toolbarText(QStringLiteral("ConfigurationToolbar")), items,
        { QStringLiteral("saveSettings"), QStringLiteral("runSetupAssistant"), space, QStringLiteral("showQuickSettings"),
          QStringLiteral("showIPSharingSettings"), QStringLiteral("showExpertSettings"), space,
          QStringLiteral("showMonitor"), QStringLiteral("showStoredSettings"), QStringLiteral("showLogWindow"),
          QString::fromLatin1(ToolbarCustomizer::kFlexibleSpace), QStringLiteral("applySettings"),
          QStringLiteral("applySettingsWithUndo"), QStringLiteral("saveToStartupFile") });
    m_toolbar = toolbar.toolbar;
    m_toolbarItems = toolbar.items;
    createMenus();
    validateToolbar();
}

void NewConfigurationController::createMenus()
{
    QAction* applyWithUndo = m_toolbarItems.value(QStringLiteral("applySettingsWithUndo"));
    QMenu* firewall = menuBar()->addMenu(tr("&Firewall"));
    QAction* save = firewall->addAction(m_toolbarItems.value(QStringLiteral("saveSettings"))->text(), this,
                                        &NewConfigurationController::saveSettings);
    save->setShortcut(QKeySequence::Save);
    save->setObjectName(QStringLiteral("menuSaveSettings"));
    m_menuSave = save;
    QAction* assistantItem =
        firewall->addAction(tr("Setup Assistant…"), this, &NewConfigurationController::runSetupAssistant);
    assistantItem->setObjectName(QStringLiteral("menuRunSetupAssistant"));
    assistantItem->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+A")));
    firewall->addSeparator();
    for (const char* id :
         { "applySettings", "saveToStartupFile", "removeStartupFile", "revertSettings", "clearAllRules" }) {
        firewall->addAction(m_toolbarItems.value(QString::fromLatin1(id)));
        m_authorizedMenuItems << m_toolbarItems.value(QString::fromLatin1(id));
    }
    firewall->insertAction(m_toolbarItems.value(QStringLiteral("saveToStartupFile")), applyWithUndo);
    m_authorizedMenuItems << applyWithUndo;
    QMenu* edit = menuBar()->addMenu(tr("&Edit"));
    QAction* addItem = edit->addAction(tr("Add Filter…"), this, [this] {
        if (QuickTabController* panel = panelAt(m_ui->quickTabView->currentIndex())) {
            m_ui->tabView->setCurrentIndex(kQuickPage);
            panel->addRule();
        }
    });
    addItem->setShortcut(QKeySequence(QStringLiteral("Ctrl+N")));
    addItem->setObjectName(QStringLiteral("menuAddFilter"));
    QAction* copyItem = edit->addAction(tr("Copy Filters"), this, &NewConfigurationController::copy);
    copyItem->setShortcut(QKeySequence::Copy);
    QAction* pasteItem = edit->addAction(tr("Paste Filters"), this, &NewConfigurationController::paste);
    pasteItem->setShortcut(QKeySequence::Paste);
    m_authorizedMenuItems << addItem << copyItem << pasteItem;
    QMenu* view = menuBar()->addMenu(tr("&View"));
    const std::pair<const char*, const char*> pages[] = { { "showQuickSettings", "Ctrl+1" },
                                                          { "showExpertSettings", "Ctrl+2" },
                                                          { "showIPSharingSettings", "Ctrl+3" } };
    for (const auto& [id, keys] : pages) {
        QAction* item = m_toolbarItems.value(QString::fromLatin1(id));
        item->setShortcut(QKeySequence(QString::fromLatin1(keys)));
        view->addAction(item);
    }
    view->addSeparator();
    QAction* checkSyntax = view->addAction(tr("Check Syntax…"), this, &NewConfigurationController::showSyntaxChecker);
    checkSyntax->setShortcut(QKeySequence(QStringLiteral("Ctrl+K")));
    checkSyntax->setObjectName(QStringLiteral("menuShowSyntaxChecker"));
    QAction* testPacket = view->addAction(tr("Test a Packet…"), this,
                                          [this] { WindowSet::current().openPacketTesterFromConfiguration(*this); });
    testPacket->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+T")));
    testPacket->setObjectName(QStringLiteral("menuTestPacket"));
    for (const char* id : { "applySettings", "applySettingsWithUndo", "saveToStartupFile", "removeStartupFile",
                            "revertSettings", "clearAllRules" }) {
        m_jobActions << m_toolbarItems.value(QString::fromLatin1(id));
    }
}

void NewConfigurationController::validateToolbar()
{
    const int page = selectedPage();
    // A privileged job runs at a time: what would start another waits until it has ended. The
    // menu items and their shortcuts follow the same rules as the toolbar, at every change and
    // not only when their menu opens.
    const bool idle = m_jobs.running() == 0;
    const bool canSave = isEdited() && m_isAuthorized && idle;
    m_toolbarItems.value(QStringLiteral("saveSettings"))->setEnabled(canSave);
    if (m_menuSave != nullptr) {
        m_menuSave->setEnabled(canSave);
    }
    m_toolbarItems.value(QStringLiteral("showQuickSettings"))->setEnabled(page != 0);
    m_toolbarItems.value(QStringLiteral("showIPSharingSettings"))->setEnabled(page != 1);
    m_toolbarItems.value(QStringLiteral("showExpertSettings"))->setEnabled(page != 2);
    for (QAction* item : m_authorizedMenuItems) {
        item->setEnabled(m_isAuthorized && (idle || !m_jobActions.contains(item)));
    }
}

int NewConfigurationController::selectedPage() const
{
    return ConfigurationPages::identifierAt(m_ui->tabView->currentIndex());
}

QString NewConfigurationController::expertText() const
{
    if (m_pendingExpertText) {
        return *m_pendingExpertText;
    }
    return m_expertFiller->isFilling() ? m_expertFiller->text() : m_ui->expertText->toPlainText();
}

void NewConfigurationController::setExpertTextWhenShown(const QString& text)
{
    const SyntaxChecker* checker = SyntaxChecker::existingInstance();
    // The syntax checker reads the view's own text while it is open.
    if (m_ui->tabView->currentIndex() == kExpertPage || (checker != nullptr && checker->isVisible())) {
        m_pendingExpertText.reset();
        showTextKeepingMark(m_ui->expertText, text);
        return;
    }
    m_pendingExpertText = text;
    if (!m_ui->expertText->document()->isEmpty()) {
        showTextKeepingMark(m_ui->expertText, QString());
    }
}

void NewConfigurationController::showPendingExpertText()
{
    if (m_pendingExpertText) {
        const QString text = std::move(*m_pendingExpertText);
        m_pendingExpertText.reset();
        showTextKeepingMark(m_ui->expertText, text);
    }
}

QString NewConfigurationController::natdExpertText() const
{
    return m_ui->natdExpertText->toPlainText();
}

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
    m_hasSetting = found.has_value();
    Value setting = found ? std::move(*found) : Value(Value::Dictionary {});
    m_loading = true;
    // The text kept aside for the setting shown before is not shown any more.
    m_pendingExpertText.reset();
    m_settingName = QString::fromStdString(stringValueOf(setting.get(kSettingName)));
    m_settingKey = key;
    buildTabViewsForSettings(setting);
    m_configMode = 0;
    if (const Value* mode = setting.get(kConfigMode)) {
        const std::int64_t id = mode->integerValue();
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
    setExpertTextWhenShown(QString::fromStdString(stringValueOf(setting.get(kExpertConfigText))));
    m_ui->natdExpertText->setPlainText(QString::fromStdString(stringValueOf(setting.get(kNatdExpertText))));
    m_ui->allowExpertEditing->setChecked(integerValueOf(setting.get(kExpertConfigEdit)) > 0);
    Value::Array* interfaces = setting.get(kInterfaceList) != nullptr ? setting.get(kInterfaceList)->array() : nullptr;
    static const Value kNone;
    static const Value::Array kNoInterfaces;
    // By reference: a conditional of a list and an empty one would copy the whole list.
    const Value::Array& interfaceList = interfaces != nullptr ? *interfaces : kNoInterfaces;
    m_natController->readSettings(setting.get(kNatConfig) != nullptr ? *setting.get(kNatConfig) : kNone,
                                  interfaceList);
    // Each page holds the first interface of its name until its panel is made.
    const std::size_t pages = m_tabViewControllers.size();
    QStringList pageNames;
    for (std::size_t i = 0; i < pages; ++i) {
        pageNames << m_ui->quickTabView->widget(static_cast<int>(i))->property("identifier").toString();
    }
    const std::vector<ConfigurationPages::PageSource> sources = ConfigurationPages::pageSources(pageNames, interfaceList);
    m_unbuiltPages.assign(pages, Value(Value::Dictionary {}));
    for (std::size_t i = 0; i < pages; ++i) {
        if (sources[i].interface == ConfigurationPages::PageSource::kNone) {
            continue;
        }
        Value& interface = (*interfaces)[sources[i].interface];
        m_unbuiltPages[i] =
            sources[i].last ? QuickTabController::storedForm(std::move(interface)) : QuickTabController::storedForm(interface);
    }
    buildShownPage();
    m_loading = false;
    setWindowModified(false);
    validateToolbar();
}

void NewConfigurationController::buildTabViewsForSettings(const Value& setting)
{
    // Until the pages are filled in, a page coming to the front makes no panel.
    m_buildingPages = true;
    while (m_ui->quickTabView->count() > 0) {
        QWidget* page = m_ui->quickTabView->widget(0);
        m_ui->quickTabView->removeTab(0);
        page->deleteLater();
    }
    m_tabViewControllers.clear();
    m_unbuiltPages.clear();
    int firstEnabled = -1;
    if (const Value* list = setting.get(kInterfaceList); list != nullptr && list->array() != nullptr) {
        // A page is an empty holder; its panel is made when the page is first shown.
        for (const Value& interface : *list->array()) {
            auto* page = new QWidget;
            auto* layout = new QVBoxLayout(page);
            layout->setContentsMargins(0, 0, 0, 0);
            page->setProperty("identifier", QString::fromStdString(stringValueOf(interface.get(kInterfaceName))));
            const int index =
                m_ui->quickTabView->addTab(page, QString::fromStdString(stringValueOf(interface.get(kInterfaceLabel))));
            m_tabViewControllers.push_back(nullptr);
            if (firstEnabled < 0 && integerValueOf(interface.get(kEnableFirewall)) > 0) {
                firstEnabled = index;
            }
        }
    }
    if (m_natController != nullptr) {
        m_natController->deleteLater();
    }
    m_natController = new NatConfigController(m_gateway);
    m_ui->sharingPage->layout()->addWidget(m_natController);
    connect(m_natController, &NatConfigController::quickConfigValueChanged, this,
            &NewConfigurationController::markEdited);
    if (m_isAuthorized) {
        m_natController->userWasAuthenticated();
    } else {
        m_natController->userWasDeauthenticated();
    }
    if (firstEnabled >= 0) {
        m_ui->quickTabView->setCurrentIndex(firstEnabled);
    }
    m_buildingPages = false;
}

QuickTabController* NewConfigurationController::panelAt(int page)
{
    if (page < 0 || page >= static_cast<int>(m_tabViewControllers.size())) {
        return nullptr;
    }
    const auto index = static_cast<std::size_t>(page);
    if (m_tabViewControllers[index] != nullptr) {
        return m_tabViewControllers[index];
    }
    QWidget* holder = m_ui->quickTabView->widget(page);
    auto* panel = new QuickTabController(m_gateway, holder);
    panel->setProperty("identifier", holder->property("identifier"));
    // Reading the interface is not the user's edit.
    const bool loading = m_loading;
    m_loading = true;
    panel->readSettings(m_unbuiltPages[index]);
    m_loading = loading;
    m_unbuiltPages[index] = Value();
    if (m_isAuthorized) {
        panel->enableControls();
    }
    connect(panel, &QuickTabController::quickConfigValueChanged, this, &NewConfigurationController::markEdited);
    holder->layout()->addWidget(panel);
    m_tabViewControllers[index] = panel;
    return panel;
}

bool NewConfigurationController::isPageBuilt(int page) const
{
    return page >= 0 && page < static_cast<int>(m_tabViewControllers.size()) &&
           m_tabViewControllers[static_cast<std::size_t>(page)] != nullptr;
}

const std::vector<QuickTabController*>& NewConfigurationController::tabViewControllers()
{
    for (int page = 0; page < static_cast<int>(m_tabViewControllers.size()); ++page) {
        panelAt(page);
    }
    return m_tabViewControllers;
}

void NewConfigurationController::buildShownPage()
{
    if (!m_buildingPages) {
        panelAt(m_ui->quickTabView->currentIndex());
    }
}

Value NewConfigurationController::settingFromPages() const
{
    Value setting(Value::Dictionary {});
    setting.set(kConfigMode, Value(m_configMode == 2 ? "2" : "0"));
    setting.set(kSettingName, Value(m_settingName.toStdString()));
    setting.set(kExpertConfigEdit, Value::integer(m_ui->allowExpertEditing->isChecked() ? 1 : 0));
    setting.set(kExpertConfigText, Value(expertText().toStdString()));
    setting.set(kNatdExpertText, Value(m_ui->natdExpertText->toPlainText().toStdString()));
    Value::Array interfaces;
    interfaces.reserve(m_tabViewControllers.size());
    for (std::size_t page = 0; page < m_tabViewControllers.size(); ++page) {
        const QuickTabController* panel = m_tabViewControllers[page];
        interfaces.push_back(panel != nullptr ? panel->firewallOptions() : m_unbuiltPages[page]);
    }
    setting.set(kInterfaceList, Value(std::move(interfaces)));
    if (m_natController != nullptr) {
        setting.set(kNatConfig, m_natController->flushSettings());
    }
    return setting;
}

Value NewConfigurationController::documentToStore() const
{
    // The stored settings with this one replaced whole, made current by the same store.
    Value::Dictionary stored = m_settings.read().storedSettings();
    stored[m_settingKey] = settingFromPages();
    return SettingsStore::documentWith(std::move(stored), m_settingKey);
}

void NewConfigurationController::runJob(std::function<void(IPFWManager&)> work, std::function<void(bool failed)> after)
{
    m_jobs.run(std::move(work), std::move(after));
}

bool NewConfigurationController::waitForJobs(int milliseconds)
{
    return m_jobs.wait(milliseconds);
}

void NewConfigurationController::flushSettings(std::function<void(bool stored)> done)
{
    if (!confirmSettingLoaded() || !confirmModeForStore()) {
        if (done) {
            done(false);
        }
        return;
    }
    // The document is made here, on the GUI thread; the job only hands it to the tool.
    Value document = documentToStore();
    if (!m_gateway.authenticate()) {
        // Nothing was stored: the window keeps its edits and its edited mark.
        logLine("ERROR: Configuration not stored");
        if (done) {
            done(false);
        }
        return;
    }
    m_settings.store(m_jobs, std::move(document), [this, done = std::move(done)](SettingsStore::Outcome outcome) {
        logLine(outcome.stored ? "Configuration stored" : "ERROR: Configuration not stored");
        if (outcome.stored) {
            setWindowModified(false);
            validateToolbar();
        }
        if (done) {
            done(outcome.stored);
        }
    });
}

void NewConfigurationController::saveSettings()
{
    const bool fromUser = sender() != nullptr;
    // Refused as the toolbar item would be, however the command came.
    if (fromUser && (!isEdited() || !m_isAuthorized || m_jobs.running() > 0)) {
        return;
    }
    flushSettings([this, fromUser](bool stored) {
        if (!stored || !fromUser || selectedPage() == 2) {
            return;
        }
        const auto answer = MessageBox::ask(
            this, QMessageBox::Information, message("ChooseApplyToActivate"), message("MustClickApply"),
            { { QMessageBox::Yes, message("ActivateNow") }, { QMessageBox::No, message("ActivateLater") } });
        if (answer == QMessageBox::Yes && confirmLockoutWarnings()) {
            storeAndApply(false, true);
        }
    });
}

void NewConfigurationController::storeAndApply(bool store, bool apply)
{
    if (store && (!confirmSettingLoaded() || !confirmModeForStore())) {
        return;
    }
    if (!m_gateway.authenticate()) {
        return;
    }
    if (m_progPanel == nullptr) {
        m_progPanel = new QProgressDialog(tr("Activating the firewall rules…"), QString(), 0, 0, this);
        m_progPanel->setWindowModality(Qt::WindowModal);
        m_progPanel->setMinimumDuration(0);
        m_progPanel->setCancelButton(nullptr);
        m_progPanel->setAutoReset(false);
        m_progPanel->setAutoClose(false);
    }
    m_progPanel->show();
    auto ended = [this, store, apply](bool stored, bool failed) {
        m_progPanel->hide();
        if (store && stored) {
            setWindowModified(false);
            validateToolbar();
        }
        // A failure is reported by its own message; success says so on the status line.
        if (apply && !failed) {
            statusBar()->showMessage(tr("The rules of '%1' are active.").arg(m_settingName));
        }
    };
    GatewayJob::Work activate;
    if (apply) {
        activate = [](IPFWManager& gateway) { gateway.applyCurrentSetting(); };
    }
    if (store) {
        m_settings.store(
            m_jobs, documentToStore(),
            [ended](SettingsStore::Outcome outcome) { ended(outcome.stored, outcome.failed); }, std::move(activate));
    } else {
        runJob(activate ? std::move(activate) : GatewayJob::Work([](IPFWManager&) {}),
               [ended](bool failed) { ended(false, failed); });
    }
}

void NewConfigurationController::applySettings()
{
    if (!confirmLockoutWarnings()) {
        return;
    }
    // From the toolbar or menu the edited setting is stored first; after "Activate Now" it
    // already was.
    storeAndApply(sender() != nullptr && qobject_cast<QAction*>(sender()) != nullptr, true);
}

void NewConfigurationController::saveToStartupFile()
{
    if (selectedPage() == 0) {
        generateExpertTextFromQuick();
        generateNatdTextFromQuick();
    }
    if (m_gateway.authenticate()) {
        runJob([](IPFWManager& gateway) { gateway.installStartupItem(); }, {});
    }
}

void NewConfigurationController::removeStartupFile()
{
    if (m_gateway.authenticate()) {
        runJob([](IPFWManager& gateway) { gateway.uninstallStartupItem(); }, {});
    }
}

void NewConfigurationController::showIPSharingRunning(const QString& text)
{
    MessageBox::ask(this, QMessageBox::Warning, QString::fromLatin1(kSharingRunningTitle), text,
                    { { QMessageBox::Ok, tr("OK") } });
    m_ui->tabView->setCurrentIndex(kSharingPage);
}

void NewConfigurationController::clearAllRules()
{
    if (m_gateway.natdIsRunning()) {
        showIPSharingRunning(QStringLiteral("You cannot  clear the firewall rules while IP Sharing is running.\n"
                                            "Please stop IP Sharing first."));
        return;
    }
    if (m_gateway.authenticate()) {
        runJob([](IPFWManager& gateway) { gateway.runIPFWTask({ "-q", "flush" }, false); }, {});
    }
}

void NewConfigurationController::revertSettings()
{
    if (!m_gateway.authenticate()) {
        return;
    }
    auto listing = std::make_shared<std::optional<std::string>>();
    runJob([listing](IPFWManager& gateway) { *listing = gateway.runIPFWTask({ "list" }, true); },
           [this, listing](bool) {
               if (!*listing) {
                   return;
               }
               // Importing is not an edit of the user's: the edited mark stays as it was.
               setExpertTextWhenShown(expertTextFromListing(QString::fromStdString(**listing)));
           });
}

void NewConfigurationController::generateExpertTextFromQuick()
{
    setExpertTextWhenShown(QString::fromStdString(expertTextFromQuick()));
}

std::string NewConfigurationController::expertTextFromQuick()
{
    const auto comment = [](std::string& text, const char* title) {
        text += "\n#################################################\n# ";
        text += title;
        text += "\n#################################################\n";
    };
    std::string text;
    comment(text, "Allow Loopback");
    text += "add 1000 allow ip from any to any via lo*\n";
    if (KWRunningOnJaguar) {
        comment(text, "Check Dynamic Rules Table");
        text += "add 1003 check-state\n";
    }
    comment(text, "Allow packets from existing connections");
    if (!KWRunningOnJaguar) {
        text += "add 1004 allow tcp from any to any established\n";
    }
    text += "add 1005 allow all from any to any frag\n";
    comment(text, "Allow Essential ICMP Traffic");
    text += "add 1005 allow icmp from any to any icmptype 0,3,4,11,12,13,14\n";
    std::int64_t n = 2000;
    for (std::size_t page = 0; page < m_tabViewControllers.size(); ++page) {
        QuickTabController* panel = m_tabViewControllers[page];
        const std::string identifier =
            m_ui->quickTabView->widget(static_cast<int>(page))->property("identifier").toString().toStdString();
        if (panel == nullptr) {
            // A page not shown yet numbers the filters it holds, as its panel would.
            Value& stored = m_unbuiltPages[page];
            if (integerValueOf(stored.get(kEnableFirewall)) > 0) {
                QuickTabController::appendStoredFirewallRules(stored, identifier, text, n);
                n += 1000;
            }
            continue;
        }
        if (!panel->isFirewallEnabled()) {
            continue;
        }
        // The panel reads its own controls; the dictionary only names the interface.
        Value named;
        named.set(kInterfaceName, Value(identifier));
        panel->appendFirewallRules(named, text, n);
        n += 1000;
    }
    return text;
}

void NewConfigurationController::generateNatdTextFromQuick()
{
    // Before any setting is loaded (an empty store) there is no IP sharing page to read.
    if (m_natController == nullptr) {
        return;
    }
    showTextKeepingMark(m_ui->natdExpertText, QString::fromStdString(m_natController->generateNatdTextFromQuick()));
}

void NewConfigurationController::showTextKeepingMark(QPlainTextEdit* view, const QString& text)
{
    const bool expert = view == m_ui->expertText;
    // The same text again keeps the view as it is: its place, its selection and its colours.
    if (expert && m_expertFiller->isFilling()) {
        if (m_expertFiller->text() == text) {
            return;
        }
    } else if (view->document()->characterCount() == text.size() + 1 && view->toPlainText() == text) {
        return;
    }
    const bool edited = isEdited();
    const bool loading = m_loading;
    m_loading = true;
    // A long expert text shows its top at once and the rest follows; the syntax checker reads
    // the view's whole text, so while it is open the text goes in whole.
    const SyntaxChecker* checker = SyntaxChecker::existingInstance();
    if (expert && (checker == nullptr || !checker->isVisible())) {
        m_expertFiller->fill(text);
    } else {
        if (expert) {
            m_expertFiller->fill(QString());
        }
        view->setPlainText(text);
    }
    m_loading = loading;
    setWindowModified(edited);
}

bool NewConfigurationController::isFillingExpertText() const
{
    return m_expertFiller->isFilling();
}

void NewConfigurationController::finishShowingExpertText()
{
    showPendingExpertText();
    m_expertFiller->finish();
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

bool NewConfigurationController::confirmModeForStore()
{
    // The IP sharing page counts as quick.
    const int shownMode = selectedPage() == 2 ? 2 : 0;
    if (shownMode == m_configMode) {
        return true;
    }
    const QString text =
        shownMode == 2
            ? tr("The expert page is shown. Should '%1' use the expert rule text from now on? Its quick "
                 "settings would then no longer make its rules.")
                  .arg(m_settingName)
            : tr("The %1 page is shown. Should '%2' be made from its quick settings from now on? Its expert "
                 "rule text would then no longer be used.")
                  .arg(selectedPage() == 1 ? tr("IP Sharing") : tr("Quick"), m_settingName);
    const QString keep = m_configMode == 2 ? tr("Keep Expert Rules") : tr("Keep Quick Settings");
    const QString change = shownMode == 2 ? tr("Use Expert Rules") : tr("Use Quick Settings");
    // Keeping the mode comes first, so that Return never replaces how the setting is made.
    const auto answer = MessageBox::ask(this, QMessageBox::Question, tr("Change how this setting is made?"), text,
                                        { { QMessageBox::No, keep },
                                          { QMessageBox::Yes, change },
                                          { QMessageBox::Cancel, tr("Cancel") } });
    if (answer == QMessageBox::Cancel) {
        return false;
    }
    if (answer == QMessageBox::Yes) {
        m_configMode = shownMode;
    }
    return true;
}

bool NewConfigurationController::confirmSettingLoaded()
{
    // Before the assistant has made one, or when the current key names no stored setting, a
    // store would make an empty, unnamed setting and load it.
    if (m_hasSetting) {
        return true;
    }
    const auto answer = MessageBox::ask(
        this, QMessageBox::Warning, tr("There is no setting yet"),
        tr("Make a setting with the Setup Assistant first; it can be stored and activated from there."),
        { { QMessageBox::Yes, tr("Open Setup Assistant") }, { QMessageBox::Cancel, tr("Cancel") } });
    if (answer == QMessageBox::Yes) {
        runSetupAssistant();
    }
    return false;
}

void NewConfigurationController::showExpertSettings()
{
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
    m_expertFiller->finish();
    const bool on = m_ui->allowExpertEditing->isChecked();
    m_ui->expertText->setReadOnly(!on);
    m_ui->natdExpertText->setReadOnly(!on);
    markEdited();
    if (SyntaxChecker* checker = SyntaxChecker::existingInstance()) {
        checker->allowExpertEditing(on);
    }
}

void NewConfigurationController::allowExpertEditing(bool allowed)
{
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

void NewConfigurationController::copy()
{
    if (QuickTabController* panel = panelAt(m_ui->quickTabView->currentIndex())) {
        panel->handleCopyAction();
    }
}

void NewConfigurationController::paste()
{
    if (QuickTabController* panel = panelAt(m_ui->quickTabView->currentIndex())) {
        panel->handlePasteAction();
    }
}

void NewConfigurationController::markEdited()
{
    if (m_loading) {
        return;
    }
    setWindowModified(true);
    validateToolbar();
}

void NewConfigurationController::setOwnControlsEnabled(bool enabled)
{
    m_expertFiller->finish();
    m_ui->allowExpertEditing->setEnabled(enabled);
    const bool editable = enabled && m_ui->allowExpertEditing->isChecked();
    m_ui->expertText->setReadOnly(!editable);
    m_ui->natdExpertText->setReadOnly(!editable);
}

void NewConfigurationController::userAuthenticated()
{
    showLockState(true, m_ui->lockButton, m_ui->lockLabel, { "ClickToAllow", "ClickToDisallow" }, {});
    for (QuickTabController* panel : m_tabViewControllers) {
        if (panel != nullptr) {
            panel->enableControls();
        }
    }
    if (m_natController != nullptr) {
        m_natController->userWasAuthenticated();
    }
    m_isAuthorized = true;
    setOwnControlsEnabled(true);
    validateToolbar();
}

void NewConfigurationController::userDeauthenticated()
{
    showLockState(false, m_ui->lockButton, m_ui->lockLabel, { "ClickToAllow", "ClickToDisallow" }, {});
    for (QuickTabController* panel : m_tabViewControllers) {
        if (panel != nullptr) {
            panel->disableControls();
        }
    }
    if (m_natController != nullptr) {
        m_natController->userWasDeauthenticated();
    }
    m_isAuthorized = false;
    setOwnControlsEnabled(false);
    validateToolbar();
}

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
    UserDefaults::setValue(QString::fromLatin1(UserDefaults::kExpertSplitViewPos),
                           splitFraction(*m_ui->expertSplitView));
    saveWindowFrame(*this, QStringLiteral("ConfigurationController"));
    QMainWindow::closeEvent(event);
}

bool NewConfigurationController::confirmLockoutWarnings()
{
    const std::vector<LintWarning> warnings =
        lintRuleText(ipfwTextForSetting(settingFromPages()), lintOptionsForThisProcess());
    if (std::none_of(warnings.begin(), warnings.end(), [](const LintWarning& w) { return w.lockout; })) {
        return true;
    }
    QStringList lines;
    for (const LintWarning& w : warnings) {
        lines << tr("Line %1: %2").arg(w.line).arg(QString::fromStdString(w.message));
    }
    // Cancel comes first, so that Return does not load rules that cut the user off.
    const auto answer = MessageBox::ask(
        this, QMessageBox::Warning, tr("This setting may lock you out"),
        tr("Loading it would refuse a connection this machine needs:\n\n%1").arg(lines.join(QLatin1Char('\n'))),
        { { QMessageBox::Cancel, tr("Cancel") }, { QMessageBox::Apply, tr("Apply Anyway") } });
    return answer == QMessageBox::Apply;
}

void NewConfigurationController::applySettingsWithUndo()
{
    if (!m_gateway.authenticate() || !confirmLockoutWarnings()) {
        return;
    }
    // The trial loads the stored setting: the edited one is stored first.
    flushSettings([this](bool stored) {
        if (!stored) {
            return;
        }
        auto* dialog = new TrialCountdownDialog(m_gateway, TrialCountdownDialog::kDefaultSeconds, this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->show();
        dialog->start();
    });
}

} // namespace kw::app
