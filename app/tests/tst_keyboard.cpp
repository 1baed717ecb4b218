// Keyboard and screen-reader access of every window, walked on the real widgets: the names the
// accessibility tree gives interactive elements, Tab leaving tables, the close keys of tool
// windows.
#include "WindowSetSupport.h"

#include "logarchive/KWLogManager.h"
#include "widgets/MessageBox.h"
#include "windows/MonitorController.h"
#include "windows/NewConfigurationController.h"
#include "windows/QuickTabController.h"
#include "windows/assistant/KeepwallAssistant.h"
#include "windows/insight/PacketTesterController.h"
#include "windows/log/ExportSaveDialog.h"
#include "windows/log/LogController.h"
#include "windows/resolver/ResolverController.h"
#include "windows/settings/InterfaceEditController.h"
#include "windows/settings/SettingsController.h"
#include "windows/syntax/SyntaxChecker.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QSet>
#include <QStackedWidget>
#include <QTabWidget>
#include <QtTest>

#include <functional>

using namespace kw;
using namespace kw::app;
using namespace kw::apptest;

namespace {

// Roles whose elements must carry a name. Tables, lists, trees and page tabs are included so the
// container's own name is checked too.
bool isInteractive(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::PushButton:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::SpinBox:
    case QAccessible::Slider:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::Table:
    case QAccessible::List:
    case QAccessible::Tree:
    case QAccessible::PageTab:
    case QAccessible::Link:
        return true;
    default:
        return false;
    }
}

// Builds a label for failure messages. It uses the object name, falls back to the class name, and
// adds the numeric role.
QString describe(QAccessibleInterface* item)
{
    QObject* object = item->object();
    QString where = object != nullptr ? object->objectName() : QString();
    if (where.isEmpty() && object != nullptr) {
        where = QString::fromLatin1(object->metaObject()->className());
    }
    return QStringLiteral("%1 (role %2)").arg(where).arg(int(item->role()));
}

// The shown, interactive elements under an accessible item that have no name.
void collectUnnamed(QAccessibleInterface* item, QStringList& unnamed, int depth = 0)
{
    // A null item ends the walk, and the walk goes no deeper than 40 levels below the window.
    if (item == nullptr || depth > 40) {
        return;
    }
    const QAccessible::State state = item->state();
    // A hidden or off-screen item is skipped together with all its children.
    if (state.invisible || state.offscreen) {
        return;
    }
    // Disabled elements are not required to have a name.
    if (isInteractive(item->role()) && !state.disabled && item->text(QAccessible::Name).trimmed().isEmpty()) {
        unnamed << describe(item);
    }
    // Text cells are named by their text; a cell that shows only an image needs words of its
    // own. The table's own name is checked above.
    if (item->role() == QAccessible::Table || item->role() == QAccessible::Tree) {
        // Only row 0 is examined. A column counts as an image column when the model gives a
        // decoration for its first cell. That one cell stands for the whole column.
        auto* view = qobject_cast<QAbstractItemView*>(item->object());
        if (QAccessibleTableInterface* table = item->tableInterface();
            table != nullptr && view != nullptr && table->rowCount() > 0) {
            for (int column = 0; column < table->columnCount(); ++column) {
                const bool image = view->model()->index(0, column).data(Qt::DecorationRole).isValid();
                QAccessibleInterface* cell = table->cellAt(0, column);
                if (image && cell != nullptr && cell->text(QAccessible::Name).trimmed().isEmpty()) {
                    unnamed << QStringLiteral("%1 cell 0,%2").arg(describe(item)).arg(column);
                }
            }
        }
        // The walk stops at the table or tree, so its cells are not visited as children.
        return;
    }
    for (int i = 0; i < item->childCount(); ++i) {
        collectUnnamed(item->child(i), unnamed, depth + 1);
    }
}

