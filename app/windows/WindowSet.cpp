/*
 * Keeps one lazily made instance of each application window, built from the set's gateway,
 * settings store and notification bridge, and chains living sets through a file-level pointer to
 * the newest one. Each accessor makes its window on the first call and returns the same one
 * afterwards. The QPointer members turn null when a window is deleted elsewhere, so the next call
 * makes a fresh one. The destructor deletes the windows in a fixed order and hands the newest-set
 * role back to the set before it. The two packet-tester openers give the tester rules and
 * interface names, plus a callback that selects the deciding rule in the window that asked.
 */
#include "windows/WindowSet.h"

#include "windows/KeepwallController.h"
#include "windows/MonitorController.h"
#include "windows/NewConfigurationController.h"
#include "windows/assistant/KeepwallAssistant.h"
#include "windows/insight/PacketTesterController.h"
#include "windows/log/LogController.h"
#include "windows/resolver/ResolverController.h"
#include "windows/settings/InterfaceEditController.h"
#include "windows/settings/SettingsController.h"
#include "windows/syntax/SyntaxChecker.h"

#include "adapters/Document.h"
#include "adapters/Gateway.h"
#include "adapters/LogArchive.h"
#include "adapters/NotificationBridge.h"
#include "adapters/RuleText.h"
#include "adapters/SettingsStore.h"
#include "models/RuleTableModel.h"

#include <QCheckBox>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTableView>
#include <QTextBlock>

#include <set>

