// The stored settings window on fresh sandboxes with the real tool: duplicate, rename and make
// active as the tool lists them, delete, export and import between two machines, refused
// import files, and a refused store that leaves the stored state as it was.
#include "WindowSetSupport.h"

#include "adapters/NotificationBridge.h"
#include "adapters/SettingsStore.h"
#include "base/Release.h"
#include "config/KeepwallPrefs.h"
#include "widgets/MessageBox.h"
#include "windows/settings/SettingsController.h"
#include "windows/settings/SettingsFile.h"

#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace kw;
using namespace kw::app;
using namespace kw::apptest;

namespace {

// Builds a fresh KeepwallPrefs on each call and wraps its stored settings in a Value, so a test
// can take a snapshot before acting and compare it with == afterwards.
Value storedSettings()
{
    KeepwallPrefs prefs;
    return Value(prefs.storedSettings());
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // Truncate lets the same path be reused: each data row of the import test overwrites the
    // previous hostile file. QVERIFY here returns only from this helper, and the caller's test
    // goes on.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// The example's quick setting with one field replaced.
Value homeWith(const std::function<void(Value&)>& change)
{
    // Copies the example document's "Default" entry and hands it to the change before returning
    // it. The example must hold STORED_SETTINGS with a "Default" key, because the dereference is
    // not checked.
    Value setting = *exampleDocument().get("STORED_SETTINGS")->get("Default");
    change(setting);
    return setting;
}

Value& firstFilter(Value& setting)
{
    // Returns a reference into the setting itself, so calling set on the result edits the first
    // filter of the first interface in place. Both lists must be non-empty.
    return setting.get("INTERFACE_LIST")->array()->front().get("FILTER_LIST")->array()->front();
}

} // namespace

class SettingsTest : public QObject {
    Q_OBJECT

private:
    // Each test gets its own sandbox: init replaces it, cleanup drops it, and the export test
    // swaps in a second one partway through to stand for another machine.
    std::unique_ptr<SandboxWindows> m_sandbox;
    // One temporary directory for the whole test case, because this member lives as long as the
    // test object. Files written by one test stay until the object is destroyed.
    QTemporaryDir m_files;

    void freshSandbox()
    {
        // The old sandbox is torn down before the new one starts, so two sandboxes never exist
        // side by side.
        m_sandbox.reset();
        // The example is stored and the password is given, so every test begins with the same
        // settings and can store without a prompt.
        m_sandbox = startGuiSandbox<SandboxWindows>(
            { .assistantRan = false, .exampleStored = true, .passwordGiven = true });
        QVERIFY(m_sandbox);
    }

    QString wallctl(const QStringList& args) const
    {
        QByteArray out;
        // Runs the real wallctl from the build's bin directory as root and keeps only its standard
        // output. The exit status is ignored, so a failed run gives whatever it printed.
        m_sandbox->root.runAsRoot(QStringLiteral(KW_BIN_DIR "/wallctl"), args, {}, &out);
        return QString::fromUtf8(out);
    }

    // The lines of "wallctl list" after its two heading lines.
    QStringList listedSettings() const
    {
        // Empty lines are dropped before the two headings are cut off. For example, output
        // "h1\nh2\nHome\t...\n" gives the single line "Home\t...".
        QStringList lines = wallctl({ QStringLiteral("list") }).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return lines.mid(2);
    }

    static void acceptNameSheet(SettingsController& window, const QString& name)
    {
        QDialog& sheet = window.settingNamePanel();
        QVERIFY(sheet.isVisible());
        // Fills in the name field and presses OK, the same way a user would. The store job the
        // sheet starts is then awaited for up to a minute.
        child<QLineEdit>(sheet, "nameField")->setText(name);
        child<QPushButton>(sheet, "okButton")->click();
        QVERIFY(window.waitForJobs(60000));
    }

private slots:
    // Read once, before any test slot runs.
    void initTestCase() { setReleaseFlagsFromEnvironment(); }

    void init()
    {
        // Clears an answer left unused by the previous test, so that it cannot answer a message
        // shown in this one.
        MessageBox::clearNextAnswer();
        freshSandbox();
    }

    void cleanup() { m_sandbox.reset(); }

