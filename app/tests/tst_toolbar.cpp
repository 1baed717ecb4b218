// The toolbar customizer: the default items, hiding and showing an item, spaces, the kept
// choice coming back with a new window, restoring the defaults, and saved names that no
// longer exist. And a window's toolbar built from its table of items.
#include "widgets/ToolbarCustomizer.h"

#include <QAction>
#include <QLineEdit>
#include <QMainWindow>
#include <QSettings>
#include <QToolBar>
#include <QWidgetAction>
#include <QtTest>

using namespace kw::app;

namespace {

// Names the customizer and forms its settings key, so init can clear exactly this toolbar's saved
// choice.
constexpr const char* kIdentifier = "TestToolbar";

// Holds the toolbar and three actions. The customizer is given all three as allowed items, but the
// default order is save, flexible space, check, so clear is allowed yet hidden at first.
struct Window {
    QToolBar toolbar;
    QAction save { QStringLiteral("Save") };
    QAction check { QStringLiteral("Check") };
    QAction clear { QStringLiteral("Clear") };
    ToolbarCustomizer* customizer;

    Window()
    {
        const QString flexible = QString::fromLatin1(ToolbarCustomizer::kFlexibleSpace);
        customizer = new ToolbarCustomizer(&toolbar, QString::fromLatin1(kIdentifier),
                                           { { QStringLiteral("save"), &save },
                                             { QStringLiteral("check"), &check },
                                             { QStringLiteral("clear"), &clear } },
                                           { QStringLiteral("save"), flexible, QStringLiteral("check") });
    }

    // What the toolbar shows: item texts, and "|" for spacing of any kind.
    QStringList shown() const
    {
        QStringList list;
        for (QAction* action : toolbar.actions()) {
            // Spacing items are recognised by the toolbarSpacing property, so flexible spaces and
            // separators both show as "|".
            list << (action->property("toolbarSpacing").toBool() ? QStringLiteral("|") : action->text());
        }
        return list;
    }
};

} // namespace

class ToolbarTest : public QObject {
    Q_OBJECT

private slots:
    // Runs before each test and removes the saved item list, so every test starts from the
    // defaults rather than from what an earlier test kept.
    void init() { QSettings().remove(ToolbarCustomizer::settingsKey(QString::fromLatin1(kIdentifier))); }