// Tab and Shift+Tab leave every shown table of the window.
void tablesLetTabGo(QWidget* w)
{
    for (QAbstractItemView* view : w->findChildren<QAbstractItemView*>()) {
        // Hidden views and views that take no focus are skipped. So is the popup list of a combo
        // box, which is a QComboBoxListView.
        if (!view->isVisible() || view->focusPolicy() == Qt::NoFocus || view->inherits("QComboBoxListView")) {
            continue;
        }
        for (const Qt::Key key : { Qt::Key_Tab, Qt::Key_Backtab }) {
            // Focus is set again before each key because the previous press moved it out of the
            // view.
            view->setFocus(Qt::OtherFocusReason);
            // Polled, because focus can arrive only after events are processed.
            QTRY_VERIFY(view->hasFocus());
            QTest::keyClick(view, key, key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
            // The failure message names the view that kept focus.
            QVERIFY2(!view->hasFocus(), qPrintable(view->objectName()));
        }
    }
}

// The pages of a window's "tabView" (a tab widget or a stack of pages).
struct Pages {
    QWidget* view = nullptr;
    int count() const
    {
        // A null view or any widget that is neither a tab widget nor a stack counts as one page. A
        // window without a tabView is therefore walked once.
        if (auto* tabs = qobject_cast<QTabWidget*>(view)) {
            return tabs->count();
        }
        if (auto* stack = qobject_cast<QStackedWidget*>(view)) {
            return stack->count();
        }
        return 1;
    }
    void show(int page) const
    {
        if (auto* tabs = qobject_cast<QTabWidget*>(view)) {
            tabs->setCurrentIndex(page);
        } else if (auto* stack = qobject_cast<QStackedWidget*>(view)) {
            stack->setCurrentIndex(page);
        }
    }
    // For a single-page window this returns the view itself, which may be null.
    QWidget* widget(int page) const
    {
        if (auto* tabs = qobject_cast<QTabWidget*>(view)) {
            return tabs->widget(page);
        }
        if (auto* stack = qobject_cast<QStackedWidget*>(view)) {
            return stack->widget(page);
        }
        return view;
    }
};

} // namespace

class KeyboardTest : public QObject {
    Q_OBJECT

private:
    // Created once in initTestCase and shared by all tests; each test hides the window it shows.
    std::unique_ptr<SandboxWindows> m_sandbox;
    std::unique_ptr<KWLogManager> m_logManager;
    std::unique_ptr<NewConfigurationController> m_configuration;
    std::unique_ptr<MonitorController> m_monitor;
    std::unique_ptr<LogController> m_log;
    std::unique_ptr<SettingsController> m_settings;
    std::unique_ptr<InterfaceEditController> m_interfaces;
    std::unique_ptr<KeepwallAssistant> m_assistant;

    // Maps a data row's name to its window. Any name not listed, including "tester", gives the
    // packet tester's shared instance.
    QWidget* window(const QString& name)
    {
        if (name == QLatin1String("configuration")) {
            return m_configuration.get();
        }
        if (name == QLatin1String("monitor")) {
            return m_monitor.get();
        }
        if (name == QLatin1String("log")) {
            return m_log.get();
        }
        if (name == QLatin1String("settings")) {
            return m_settings.get();
        }
        if (name == QLatin1String("interfaces")) {
            return m_interfaces.get();
        }
        if (name == QLatin1String("assistant")) {
            return m_assistant.get();
        }
        if (name == QLatin1String("resolver")) {
            return &ResolverController::sharedInstance();
        }
        if (name == QLatin1String("syntax")) {
            return &SyntaxChecker::sharedInstance();
        }
        return &PacketTesterController::sharedInstance();
    }

    // Adds one data row per window name. Every window except configuration and assistant counts as
    // a tool window, so passing true gives seven rows.
    static void windowRows(bool toolWindowsOnly)
    {
        QTest::addColumn<QString>("name");
        const char* const all[] = { "configuration", "assistant", "monitor", "log",   "settings",
                                    "interfaces",    "resolver",  "syntax",  "tester" };
        for (const char* name : all) {
            const bool tool = std::string_view(name) != "configuration" && std::string_view(name) != "assistant";
            if (!toolWindowsOnly || tool) {
                QTest::newRow(name) << QString::fromLatin1(name);
            }
        }
    }