    // The one store of the windows: the document goes to the tool as a job, and the outcome is
    // the tool's exit status. A refused document changes nothing.
    void settingsStoreTellsWhetherTheToolTookTheDocument()
    {
        SettingsStore& store = m_sandbox->settings();
        QObject context;
        GatewayJobs jobs(m_sandbox->gateway, &context);
        QSignalSpy ended(&store, &SettingsStore::storeEnded);
        std::vector<SettingsStore::Outcome> outcomes;
        const auto note = [&](SettingsStore::Outcome outcome) { outcomes.push_back(outcome); };

        // The first stored setting is copied under the new key "Copy-1" with the name "Copy".
        // documentWith then builds a whole document whose current key is that copy.
        Value::Dictionary stored = store.read().storedSettings();
        const std::string someKey = stored.begin()->first;
        Value copy = stored.begin()->second;
        copy.set("SETTING_NAME", Value("Copy"));
        stored["Copy-1"] = copy;
        // Each outcome is gathered through the note callback, and storeEnded is counted
        // separately. Both must report exactly one store per call.
        store.store(jobs, SettingsStore::documentWith(stored, "Copy-1"), note);
        QVERIFY(jobs.wait(60000));
        QCOMPARE(outcomes.size(), std::size_t(1));
        QVERIFY(outcomes[0].stored);
        QVERIFY(!outcomes[0].failed);
        QCOMPARE(ended.count(), 1);
        // The signal's first argument is true when the tool took the document.
        QCOMPARE(ended[0][0].toBool(), true);
        const SettingsDocument after = store.read();
        QCOMPARE(after.currentSettingsKey().value_or(""), std::string("Copy-1"));
        // Storing the whole dictionary keeps the setting that was copied.
        QVERIFY(after.settingForKey(someKey) != nullptr);

        // STORED_SETTINGS must be a dictionary: the tool refuses the whole document.
        Value refused(Value::Dictionary {});
        refused.set("STORED_SETTINGS", Value("not a dictionary"));
        refused.set("CURRENT_SETTING", Value(someKey));
        store.store(jobs, std::move(refused), note);
        QVERIFY(jobs.wait(60000));
        QCOMPARE(outcomes.size(), std::size_t(2));
        QVERIFY(!outcomes[1].stored);
        QVERIFY(outcomes[1].failed);
        QCOMPARE(ended.count(), 2);
        QCOMPARE(ended[1][0].toBool(), false);
        // The current key and the number of settings are compared against the state read after the
        // first store. This shows the refused document changed neither.
        QCOMPARE(store.read().currentSettingsKey().value_or(""), std::string("Copy-1"));
        QCOMPARE(store.read().storedSettings().size(), after.storedSettings().size());
    }

    void tableFollowsTheToolsOrderAndTypes()
    {
        // Five settings are added beside the example's two, each with CONFIG_MODE in a different
        // form. Text "0" and an absent mode show as Quick, the number 2 and the text "2" show as
        // Expert, and any other value shows an empty type.
        Value document = exampleDocument();
        Value::Dictionary& stored = *document.get("STORED_SETTINGS")->dictionary();
        const struct {
            const char* key;
            Value mode;
            const char* type;
        } cases[] = {
            { "b-text-zero", Value("0"), "Quick" }, { "a-number-two", Value::integer(2), "Expert" },
            { "c-text-two", Value("2"), "Expert" }, { "d-other", Value::integer(5), "" },
            { "e-absent", Value(), "Quick" },
        };
        for (const auto& c : cases) {
            Value setting;
            setting.set("SETTING_NAME", Value(c.key));
            // A none mode means the setting is stored without any CONFIG_MODE key at all.
            if (!c.mode.isNone()) {
                setting.set("CONFIG_MODE", c.mode);
            }
            stored[c.key] = setting;
        }
        // The document is stored through the gateway before the window exists, so the window has
        // to read the table from the stored state.
        QVERIFY(m_sandbox->gateway.storeConfiguration(document));

        SettingsController window(m_sandbox->gateway, m_sandbox->settings(), m_sandbox->bridge());
        const QStringList listed = listedSettings();
        QCOMPARE(window.model().rowCount(), listed.size());
        for (int row = 0; row < listed.size(); ++row) {
            // A wallctl list line is tab-separated: the name is in field 0 and the key in field 3,
            // as in the line checked by the duplicate test.
            const QStringList fields = listed[row].split(QLatin1Char('\t'));
            QCOMPARE(window.model().index(row, 0).data().toString(), fields[0]);
            QCOMPARE(QString::fromStdString(*window.model().keyAtRow(row)), fields[3]);
        }
        for (const auto& c : cases) {
            const int row = window.model().rowOfKey(c.key);
            // Column 1 is the type column, found by key, so this check does not depend on the row
            // order.
            QCOMPARE(window.model().index(row, 1).data().toString(), QString::fromLatin1(c.type));
        }
        // The active setting in blue, the others in black.
        const int active = window.model().rowOfKey("Default");
        QCOMPARE(window.model().index(active, 0).data(Qt::ForegroundRole).value<QColor>(), QColor(Qt::blue));
        // Office is the example's other setting and is not active.
        QCOMPARE(window.model().index(window.model().rowOfKey("Office"), 0).data(Qt::ForegroundRole).value<QColor>(),
                 QColor(Qt::black));
    }

