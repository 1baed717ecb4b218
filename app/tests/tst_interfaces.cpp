// The interface editor on fresh sandboxes with the real tool: the names offered from the
// machine's network services, adding, relabelling and deleting interfaces as the configuration
// window's pages show them, refused names, and stores that are refused or would land in
// another setting.
#include "WindowSetSupport.h"

#include "adapters/NotificationBridge.h"
#include "base/Release.h"
#include "config/KeepwallPrefs.h"
#include "models/ArrayTableDataSource.h"
#include "widgets/MessageBox.h"
#include "windows/NewConfigurationController.h"
#include "windows/settings/InterfaceEditController.h"

#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QtTest>

using namespace kw;
using namespace kw::app;
using namespace kw::apptest;

namespace {

// Builds a new KeepwallPrefs on every call and returns a copy of the setting's INTERFACE_LIST. A
// missing setting, a missing key or a value that is not an array all give an empty array. A
// comparison against that empty array then fails as an ordinary test failure.
Value::Array storedInterfaces(const std::string& key = "Default")
{
    KeepwallPrefs prefs;
    const Value* setting = prefs.settingForKey(key);
    const Value* list = setting != nullptr ? setting->get("INTERFACE_LIST") : nullptr;
    return list != nullptr && list->isArray() ? *list->array() : Value::Array {};
}

// Collects the tab titles of the configuration window's quickTabView in page order. Each page is
// titled with an interface label, so tests compare these lists to see added, relabelled and
// deleted interfaces reach the window in the right order.
QStringList pageLabels(const NewConfigurationController& window)
{
    auto* pages = window.findChild<QTabWidget*>(QStringLiteral("quickTabView"));
    QStringList labels;
    for (int page = 0; page < pages->count(); ++page) {
        labels << pages->tabText(page);
    }
    return labels;
}

} // namespace

class InterfacesTest : public QObject {
    Q_OBJECT

private:
    // Created afresh in init and reset in cleanup, so every test function starts from its own
    // sandbox with the example document stored.
    std::unique_ptr<SandboxWindows> m_sandbox;

    // Expects the edit sheet to be open already, through addInterface or editInterface. It types
    // the name into the editable combo and the label into the field, then presses OK. Whether the
    // sheet closes or stays open is decided by the controller's checks, which callers examine
    // afterwards.
    static void fillSheet(InterfaceEditController& editor, const QString& name, const QString& label)
    {
        QDialog& sheet = editor.editPanel();
        QVERIFY(sheet.isVisible());
        child<QComboBox>(sheet, "interfaceCombo")->setEditText(name);
        child<QLineEdit>(sheet, "labelField")->setText(label);
        child<QPushButton>(sheet, "okButton")->click();
    }

    // Searches the data source's rows by INTERFACE_NAME and returns the first match, or -1 when
    // none matches. Tests select rows by name instead of by a fixed index, so a change in row
    // order does not change which interface is edited.
    static int rowOf(const InterfaceEditController& editor, const char* name)
    {
        const Value::Array& rows = editor.dataSource().rows();
        for (std::size_t row = 0; row < rows.size(); ++row) {
            if (stringValueOf(rows[row].get("INTERFACE_NAME")) == name) {
                return static_cast<int>(row);
            }
        }
        return -1;
    }

private slots:
    void initTestCase()
    {
        setReleaseFlagsFromEnvironment();
        assistantAlreadyRan();
    }

    void init()
    {
        // Clears any queued answer before the sandbox starts, so an answer left over from the
        // previous test cannot dismiss a message box in this one.
        MessageBox::clearNextAnswer();
        m_sandbox = startGuiSandbox<SandboxWindows>({ .exampleStored = true, .passwordGiven = true });
        QVERIFY(m_sandbox);
        // Paired with the call in cleanup, which runs before the sandbox is reset. The
        // QTRY_COMPARE checks on page labels wait for the windows to pick up stored changes.
        NotificationBridge::sharedInstance().observeDistributed(true);
    }

    void cleanup()
    {
        NotificationBridge::sharedInstance().observeDistributed(false);
        m_sandbox.reset();
    }

    void offersTheNetworkServicesAndShowsTheCurrentSetting()
    {
        InterfaceEditController editor(m_sandbox->gateway, m_sandbox->settings(), m_sandbox->bridge());
        auto* combo = child<QComboBox>(editor.editPanel(), "interfaceCombo");
        QStringList offered;
        for (int i = 0; i < combo->count(); ++i) {
            offered << combo->itemText(i);
        }
        // The sandbox's location has two Ethernet services and a modem (offered as ppp0).
        offered.sort();
        // Sorted first, so the order in which the combo lists the services does not matter.
        QCOMPARE(offered, (QStringList { QStringLiteral("en0"), QStringLiteral("en1"), QStringLiteral("ppp0") }));
        // The title carries the label of the current setting. The example stores exactly one
        // interface in it, hence one row.
        QCOMPARE(editor.windowTitle(), QStringLiteral("Interfaces for 'Home'"));
        QCOMPARE(editor.dataSource().count(), 1);
    }