    // Returns null when showActive fails, so each test stops on its own QVERIFY.
    QWidget* shown(const QString& name)
    {
        QWidget* w = window(name);
        return showActive(*w) ? w : nullptr;
    }

private slots:
    void initTestCase()
    {
        // One sandbox for the whole test case, unlike the per-test sandboxes of the interface
        // tests.
        m_sandbox = startGuiSandbox<SandboxWindows>({ .exampleStored = true, .passwordGiven = true });
        QVERIFY(m_sandbox);
        // The log manager is made first because the log window is given a reference to it.
        m_logManager = std::make_unique<KWLogManager>();
        m_configuration = std::make_unique<NewConfigurationController>(m_sandbox->gateway, m_sandbox->bridge());
        m_monitor = std::make_unique<MonitorController>(m_sandbox->gateway, m_sandbox->bridge());
        m_log = std::make_unique<LogController>(m_sandbox->gateway, m_sandbox->bridge(), *m_logManager);
        m_settings =
            std::make_unique<SettingsController>(m_sandbox->gateway, m_sandbox->settings(), m_sandbox->bridge());
        m_interfaces = std::make_unique<InterfaceEditController>(m_sandbox->gateway, m_sandbox->settings(),
                                                                 m_sandbox->bridge());
        // The assistant is given the configuration window, which must therefore exist first.
        m_assistant =
            std::make_unique<KeepwallAssistant>(m_sandbox->gateway, m_sandbox->settings(), m_sandbox->bridge(),
                                                m_configuration.get());
        for (QWidget* w : { static_cast<QWidget*>(m_configuration.get()), static_cast<QWidget*>(m_settings.get()),
                            static_cast<QWidget*>(m_interfaces.get()), static_cast<QWidget*>(m_monitor.get()) }) {
            // Calls each window's userAuthenticated slot by name and synchronously, so controls
            // that need authentication are enabled before any test looks at them.
            QMetaObject::invokeMethod(w, "userAuthenticated", Qt::DirectConnection);
        }
    }

    void init() { MessageBox::clearNextAnswer(); }

    void cleanupTestCase()
    {
        // The assistant goes first since it was given the configuration window. The sandbox goes
        // last because every window was built on its gateway and bridge.
        m_assistant.reset();
        m_configuration.reset();
        m_monitor.reset();
        m_log.reset();
        m_settings.reset();
        m_interfaces.reset();
        PacketTesterController::releaseSharedInstance();
        ResolverController::releaseSharedInstance();
        delete SyntaxChecker::existingInstance();
        m_sandbox.reset();
    }

    void everyInteractiveElementHasAName_data() { windowRows(false); }