    void duplicateRenameAndMakeActive()
    {
        SettingsController window(m_sandbox->gateway, m_sandbox->settings(), m_sandbox->bridge());
        // The Default entry's setting name is "Home", so the sheet proposes "CopyOf Home".
        window.selectRow(window.model().rowOfKey("Default"));
        window.duplicateSettings();
        QCOMPARE(child<QLineEdit>(window.settingNamePanel(), "nameField")->text(), QStringLiteral("CopyOf Home"));
        acceptNameSheet(window, QStringLiteral("CopyOf Home"));

        // The example holds two settings, so one copy makes three.
        QCOMPARE(window.settings().size(), std::size_t { 3 });
        std::string copyKey;
        // The copy's key is its name plus a suffix. The loop keeps the last matching key, and only
        // one match exists at this point.
        for (const auto& [key, setting] : window.settings()) {
            if (key.starts_with("CopyOf Home-")) {
                copyKey = key;
            }
        }
        QVERIFY(!copyKey.empty());
        Value expected = *exampleDocument().get("STORED_SETTINGS")->get("Default");
        expected.set("SETTING_NAME", Value("CopyOf Home"));
        // Apart from its name, the copy must equal the Default setting exactly.
        QVERIFY(window.settings().at(copyKey) == expected);

        // A second copy within the same second still gets a key of its own.
        window.selectRow(window.model().rowOfKey("Default"));
        window.duplicateSettings();
        acceptNameSheet(window, QStringLiteral("CopyOf Home"));
        // A fourth entry means the second copy did not overwrite the first copy's key.
        QCOMPARE(window.settings().size(), std::size_t { 4 });

        window.selectRow(window.model().rowOfKey(copyKey));
        window.renameSettings();
        // Renaming opens the sheet with the current name filled in.
        QCOMPARE(child<QLineEdit>(window.settingNamePanel(), "nameField")->text(), QStringLiteral("CopyOf Home"));
        acceptNameSheet(window, QStringLiteral("Travel"));
        // Renaming changes only SETTING_NAME; the key stays the same, so copyKey still finds the
        // entry.
        QCOMPARE(window.settings().at(copyKey).get("SETTING_NAME")->stringValue(), std::string("Travel"));

        window.selectRow(window.model().rowOfKey(copyKey));
        window.makeActiveSettings();
        QVERIFY(window.waitForJobs(60000));
        QCOMPARE(window.currentKey(), copyKey);
        // The expected line pads the type and status columns: the name, "Quick ", "Active  " and
        // the key, separated by tabs. On failure the whole listing is printed.
        const QString line = QStringLiteral("Travel\tQuick \tActive  \t%1").arg(QString::fromStdString(copyKey));
        QVERIFY2(listedSettings().contains(line), qPrintable(listedSettings().join(QLatin1Char('\n'))));

        // Renaming the active setting keeps it active.
        window.renameSettings();
        acceptNameSheet(window, QStringLiteral("On the road"));
        QCOMPARE(window.currentKey(), copyKey);

        window.selectRow(window.model().rowOfKey("Office"));
        // Making Office the default is checked on its own. Here the active setting is the copy and
        // the default is Office.
        window.makeDefaultSettings();
        QVERIFY(window.waitForJobs(60000));
        QCOMPARE(window.defaultSettingKey(), std::string("Office"));
    }