namespace kw::app {

namespace {

// The newest living set; each set restores the one before it when it goes.
WindowSet* s_newest = nullptr;

// Collects the distinct, non-empty interface names of a setting's interface list, sorted by the
// std::set, and always appends lo0 after them. Entries without a string name are skipped, and a
// null setting or one without a list yields only lo0.
QStringList interfaceNames(const Value* setting)
{
    std::set<QString> names;
    if (setting != nullptr) {
        if (const Value* list = setting->get(keys::kInterfaceList); list != nullptr && list->array() != nullptr) {
            for (const Value& entry : *list->array()) {
                if (const Value* name = entry.get(keys::kInterfaceName); name != nullptr && name->string() != nullptr) {
                    names.insert(QString::fromStdString(*name->string()));
                }
            }
        }
    }
    names.erase(QString());
    QStringList result(names.begin(), names.end());
    result.append(QStringLiteral("lo0"));
    return result;
}

} // namespace

WindowSet::WindowSet(IPFWManager& gateway, KeepwallController* delegate, QObject* parent)
    : QObject(parent)
    , m_gateway(gateway)
    , m_bridge(NotificationBridge::sharedInstance())
    , m_delegate(delegate)
    , m_settings(std::make_unique<SettingsStore>(gateway, m_bridge))
    , m_outer(s_newest)
{
    // The new set becomes the current one, and the previous newest is kept in m_outer so the
    // destructor can restore it.
    s_newest = this;
}

WindowSet::~WindowSet()
{
    // The windows that use others go first; the assistant is the configuration window's child.
    delete m_packetTester.data();
    delete m_resolver.data();
    delete m_interfaces.data();
    delete m_syntaxChecker.data();
    delete m_log.data();
    delete m_storedSettings.data();
    delete m_monitor.data();
    delete m_configuration.data();
    // Restores the previous set only while this one is still the newest; a set destroyed while a
    // newer one lives leaves the newest pointer alone.
    if (s_newest == this) {
        s_newest = m_outer;
    }
}

WindowSet& WindowSet::current()
{
    // The constructor registers the new set as newest, so the return below reaches it.
    if (s_newest == nullptr) {
        // Kept for the process, like the windows such a caller reaches through it.
        new WindowSet(IPFWManager::sharedInstance());
    }
    return *s_newest;
}

WindowSet* WindowSet::existing()
{
    return s_newest;
}

NewConfigurationController& WindowSet::configuration()
{
    // A window deleted elsewhere has left this QPointer null, so it is rebuilt here with the same
    // collaborators. The other accessors follow the same pattern.
    if (!m_configuration) {
        m_configuration = new NewConfigurationController(m_gateway, *m_settings, m_bridge);
    }
    return *m_configuration;
}

MonitorController& WindowSet::monitor()
{
    if (!m_monitor) {
        m_monitor = new MonitorController(m_gateway, m_bridge);
    }
    return *m_monitor;
}

LogController& WindowSet::log()
{
    if (!m_log) {
        m_log = new LogController(m_gateway, m_bridge, KWLogManager::sharedInstance());
    }
    return *m_log;
}

SettingsController& WindowSet::storedSettings()
{
    if (!m_storedSettings) {
        m_storedSettings = new SettingsController(m_gateway, *m_settings, m_bridge);
    }
    return *m_storedSettings;
}

InterfaceEditController& WindowSet::interfaces()
{
    if (!m_interfaces) {
        m_interfaces = new InterfaceEditController(m_gateway, *m_settings, m_bridge);
    }
    return *m_interfaces;
}

KeepwallAssistant& WindowSet::assistant()
{
    // The assistant is a sheet of the configuration window, made and kept by it.
    return configuration().assistant();
}

SyntaxChecker& WindowSet::syntaxChecker()
{
    if (!m_syntaxChecker) {
        m_syntaxChecker = new SyntaxChecker(m_bridge);
    }
    return *m_syntaxChecker;
}

PacketTesterController& WindowSet::packetTester()
{
    if (!m_packetTester) {
        // The tester and the resolver are built without the gateway, the settings store or the
        // bridge.
        m_packetTester = new PacketTesterController;
    }
    return *m_packetTester;
}

ResolverController& WindowSet::resolver()
{
    if (!m_resolver) {
        m_resolver = new ResolverController;
    }
    return *m_resolver;
}

NewConfigurationController* WindowSet::existingConfiguration() const
{
    return m_configuration.data();
}

MonitorController* WindowSet::existingMonitor() const
{
    return m_monitor.data();
}

LogController* WindowSet::existingLog() const
{
    return m_log.data();
}

SettingsController* WindowSet::existingStoredSettings() const
{
    return m_storedSettings.data();
}

InterfaceEditController* WindowSet::existingInterfaces() const
{
    return m_interfaces.data();
}

SyntaxChecker* WindowSet::existingSyntaxChecker() const
{
    return m_syntaxChecker.data();
}

PacketTesterController* WindowSet::existingPacketTester() const
{
    return m_packetTester.data();
}

ResolverController* WindowSet::existingResolver() const
{
    return m_resolver.data();
}

void WindowSet::openPacketTesterFromMonitor(MonitorController& monitor)
{
    PacketTesterController& tester = packetTester();
    // The tester gets the stored current setting, not any unsaved edits. The description uses the
    // setting's name when it has one and its key otherwise; with no current key, both the key and
    // the name passed are empty.
    const SettingsDocument document = m_settings->read();
    const auto key = document.currentSettingsKey();
    const Value* setting = key ? document.settingForKey(*key) : nullptr;
    QString name = key ? QString::fromStdString(*key) : QString();
    if (setting != nullptr) {
        if (const Value* n = setting->get(keys::kSettingName); n != nullptr && n->string() != nullptr) {
            name = QString::fromStdString(*n->string());
        }
    }
    tester.testSetting(key ? QString::fromStdString(*key) : QString(),
                       QObject::tr("Rules of the current setting \"%1\", as activation loads them.").arg(name));
    tester.setInterfaces(interfaceNames(setting));
    // The monitor may be gone before the tester reports a rule, so the handler holds a QPointer
    // and does nothing once it is null.
    QPointer<MonitorController> target(&monitor);
    tester.setHighlightHandler([target](int ruleNumber) {
        if (!target) {
            return;
        }
        auto* table = target->findChild<QTableView*>(QStringLiteral("tableView"));
        const RuleTableModel& model = target->ruleModel();
        // Rows are matched on the rule's order number, and the first match is selected and
        // scrolled into view. Nothing happens when no row matches or the monitor has no table
        // named tableView.
        for (int row = 0; table != nullptr && row < model.rowCount(); ++row) {
            const RuleRow* r = model.rowAt(row);
            if (r != nullptr && r->number(RuleKey::OrderItem) == ruleNumber) {
                table->selectRow(row);
                table->scrollTo(table->model()->index(row, 0)); // the view shows the rate model over it
                return;
            }
        }
    });
    tester.showWindow();
}

void WindowSet::openPacketTesterFromConfiguration(NewConfigurationController& window)
{
    PacketTesterController& tester = packetTester();
    // Uses the setting as the window's pages hold it now, so unsaved changes are what gets tested.
    // If generating the rule text throws, the tester receives an empty text.
    const Value setting = window.settingFromPages();
    std::string text;
    try {
        text = ipfwTextForSetting(setting);
    } catch (const std::exception& e) {
        text.clear();
    }
    tester.testRuleText(QString::fromStdString(text),
                        QObject::tr("Rules of the setting \"%1\" as this window shows it.").arg(window.settingName()));
    tester.setInterfaces(interfaceNames(&setting));
    QPointer<NewConfigurationController> target(&window);
    tester.setHighlightHandler([target](int ruleNumber) {
        if (!target) {
            return;
        }
        auto* expert = target->findChild<QPlainTextEdit*>(QStringLiteral("expertText"));
        auto* editing = target->findChild<QCheckBox*>(QStringLiteral("allowExpertEditing"));
        auto* tabs = target->findChild<QTabWidget*>(QStringLiteral("tabView"));
        if (expert == nullptr) {
            return;
        }
        if (editing != nullptr && !editing->isChecked()) {
            target->generateExpertTextFromQuick(); // the text the quick pages make, as tested
        }
        // Brings forward the tab whose page holds the expert text, so the selected line is
        // visible.
        for (int i = 0; tabs != nullptr && i < tabs->count(); ++i) {
            if (tabs->widget(i)->isAncestorOf(expert)) {
                tabs->setCurrentIndex(i);
            }
        }
        // Matches a line whose command, after any leading dash options, is add followed by the
        // rule number with optional leading zeros. For rule 100, "-q add 00100 allow ip from any
        // to any" matches. "add 1000" does not, because the number must end at whitespace or the
        // end of the line.
        const QRegularExpression line(QStringLiteral("^\\s*(-\\S+\\s+)*add\\s+0*%1(\\s|$)").arg(ruleNumber));
        // The first matching line is selected from its start to its end and scrolled into view;
        // later matches are ignored.
        for (QTextBlock block = expert->document()->begin(); block.isValid(); block = block.next()) {
            if (line.match(block.text()).hasMatch()) {
                QTextCursor cursor(block);
                cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
                expert->setTextCursor(cursor);
                expert->ensureCursorVisible();
                return;
            }
        }
    });
    tester.showWindow();
}

} // namespace kw::app