    void everyInteractiveElementHasAName()
    {
        QFETCH(QString, name);
        QWidget* w = shown(name);
        QVERIFY(w != nullptr);
        QStringList unnamed;
        // The walk starts from the window's own accessible interface.
        collectUnnamed(QAccessible::queryAccessibleInterface(w), unnamed);
        // Hidden before the check, because a failing QVERIFY returns at once and would otherwise
        // leave the window shown for the next test.
        w->hide();
        QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QStringLiteral("; "))));
    }

    void tabLeavesEveryTable_data() { windowRows(false); }

    void tabLeavesEveryTable()
    {
        QFETCH(QString, name);
        QWidget* w = shown(name);
        QVERIFY(w != nullptr);
        // Every page of the window, one after the other.
        const Pages pages { w->findChild<QWidget*>(QStringLiteral("tabView")) };
        for (int page = 0; page < pages.count(); ++page) {
            pages.show(page);
            tablesLetTabGo(w);
        }
        // Page 0 is shown again so later tests see the window in its first state.
        pages.show(0);
        w->hide();
    }

    // Each page of the assistant can be gone through with Tab alone: every enabled button on it
    // is reached by the focus chain.
    void everyAssistantPageIsReachedByTab()
    {
        QWidget* w = shown(QStringLiteral("assistant"));
        QVERIFY(w != nullptr);
        const Pages pages { w->findChild<QWidget*>(QStringLiteral("tabView")) };
        // The assistant is required to have a tabView.
        QVERIFY(pages.view != nullptr);
        for (int page = 0; page < pages.count(); ++page) {
            pages.show(page);
            QSet<QWidget*> reached;
            // Starts at the widget after the page in the focus chain. Every widget that holds
            // focus in the next 80 presses is recorded; the chain simply cycles once exhausted.
            QWidget* start = pages.widget(page)->nextInFocusChain();
            start->setFocus(Qt::TabFocusReason);
            for (int press = 0; press < 80; ++press) {
                if (QWidget* focused = QApplication::focusWidget()) {
                    reached.insert(focused);
                    QTest::keyClick(focused, Qt::Key_Tab);
                }
            }
            // All buttons of the window are checked. Buttons on pages not shown are invisible, so
            // only the current page and anything shared around it are required.
            for (QPushButton* button : w->findChildren<QPushButton*>()) {
                if (button->isVisible() && button->isEnabled()) {
                    QVERIFY2(reached.contains(button),
                             qPrintable(QStringLiteral("page %1: %2").arg(page).arg(button->objectName())));
                }
            }
        }
        pages.show(0);
        w->hide();
    }

    // Alt with a letter reaches one control or menu of a window, never two.
    void mnemonicsAreNotShared_data() { windowRows(false); }

    void mnemonicsAreNotShared()
    {
        QFETCH(QString, name);
        QWidget* w = shown(name);
        QVERIFY(w != nullptr);
        QHash<QKeySequence, QStringList> owners;
        for (QAbstractButton* button : w->findChildren<QAbstractButton*>()) {
            // An empty sequence means the text has no mnemonic marker; such buttons and menus are
            // not counted.
            const QKeySequence key = QKeySequence::mnemonic(button->text());
            if (!key.isEmpty() && button->isVisibleTo(w)) {
                owners[key] << button->objectName();
            }
        }
        // Menu bar titles of a main window share the Alt keys with the buttons, so they are
        // gathered into the same table.
        if (auto* main = qobject_cast<QMainWindow*>(w)) {
            for (QAction* menu : main->menuBar()->actions()) {
                const QKeySequence key = QKeySequence::mnemonic(menu->text());
                if (!key.isEmpty()) {
                    owners[key] << menu->text();
                }
            }
        }
        // Hidden before the checks so a failure does not leave the window open.
        w->hide();
        for (auto it = owners.cbegin(); it != owners.cend(); ++it) {
            // A failure lists the shared key and every button or menu that claims it.
            QVERIFY2(it.value().size() == 1,
                     qPrintable(it.key().toString() + QStringLiteral(": ") + it.value().join(QStringLiteral(", "))));
        }
    }

    // The log's keys work while the search field has focus.
    void ctrlEExportsFromTheSearchField()
    {
        QWidget* w = shown(QStringLiteral("log"));
        QVERIFY(w != nullptr);
        auto* field = w->findChild<QLineEdit*>(QStringLiteral("queryField"));
        field->setFocus(Qt::OtherFocusReason);
        QTRY_VERIFY(field->hasFocus());
        // A queued Cancel answer. Consuming it proves Ctrl+E reached the export with focus in the
        // field, and no real dialog blocks the test.
        ExportSaveDialog::setNextAnswer(std::nullopt); // the save dialog is answered "Cancel"
        QVERIFY(ExportSaveDialog::hasNextAnswer());
        QTest::keyClick(field, Qt::Key_E, Qt::ControlModifier);
        QVERIFY(!ExportSaveDialog::hasNextAnswer());
        // Cleared in case the key did not consume it.
        ExportSaveDialog::clearNextAnswer();
        w->hide();
    }

    // After a check refused the sheet, the field that failed has the keys.
    void aFailedCheckFocusesTheField()
    {
        // The first page controller of the configuration window.
        QuickTabController* panel = m_configuration->tabViewControllers().front();
        shown(QStringLiteral("configuration"));
        panel->addRule();
        QDialog& sheet = panel->editPanel();
        auto* src = sheet.findChild<QComboBox*>(QStringLiteral("srcHostMenu"));
        src->setCurrentIndex(src->findData(2));
        panel->srcHostChanged();
        auto* host = sheet.findChild<QComboBox*>(QStringLiteral("srcHostCombo"));
        // 999 is out of range for an address octet, so the host check refuses the rule.
        host->setEditText(QStringLiteral("203.0.113.999"));
        MessageBox::setNextAnswer(QMessageBox::Ok);
        // Focus is put on the port field first. Finding it on the host combo afterwards shows the
        // failed check moved it there.
        sheet.findChild<QLineEdit*>(QStringLiteral("portField"))->setFocus(Qt::OtherFocusReason);
        sheet.findChild<QPushButton*>(QStringLiteral("okButton"))->click();
        QCOMPARE(MessageBox::lastShown()->title, QStringLiteral("This filter cannot be used"));
        QVERIFY(sheet.isVisible());
        QCOMPARE(sheet.focusWidget(), host);
        // Cancel closes the sheet so the next test does not find it open.
        sheet.findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
        m_configuration->hide();
    }

    void escapeAndCtrlWCloseToolWindows_data() { windowRows(true); }

    void escapeAndCtrlWCloseToolWindows()
    {
        QFETCH(QString, name);
        // Each key gets a freshly shown window, since the previous key closed it.
        // QKeySequence::Close is the platform's standard close shortcut.
        for (const QKeySequence& keys : { QKeySequence(Qt::Key_Escape), QKeySequence(QKeySequence::Close) }) {
            QWidget* w = shown(name);
            QVERIFY(w != nullptr);
            QTest::keySequence(w, keys);
            // Polled, because a window may close only after events are processed.
            QTRY_VERIFY2(!w->isVisible(), qPrintable(keys.toString()));
        }
    }
};

QTEST_MAIN(KeyboardTest)
#include "tst_keyboard.moc"