    void nameSheetRefusesEmptyNamesAndCancelChangesNothing()
    {
        SettingsController window(m_sandbox->gateway, m_sandbox->settings(), m_sandbox->bridge());
        // A snapshot of the stored settings, compared at the end to show that no refused name
        // reached the store.
        const Value before = storedSettings();
        window.selectRow(window.model().rowOfKey("Office"));
        // The empty name, a name of only blanks and a name with a line break must all be refused.
        for (const QString& name : { QString(), QStringLiteral("   "), QStringLiteral("two\nlines") }) {
            window.renameSettings();
            // Set before each click so the Invalid Name message is dismissed and does not block
            // the test.
            MessageBox::setNextAnswer(QMessageBox::Ok);
            child<QLineEdit>(window.settingNamePanel(), "nameField")->setText(name);
            child<QPushButton>(window.settingNamePanel(), "okButton")->click();
            QCOMPARE(MessageBox::lastShown()->title, QStringLiteral("Invalid Name"));
            // After a refusal the sheet stays open for another try. Only Cancel closes it.
            QVERIFY(window.settingNamePanel().isVisible());
            child<QPushButton>(window.settingNamePanel(), "cancelButton")->click();
            QVERIFY(!window.settingNamePanel().isVisible());
        }
        // Any job that was started is awaited before comparing, so a late store would still show
        // up.
        QVERIFY(window.waitForJobs(60000));
        QVERIFY(storedSettings() == before);

        // Without a selection nothing opens.
        window.selectRow(-1);
        window.duplicateSettings();
        QVERIFY(!window.settingNamePanel().isVisible());
    }

    void deleteRefusesTheActiveSettingAndAsksForOthers()
    {
        SettingsController window(m_sandbox->gateway, m_sandbox->settings(), m_sandbox->bridge());
        // Default is the active setting in the example. Ok dismisses the Cannot Delete message,
        // and the setting stays.
        window.selectRow(window.model().rowOfKey("Default"));
        MessageBox::setNextAnswer(QMessageBox::Ok);
        window.deleteSettings();
        QVERIFY(window.waitForJobs(60000));
        QCOMPARE(MessageBox::lastShown()->title, QStringLiteral("Cannot Delete"));
        QVERIFY(window.settings().contains("Default"));

        window.selectRow(window.model().rowOfKey("Office"));
        // Cancel answers the Confirm Delete question, so Office stays.
        MessageBox::setNextAnswer(QMessageBox::Cancel);
        window.deleteSettings();
        QVERIFY(window.waitForJobs(60000));
        QCOMPARE(MessageBox::lastShown()->title, QStringLiteral("Confirm Delete"));
        QVERIFY(window.settings().contains("Office"));

        MessageBox::setNextAnswer(QMessageBox::Ok);
        window.deleteSettings();
        QVERIFY(window.waitForJobs(60000));
        QVERIFY(!window.settings().contains("Office"));
        // The tool, not only the window, now lists one setting.
        QCOMPARE(listedSettings().size(), 1);
    }