    void addRelabelAndDeleteReachTheConfigurationWindow()
    {
        // Built before the editor stores anything, so the window starts with only the example's
        // single page.
        NewConfigurationController window(m_sandbox->gateway, m_sandbox->bridge());
        InterfaceEditController editor(m_sandbox->gateway, m_sandbox->settings(), m_sandbox->bridge());
        QCOMPARE(pageLabels(window), QStringList { QStringLiteral("Built-in Ethernet") });

        editor.addInterface();
        fillSheet(editor, QStringLiteral("en2"), QStringLiteral("Ethernet 2"));
        // Stores run as jobs; the test waits up to 60000 ms for them before reading the prefs.
        QVERIFY(editor.waitForJobs(60000));
        Value::Array stored = storedInterfaces();
        QCOMPARE(stored.size(), std::size_t { 2 });
        // A new interface is expected to be exactly the defaults with the two typed fields set.
        // Whole-value equality would also catch any extra key written by the add.
        Value expected = InterfaceEditController::getInterfaceDefaults();
        expected.set("INTERFACE_NAME", Value("en2"));
        expected.set("INTERFACE_LABEL", Value("Ethernet 2"));
        QVERIFY(stored.back() == expected);
        QCOMPARE(editor.dataSource().count(), 2);
        // Polled, because the window's pages follow the store through a notification rather than
        // within the same call.
        QTRY_COMPARE(pageLabels(window),
                     (QStringList { QStringLiteral("Built-in Ethernet"), QStringLiteral("Ethernet 2") }));

        // Relabelling keeps the filters and policies of the interface.
        const Value before = storedInterfaces().front();
        editor.selectRow(rowOf(editor, "en0"));
        editor.editInterface();
        // Opening the sheet for an existing row fills in the stored label.
        QCOMPARE(child<QLineEdit>(editor.editPanel(), "labelField")->text(), QStringLiteral("Built-in Ethernet"));
        fillSheet(editor, QStringLiteral("en0"), QStringLiteral("Office LAN"));
        QVERIFY(editor.waitForJobs(60000));
        // The expected value is the whole stored entry from before with only the label replaced.
        // Equality therefore proves every other field of en0 came through the relabel unchanged.
        Value relabelled = before;
        relabelled.set("INTERFACE_LABEL", Value("Office LAN"));
        QVERIFY(storedInterfaces().front() == relabelled);
        QTRY_COMPARE(pageLabels(window), (QStringList { QStringLiteral("Office LAN"), QStringLiteral("Ethernet 2") }));

        editor.selectRow(rowOf(editor, "en2"));
        // The confirmation is answered Cancel first, so the list must stay at two entries. Then
        // the same selection is deleted again with Ok.
        MessageBox::setNextAnswer(QMessageBox::Cancel);
        editor.deleteInterface();
        QCOMPARE(MessageBox::lastShown()->title, QStringLiteral("Confirm Delete"));
        QCOMPARE(MessageBox::lastShown()->text,
                 QStringLiteral("Are you sure you want to delete the interface?\n(This cannot be undone)"));
        // Waits for jobs even after the cancel, so a store still pending could not lower the count
        // after the check.
        QVERIFY(editor.waitForJobs(60000));
        QCOMPARE(storedInterfaces().size(), std::size_t { 2 });
        MessageBox::setNextAnswer(QMessageBox::Ok);
        editor.deleteInterface();
        QVERIFY(editor.waitForJobs(60000));
        QCOMPARE(storedInterfaces().size(), std::size_t { 1 });
        QTRY_COMPARE(pageLabels(window), QStringList { QStringLiteral("Office LAN") });
    }