    void aWindowsToolbarIsBuiltFromItsTable()
    {
        // A window that tells who sent the signal its command runs for.
        struct SenderWindow : QMainWindow {
            using QMainWindow::sender;
        };
        // SenderWindow exposes QMainWindow's protected sender(), so a command can record which
        // object triggered it.
        SenderWindow window;
        QObject* sender = nullptr;
        int searches = 0;
        // The line edit becomes the search item's widget; the same pointer is expected back as the
        // QWidgetAction's default widget.
        auto* field = new QLineEdit;
        ToolbarItem search { QStringLiteral("search"), QStringLiteral("Search"), QStringLiteral("Search the log"),
                             QStringLiteral("Find entries"), QString(), [&searches] { ++searches; } };
        search.widget = field;
        // The checks below show the field order of each item: identifier, label, palette label,
        // tool tip, icon name, command. Clear has an empty command.
        const std::vector<ToolbarItem> items = {
            // Texts from the "Toolbars" strings table.
            ToolbarItem::fromStrings("save", "SaveLabel", "SavePaletteLabel", "SaveToolTip", "Disk",
                                     [&window, &sender] { sender = window.sender(); }),
            search,
            ToolbarItem { QStringLiteral("clear"), QStringLiteral("Clear"), QStringLiteral("Clear All"),
                          QStringLiteral("Clears"), QStringLiteral("clean"), {} },
        };
        const QString flexible = QString::fromLatin1(ToolbarCustomizer::kFlexibleSpace);
        // Builds the toolbar in the window, named after the identifier and titled "Tools", with
        // text under the icons. It returns the toolbar, the customizer and the actions keyed by
        // identifier; clear is not in the default order.
        const WindowToolbar built = buildWindowToolbar(window, QString::fromLatin1(kIdentifier), QStringLiteral("Tools"),
                                                       items, { QStringLiteral("save"), flexible, QStringLiteral("search") });
        QCOMPARE(built.toolbar->objectName(), QString::fromLatin1(kIdentifier));
        QCOMPARE(built.toolbar->windowTitle(), QStringLiteral("Tools"));
        QCOMPARE(built.toolbar->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
        QCOMPARE(window.findChild<QToolBar*>(QString::fromLatin1(kIdentifier)), built.toolbar);
        QCOMPARE(built.items.size(), 3);
        QCOMPARE(built.customizer->itemIdentifiers(), (QStringList { "save", flexible, "search" }));

        QAction* save = built.items.value(QStringLiteral("save"));
        QCOMPARE(save->objectName(), QStringLiteral("save"));
        // Save's texts are looked up in the strings table by key, so they must be non-empty and
        // must differ from the keys themselves.
        QVERIFY(!save->text().isEmpty() && save->text() != QLatin1String("SaveLabel"));
        QVERIFY(!save->toolTip().isEmpty() && save->toolTip() != QLatin1String("SaveToolTip"));
        QVERIFY(!save->property("paletteLabel").toString().isEmpty());
        QVERIFY(!save->icon().isNull());
        // The command runs in the window, which sees the item as the sender.
        save->trigger();
        QCOMPARE(sender, save);

        // An item that has a widget becomes a QWidgetAction, whose default widget is that field.
        auto* searchItem = qobject_cast<QWidgetAction*>(built.items.value(QStringLiteral("search")));
        QVERIFY(searchItem != nullptr);
        QCOMPARE(searchItem->defaultWidget(), field);
        QCOMPARE(searchItem->property("paletteLabel").toString(), QStringLiteral("Search the log"));
        QCOMPARE(searchItem->toolTip(), QStringLiteral("Find entries"));

        // An allowed item not in the default order is offered, and shows when chosen.
        QAction* clear = built.items.value(QStringLiteral("clear"));
        QVERIFY(!built.toolbar->actions().contains(clear));
        built.customizer->setItemShown(QStringLiteral("clear"), true);
        QVERIFY(built.toolbar->actions().contains(clear));
        // Clear has no command, and triggering it must not run another item's command, so searches
        // stays 0.
        clear->trigger();
        QCOMPARE(searches, 0);
    }

    void showsTheDefaultItems()
    {
        Window window;
        QCOMPARE(window.shown(), (QStringList { "Save", "|", "Check" }));
    }

    void hiddenAndShownItemsKeepTheirPlaceAndComeBackWithANewWindow()
    {
        {
            Window window;
            window.customizer->setItemShown(QStringLiteral("save"), false);
            QCOMPARE(window.shown(), (QStringList { "|", "Check" }));
            // A newly shown item that is not yet in the list goes to the end.
            window.customizer->setItemShown(QStringLiteral("clear"), true);
            QCOMPARE(window.shown(), (QStringList { "|", "Check", "Clear" }));
            // Save comes back between the space and Check, not at its default first place.
            window.customizer->setItemShown(QStringLiteral("save"), true);
            QCOMPARE(window.shown(), (QStringList { "|", "Save", "Check", "Clear" }));
        }
        // A new Window reads the choice kept in QSettings under the same key, so it shows the same
        // order as the destroyed one.
        Window again;
        QCOMPARE(again.shown(), (QStringList { "|", "Save", "Check", "Clear" }));
        // The defaults come back, and the stored choice follows, as afterRestore shows.
        again.customizer->restoreDefaultItems();
        QCOMPARE(again.shown(), (QStringList { "Save", "|", "Check" }));
        Window afterRestore;
        QCOMPARE(afterRestore.shown(), (QStringList { "Save", "|", "Check" }));
    }

    void itemsStandOnceAndUnknownNamesAreSkipped()
    {
        // The saved list repeats check, names the unknown "gone" and holds a separator. The result
        // keeps each name once, in first-seen order, drops unknown names, and shows the separator
        // as "|".
        QSettings().setValue(ToolbarCustomizer::settingsKey(QString::fromLatin1(kIdentifier)),
                             QStringList { "check", "gone", "check", ToolbarCustomizer::kSeparator, "save" });
        Window window;
        QCOMPARE(window.shown(), (QStringList { "Check", "|", "Save" }));
    }
};

QTEST_MAIN(ToolbarTest)
#include "tst_toolbar.moc"