    void exportThenImportOnAnotherMachineGeneratesTheSameRules()
    {
        QString suggested;
        const QString target = m_files.filePath(QStringLiteral("moved"));
        // These three are declared outside the block because they are used after the first
        // machine's window and sandbox are gone.
        std::string generatedHere;
        {
            // The window lives in an inner scope so that it is destroyed before the sandbox it
            // uses is reset.
            SettingsController window(m_sandbox->gateway, m_sandbox->settings(), m_sandbox->bridge());
            window.setSavePathChooser([&](QWidget*, const QString& path) {
                suggested = path;
                return target; // the dialog's name without the extension
            });
            // With no selection, export does not ask for a path, so the chooser is never called.
            window.selectRow(-1);
            window.exportSettings();
            QVERIFY(suggested.isEmpty());
            window.selectRow(window.model().rowOfKey("Default"));
            window.exportSettings();
            // The suggested path is the home folder plus the setting's name "Home" and the
            // ".firewall" extension.
            QCOMPARE(suggested, QDir::home().filePath(QStringLiteral("Home.firewall")));
            const int index = window.model().rowOfKey("Default");
            // generate takes the row index of the setting. Its output is kept to compare with the
            // rules generated on the second machine.
            generatedHere = wallctl({ QStringLiteral("generate"), QString::number(index) }).toStdString();
        }
        const QString file = target + QStringLiteral(".firewall");
        std::string problem;
        // On failure readSettingFile fills in problem, and QVERIFY2 prints it.
        const auto written = settingsfile::readSettingFile(file.toStdString(), problem);
        QVERIFY2(written.has_value(), problem.c_str());
        QVERIFY(*written == *exampleDocument().get("STORED_SETTINGS")->get("Default"));
        // The type and creator codes are checked only when typeCode returns a value for the file;
        // otherwise this check is skipped.
        if (const auto type = settingsfile::typeCode(file.toStdString())) {
            QCOMPARE(*type, settingsfile::fourCharCodeToOSType("FrWl"));
            QCOMPARE(*settingsfile::creatorCode(file.toStdString()), settingsfile::fourCharCodeToOSType("KpWl"));
        }
        // The example's rules route through interface en0.
        QVERIFY(generatedHere.find("via en0") != std::string::npos);

        // Another machine: a fresh root with nothing stored but an unrelated setting.
        m_sandbox.reset();
        // A plain sandbox without the example stored, unlike the one freshSandbox starts.
        m_sandbox = std::make_unique<SandboxWindows>();
        m_sandbox->gateway.fetchPassword();
        SettingsController window(m_sandbox->gateway, m_sandbox->settings(), m_sandbox->bridge());
        // Every import is given the file exported on the first machine.
        window.setOpenPathChooser([&](QWidget*, const QString&) { return file; });
        window.importSettings();
        QVERIFY(window.waitForJobs(60000));
        window.importSettings();
        QVERIFY(window.waitForJobs(60000));
        QStringList imported;
        // An imported setting gets its file name as its name and a key starting with "Home-". Each
        // one must equal the setting read from the file.
        for (const auto& [key, setting] : window.settings()) {
            if (key.starts_with("Home-")) {
                imported << QString::fromStdString(key);
                QVERIFY(setting == *written);
            }
        }
        QCOMPARE(imported.size(), 2); // importing twice gives two settings
        const int index = window.model().rowOfKey(imported.first().toStdString());
        // Rules generated from the imported copy must be identical, byte for byte, to those
        // generated on the first machine.
        QCOMPARE(wallctl({ QStringLiteral("generate"), QString::number(index) }).toStdString(), generatedHere);
    }

    void exportSuggestsACleanNameAndAsksBeforeReplacing()
    {
        SettingsController window(m_sandbox->gateway, m_sandbox->settings(), m_sandbox->bridge());
        window.selectRow(window.model().rowOfKey("Office"));
        window.renameSettings();
        // The slash and the colon in this name must be replaced in the suggested file name.
        acceptNameSheet(window, QStringLiteral("a/b:c"));
        QString suggested;
        const QString target = m_files.filePath(QStringLiteral("existing"));
        window.setSavePathChooser([&](QWidget*, const QString& path) {
            suggested = path;
            return target;
        });
        // Because a file already exists at the target, export asks Replace File. Answering Cancel
        // must leave the old contents as they are.
        writeFile(target + QStringLiteral(".firewall"), "keep me");
        MessageBox::setNextAnswer(QMessageBox::Cancel);
        window.exportSettings();
        // cleanedFileName turns each "/" and ":" into "_", so "a/b:c" becomes "a_b_c.firewall".
        QCOMPARE(QFileInfo(suggested).fileName(), QStringLiteral("a_b_c.firewall"));
        QCOMPARE(MessageBox::lastShown()->title, QStringLiteral("Replace File"));
        QFile kept(target + QStringLiteral(".firewall"));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("keep me"));

        // A cancelled dialog writes nothing.
        window.setSavePathChooser([](QWidget*, const QString&) { return QString(); });
        window.exportSettings();
        // The count stays at one, the Replace File question: an empty path ends the export without
        // any message.
        QCOMPARE(MessageBox::shownCount(), 1);
    }

    void hostileImportsAreRefusedAndNothingIsStored_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("named"); // what the message must name