    // Each row is a name and label pair the sheet must refuse. The pairs are an empty name, a name
    // already in the list, a blank, a line break that would start a second rule line, a comment
    // sign, and a line break in the label.
    void sheetRefusesNamesTheRulesCannotTake_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("label");
        QTest::newRow("empty name") << QString() << QStringLiteral("Nothing");
        QTest::newRow("name already listed") << QStringLiteral("en0") << QStringLiteral("Again");
        QTest::newRow("blank in name") << QStringLiteral("en 2") << QStringLiteral("Two");
        QTest::newRow("second rule in name")
            << QStringLiteral("en2\nadd 1 allow ip from any to any") << QStringLiteral("Two");
        QTest::newRow("comment sign in name") << QStringLiteral("en2#") << QStringLiteral("Two");
        QTest::newRow("line break in label") << QStringLiteral("en2") << QStringLiteral("Two\nlines");
    }

    void sheetRefusesNamesTheRulesCannotTake()
    {
        QFETCH(QString, name);
        QFETCH(QString, label);
        InterfaceEditController editor(m_sandbox->gateway, m_sandbox->settings(), m_sandbox->bridge());
        const Value::Array before = storedInterfaces();
        editor.addInterface();
        // Ok dismisses the "Invalid Interface" box the refusal shows.
        MessageBox::setNextAnswer(QMessageBox::Ok);
        fillSheet(editor, name, label);
        QCOMPARE(MessageBox::lastShown()->title, QStringLiteral("Invalid Interface"));
        // A refused sheet stays open so the entry can be corrected; only Cancel closes it.
        QVERIFY(editor.editPanel().isVisible());
        child<QPushButton>(editor.editPanel(), "cancelButton")->click();
        QVERIFY(editor.waitForJobs(60000));
        // Nothing was stored: the whole list equals the one read before the attempt.
        QVERIFY(storedInterfaces() == before);
    }

    void withoutAuthenticationNothingChanges()
    {
        InterfaceEditController editor(m_sandbox->gateway, m_sandbox->settings(), m_sandbox->bridge());
        // With authentication dropped and the sandbox's password panel set to answer Cancel, any
        // request for the password is refused.
        m_sandbox->gateway.deauthenticate();
        m_sandbox->panel.cancel = true;
        // The editing buttons are disabled once authentication is gone.
        QVERIFY(!child<QWidget>(editor, "buttonMatrix")->isEnabled());
        editor.selectRow(0);
        editor.editInterface(); // asks for the password, is refused and beeps
        // The panel counts its prompts; at least one shows the controller asked before refusing,
        // and the sheet never opened.
        QVERIFY(m_sandbox->panel.asked >= 1);
        QVERIFY(!editor.editPanel().isVisible());
    }

    void refusedStoreShowsTheStoredList()
    {
        InterfaceEditController editor(m_sandbox->gateway, m_sandbox->settings(), m_sandbox->bridge());
        QSignalSpy ended(&editor, &InterfaceEditController::storeEnded);
        editor.selectRow(0);
        // The sheet opens while still authenticated. Authentication is dropped only afterwards, so
        // it is the store itself that gets refused.
        editor.editInterface();
        m_sandbox->gateway.deauthenticate();
        m_sandbox->panel.cancel = true;
        fillSheet(editor, QStringLiteral("en0"), QStringLiteral("Not stored"));
        QVERIFY(editor.waitForJobs(60000));
        // After the refused store the table shows the stored label again, not the label typed into
        // the sheet.
        QCOMPARE(stringValueOf(editor.dataSource().objectAtRow(0).get("INTERFACE_LABEL")),
                 std::string("Built-in Ethernet"));
        // The stored list is still exactly the example document's list for "Default".
        QVERIFY(storedInterfaces() ==
                *exampleDocument().get("STORED_SETTINGS")->get("Default")->get("INTERFACE_LIST")->array());
    }

    void aListIsNeverWrittenIntoAnotherSetting()
    {
        InterfaceEditController editor(m_sandbox->gateway, m_sandbox->settings(), m_sandbox->bridge());
        editor.addInterface();
        // Another window makes the expert setting current while the sheet is open.
        Value document(Value::Dictionary {});
        // A document holding only CURRENT_SETTING switches the current setting to "Office" while
        // the editor's sheet for "Default" is still open.
        document.set("CURRENT_SETTING", Value("Office"));
        QVERIFY(m_sandbox->gateway.storeConfiguration(document));
        const Value::Array officeBefore = storedInterfaces("Office");
        fillSheet(editor, QStringLiteral("en3"), QStringLiteral("Three"));
        QVERIFY(editor.waitForJobs(60000));
        // The add must not land in "Office", and "Default" keeps its single interface, so the
        // typed interface is stored in neither.
        QVERIFY(storedInterfaces("Office") == officeBefore);
        QCOMPARE(storedInterfaces("Default").size(), std::size_t { 1 });
        // The title follows the new current setting, which is shown with "(expert)".
        QTRY_COMPARE(editor.windowTitle(), QStringLiteral("Interfaces for 'Office (expert)'"));
    }
};

QTEST_MAIN(InterfacesTest)
#include "tst_interfaces.moc"