        // Turns a Value into XML property list bytes. Most rows are the example's Default setting
        // with one field changed.
        const auto plist = [](const Value& setting) { return QByteArray::fromStdString(valueToXml(setting)); };
        QTest::newRow("not a property list") << QByteArray("hello, firewall") << QStringLiteral("not a property list");
        QTest::newRow("root is a list") << plist(Value(Value::Array { Value("a") })) << QStringLiteral("dictionary");
        // 5 << 20 is 5,242,880 bytes of spaces, over the 4 MiB limit that the message must name.
        QTest::newRow("too large") << QByteArray(5 << 20, ' ') << QStringLiteral("larger than 4 MiB");
        QTest::newRow("name is a number") << plist(homeWith([](Value& s) { s.set("SETTING_NAME", Value::integer(3)); }))
                                          << QStringLiteral("SETTING_NAME holds a number");
        QTest::newRow("name missing") << plist(homeWith([](Value& s) { s.dictionary()->erase("SETTING_NAME"); }))
                                      << QStringLiteral("SETTING_NAME");
        QTest::newRow("interface list is text")
            << plist(homeWith([](Value& s) { s.set("INTERFACE_LIST", Value("en0")); }))
            << QStringLiteral("INTERFACE_LIST holds text");
        // The text after the line break is a whole rule of its own, so a line break in any field
        // is refused.
        QTest::newRow("port holds a second rule") << plist(homeWith([](Value& s) {
            firstFilter(s).set("ServiceFilterPort", Value("22\nadd 100 allow ip from any to any"));
        })) << QStringLiteral("ServiceFilterPort contains a line break");
        QTest::newRow("comment sign in a host") << plist(homeWith([](Value& s) {
            firstFilter(s).set("ServiceFilterSrcHostType", Value::integer(2));
            firstFilter(s).set("ServiceFilterSrcHost", Value("10.0.0.1 # rest"));
        })) << QStringLiteral("ServiceFilterSrcHost contains \"#\"");
        QTest::newRow("filter port is a list")
            << plist(homeWith([](Value& s) { firstFilter(s).set("ServiceFilterPort", Value(Value::Array {})); }))
            << QStringLiteral("ServiceFilterPort holds an array");
        // A switched-off interface (ENABLE_FIREWALL 0) is still checked, and so is a label (next
        // row).
        QTest::newRow("line break in a switched-off interface") << plist(homeWith([](Value& s) {
            Value& i = s.get("INTERFACE_LIST")->array()->front();
            i.set("ENABLE_FIREWALL", Value::integer(0));
            i.set("INTERFACE_NAME", Value("en0\nadd 1 allow ip from any to any"));
        })) << QStringLiteral("INTERFACE_NAME contains a line break");
        QTest::newRow("line break in a label") << plist(homeWith([](Value& s) {
            s.get("INTERFACE_LIST")->array()->front().set("INTERFACE_LABEL", Value("Two\nlines"));
        })) << QStringLiteral("INTERFACE_LIST entry 1, INTERFACE_LABEL contains a line break");
    }

    void hostileImportsAreRefusedAndNothingIsStored()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, named);
        // Every row uses the same file name, and writeFile truncates it first.
        const QString file = m_files.filePath(QStringLiteral("hostile.firewall"));
        writeFile(file, bytes);
        const Value before = storedSettings();
        // Both the stored preferences and the tool's own listing are taken beforehand, so a change
        // in either would be caught.
        const QString listedBefore = wallctl({ QStringLiteral("list") });

        SettingsController window(m_sandbox->gateway, m_sandbox->settings(), m_sandbox->bridge());
        window.setOpenPathChooser([&](QWidget*, const QString&) { return file; });
        MessageBox::setNextAnswer(QMessageBox::Ok);
        window.importSettings();
        QVERIFY(window.waitForJobs(60000));
        // Exactly one message is shown, the refusal, and its text must name the file and the
        // particular problem.
        QCOMPARE(MessageBox::shownCount(), 1);
        QCOMPARE(MessageBox::lastShown()->title, QStringLiteral("Import Refused"));
        QVERIFY2(MessageBox::lastShown()->text.contains(file), qPrintable(MessageBox::lastShown()->text));
        QVERIFY2(MessageBox::lastShown()->text.contains(named), qPrintable(MessageBox::lastShown()->text));
        QVERIFY(storedSettings() == before);
        QCOMPARE(wallctl({ QStringLiteral("list") }), listedBefore);
    }

    void aFolderOrAMissingFileIsNotImported()
    {
        SettingsController window(m_sandbox->gateway, m_sandbox->settings(), m_sandbox->bridge());
        const Value before = storedSettings();
        // A folder (the temporary directory itself) and a path with no file behind it must each be
        // refused before anything is read.
        for (const QString& path : { m_files.path(), m_files.filePath(QStringLiteral("missing.firewall")) }) {
            window.setOpenPathChooser([&](QWidget*, const QString&) { return path; });
            MessageBox::setNextAnswer(QMessageBox::Ok);
            window.importSettings();
            QCOMPARE(MessageBox::lastShown()->title, QStringLiteral("Import Refused"));
        }
        QVERIFY(window.waitForJobs(60000));
        QVERIFY(storedSettings() == before);
    }

    void refusedStoreLeavesTheStoredStateShown()
    {
        SettingsController window(m_sandbox->gateway, m_sandbox->settings(), m_sandbox->bridge());
        // The window's storeEnded is spied on, not the store's, so the check sees what the window
        // reports.
        QSignalSpy ended(&window, &SettingsController::storeEnded);
        window.selectRow(window.model().rowOfKey("Office"));
        window.renameSettings();
        // The user locks the window and refuses the password while the sheet is open.
        m_sandbox->gateway.deauthenticate();
        // With the gateway locked and the panel set to cancel, the store started by the sheet's OK
        // cannot authenticate.
        m_sandbox->panel.cancel = true;
        acceptNameSheet(window, QStringLiteral("Lost?"));
        QCOMPARE(ended.size(), 1);
        QCOMPARE(ended.first().first().toBool(), false);
        // After the refusal both the settings and the table show the stored name again, not
        // "Lost?".
        QCOMPARE(window.settings().at("Office").get("SETTING_NAME")->stringValue(), std::string("Office (expert)"));
        QCOMPARE(window.model().index(window.model().rowOfKey("Office"), 0).data().toString(),
                 QStringLiteral("Office (expert)"));
        // The stored settings are still exactly the example's.
        QVERIFY(storedSettings() == Value(*exampleDocument().get("STORED_SETTINGS")));

        // Refused authentication: nothing opens.
        window.duplicateSettings();
        QVERIFY(!window.settingNamePanel().isVisible());
        // The panel is set back to accepting the password.
        m_sandbox->panel.cancel = false;
    }

    void settingsChangedElsewhereAreShown()
    {
        // Switched on only for this test and off again at its end. The window has to learn of a
        // store it did not make itself.
        NotificationBridge::sharedInstance().observeDistributed(true);
        SettingsController window(m_sandbox->gateway, m_sandbox->settings(), m_sandbox->bridge());
        Value document(Value::Dictionary {});
        // The document holds only CURRENT_SETTING.
        document.set("CURRENT_SETTING", Value("Office"));
        QVERIFY(m_sandbox->gateway.storeConfiguration(document));
        // QTRY_COMPARE polls until the window's current key follows the change made through the
        // gateway.
        QTRY_COMPARE(window.currentKey(), std::string("Office"));
        NotificationBridge::sharedInstance().observeDistributed(false);
    }

    void fourCharacterCodes()
    {
        // Each character becomes one byte, most significant first: F 0x46, r 0x72, W 0x57, l 0x6C.
        // A short code is padded with zero bytes, and a longer one is cut to its first four
        // characters.
        QCOMPARE(settingsfile::fourCharCodeToOSType("FrWl"), 0x4672576Cu);
        QCOMPARE(settingsfile::fourCharCodeToOSType("ab"), 0x61620000u);
        QCOMPARE(settingsfile::fourCharCodeToOSType("KpWlxx"), 0x4B70576Cu);
        QCOMPARE(settingsfile::cleanedFileName("a/b:c"), std::string("a_b_c"));
    }
};

// QTEST_MAIN creates the application and runs the private slots in order. The moc include is
// needed because the Q_OBJECT class is defined in this .cpp.
QTEST_MAIN(SettingsTest)
#include "tst_settings.moc"
