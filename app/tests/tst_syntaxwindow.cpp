// The keyword colourer and the syntax checker window over the configuration window's expert
// text: colour spans, the listed messages and their lines, choosing a message, the shared
// text and the editing switch.
#include "AppTestSupport.h"

#include "adapters/Gateway.h"
#include "models/RuleTextCheck.h"
#include "widgets/MessageBox.h"
#include "windows/NewConfigurationController.h"
#include "windows/syntax/SyntaxChecker.h"
#include "windows/syntax/SyntaxColorizer.h"

#include <QAction>
#include <QCheckBox>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextLayout>
#include <QtTest>

#include <iterator>
#include <utility>

using namespace kw;
using namespace kw::app;
using namespace kw::apptest;

using Span = SyntaxColorizer::Span;
// Lets QList<Span> serve as a QTest data column.
Q_DECLARE_METATYPE(QList<Span>)

namespace {

const QString kThreeBadLines = QStringLiteral("# the rules\n"
                                              "add 100 allow tcp from any to any 22\n"
                                              "add 200 alow ip from any to any\n"
                                              "\n"
                                              "add 300 deny tcp from any to any 99999\n"
                                              "add 400 allow ip from any to any\n"
                                              "add 500 count log tcp frm any to any\n");

// The foreground colours the highlighter gave one line, character by character.
QList<QColor> coloursOfLine(QPlainTextEdit& view, int line)
{
    // block.length() counts the block separator, so subtracting one leaves only the text's
    // characters. Characters that no format range covers stay as an invalid QColor.
    const QTextBlock block = view.document()->findBlockByNumber(line);
    QList<QColor> colours(block.length() - 1, QColor());
    for (const QTextLayout::FormatRange& range : block.layout()->formats()) {
        // The bound on colours.size() keeps a range that reaches the separator inside the list.
        for (int i = range.start; i < range.start + range.length && i < colours.size(); ++i) {
            colours[i] = range.format.foreground().color();
        }
    }
    return colours;
}

// The colours the colourer gives a line: a comment red throughout, otherwise black with its
// keyword spans blue.
QList<QColor> expectedColours(const QString& line)
{
    const SyntaxColorizer& colorizer = SyntaxColorizer::sharedInstance();
    // Only a line whose kind is Comment is red throughout. A "#" later in a line does not make it
    // a comment.
    if (colorizer.lineKind(line) == SyntaxColorizer::LineKind::Comment) {
        return QList<QColor>(line.size(), QColor(Qt::red));
    }
    QList<QColor> colours(line.size(), QColor(Qt::black));
    for (const Span& span : colorizer.keywordSpans(line)) {
        for (int i = span.start; i < span.start + span.length; ++i) {
            colours[i] = QColor(Qt::blue);
        }
    }
    return colours;
}

// A long rule text of comments, rules, empty lines and words with keywords inside them.
QString longRuleText(int lines)
{
    // The lines cycle through these five patterns, and line n is numbered 1000 + n, so n = 3 gives
    // "add 1003 deny log ...". The last pattern hides keywords inside longer words.
    const QString patterns[] = { QStringLiteral("# block %1: allow via the loopback"),
                                 QStringLiteral("add %1 allow tcp from any to any 22 via en0 keep-state"),
                                 QString(),
                                 QStringLiteral("add %1 deny log ip from 10.0.0.0/8 to me in recv fw0"),
                                 QStringLiteral("xyz%1 indeny viaduct # not a comment") };
    QString text;
    for (int n = 0; n < lines; ++n) {
        const QString& pattern = patterns[n % std::size(patterns)];
        // An empty pattern is added as an empty line and is not passed to arg.
        text += (pattern.isEmpty() ? pattern : pattern.arg(1000 + n)) + QLatin1Char('\n');
    }
    return text;
}

// Paints the view now, as the window system would when it is shown or scrolled.
void paint(QPlainTextEdit& view)
{
    // repaint paints at once, and processEvents then finishes the work queued by painting, before
    // any colours are read.
    view.viewport()->repaint();
    QCoreApplication::processEvents();
}

// The first and last lines the view shows.
std::pair<int, int> shownLines(QPlainTextEdit& view)
{
    // The lines under the viewport's top-left corner and its bottom edge are taken as the first
    // and last shown lines.
    return { view.cursorForPosition(QPoint(0, 0)).blockNumber(),
             view.cursorForPosition(QPoint(0, view.viewport()->height())).blockNumber() };
}

} // namespace

class SyntaxWindowTest : public QObject {
    Q_OBJECT

private:
    // Created once in initTestCase and shared by every test, so each test sees the expert text and
    // editing state the tests before it left. Slots run in the order they are declared.
    std::unique_ptr<SandboxGateway> m_sandbox;
    std::unique_ptr<NewConfigurationController> m_configuration;

    SyntaxChecker& checkText(const QString& text)
    {
        QPlainTextEdit* expert = m_configuration->findChild<QPlainTextEdit*>(QStringLiteral("expertText"));
        expert->setPlainText(text);
        SyntaxChecker& checker = SyntaxChecker::sharedInstance();
        // The spy is made before the window is shown, so a check that finishes while it opens is
        // still caught. A timeout only warns, and the message comparison that follows reports the
        // failure.
        QSignalSpy finished(&checker, &SyntaxChecker::checkFinished);
        m_configuration->showSyntaxChecker();
        if (!finished.wait(20000)) {
            qWarning("the check did not finish");
        }
        return checker;
    }

    static QStringList messages(const SyntaxChecker& checker)
    {
        QStringList list;
        for (int row = 0; row < checker.messageView()->count(); ++row) {
            const QListWidgetItem* item = checker.messageView()->item(row);
            // A message with a line number is written as "line: text"; one without, such as "No
            // Errors Found.", is written as its text alone.
            const QVariant line = item->data(SyntaxChecker::kLineNumberRole);
            list << (line.isValid() ? QString::number(line.toInt()) + QLatin1Char(':') : QString()) + item->text();
        }
        return list;
    }

private slots:
    void initTestCase()
    {
        // Marked before the sandbox and the configuration window are created. The example document
        // is stored so the window has settings to show.
        assistantAlreadyRan();
        m_sandbox = std::make_unique<SandboxGateway>();
        QVERIFY(m_sandbox->gateway.storeConfiguration(exampleDocument()));
        m_configuration = std::make_unique<NewConfigurationController>(m_sandbox->gateway, notificationBridge());
    }

    void cleanupTestCase()
    {
        // The shared checker is deleted first, while the configuration window and sandbox still
        // exist.
        delete SyntaxChecker::existingInstance();
        m_configuration.reset();
        m_sandbox.reset();
    }

    void keywordSpans_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QList<Span>>("spans");
        QTest::addColumn<bool>("comment");
        // The spans are {start, length}. The keywords are add, allow, tcp, from, any, to and any,
        // and the number 100 is not one.
        QTest::newRow("rule") << "add 100 allow tcp from any to any" << QList<Span> { { 0, 3 },  { 8, 5 },  { 14, 3 },
                                                                                      { 18, 4 }, { 23, 3 }, { 27, 2 },
                                                                                      { 30, 3 } }
                              << false;
        // Keywords are found inside longer words too: allow starts at 1 in "xallowx".
        QTest::newRow("inside a longer word") << "xallowx" << QList<Span> { { 1, 5 } } << false;
        QTest::newRow("comment line, keywords included") << "# allow all" << QList<Span> {} << true;
        QTest::newRow("hash later in a line")
            << "add 1 deny ip # allow" << QList<Span> { { 0, 3 }, { 6, 4 }, { 11, 2 }, { 16, 5 } } << false;
        // Only a "#" in the first column makes a comment. With a leading blank, allow at 3 is
        // still a keyword.
        QTest::newRow("blank first, then hash") << " # allow" << QList<Span> { { 3, 5 } } << false;
        QTest::newRow("empty") << "" << QList<Span> {} << false;
        QTest::newRow("case matters") << "ALLOW" << QList<Span> {} << false;
    }

    void keywordSpans()
    {
        QFETCH(QString, line);
        QFETCH(QList<Span>, spans);
        QFETCH(bool, comment);
        const SyntaxColorizer& colorizer = SyntaxColorizer::sharedInstance();
        QCOMPARE(colorizer.lineKind(line) == SyntaxColorizer::LineKind::Comment, comment);
        QCOMPARE(colorizer.keywordSpans(line), spans);
    }

    void expertTextIsColouredAndTypingRecoloursItsLine()
    {
        QPlainTextEdit* expert = m_configuration->findChild<QPlainTextEdit*>(QStringLiteral("expertText"));
        expert->setPlainText(QStringLiteral("# allow\nadd 1 deny ip\nxyz\n"));
        const QColor red(Qt::red), blue(Qt::blue), black(Qt::black);
        // Setting the text colours it without any painting. "# allow" is seven red characters.
        QCOMPARE(coloursOfLine(*expert, 0), QList<QColor>(7, red));
        // In "add 1 deny ip", add (0–2), deny (6–9) and ip (11–12) are blue, and the spaces and
        // the number are black.
        QCOMPARE(coloursOfLine(*expert, 1),
                 (QList<QColor> { blue, blue, blue, black, black, black, blue, blue, blue, blue, black, blue, blue }));
        QCOMPARE(coloursOfLine(*expert, 2), QList<QColor>(3, black));
        // Typing a keyword into the third line colours it there.
        QTextCursor cursor(expert->document()->findBlockByNumber(2));
        cursor.movePosition(QTextCursor::EndOfBlock);
        cursor.insertText(QStringLiteral(" via"));
        // After the typing the line is "xyz via": the first four characters stay black and "via"
        // turns blue.
        QCOMPARE(coloursOfLine(*expert, 2), (QList<QColor> { black, black, black, black, blue, blue, blue }));
    }

    void aLongTextIsColouredWhereItIsShown()
    {
        QPlainTextEdit view;
        view.setLineWrapMode(QPlainTextEdit::NoWrap);
        view.resize(480, 320);
        // A plain view registered with the shared colourer, apart from the configuration window.
        SyntaxColorizer::sharedInstance().registerTextView(&view);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        const int lineCount = 6000;
        view.setPlainText(longRuleText(lineCount));
        paint(view);
        const auto checkShown = [&view](const char* where) {
            const auto [first, last] = shownLines(view);
            QVERIFY2(last > first, where);
            for (int line = first; line <= last; ++line) {
                const QString text = view.document()->findBlockByNumber(line).text();
                QVERIFY2(coloursOfLine(view, line) == expectedColours(text),
                         qPrintable(QStringLiteral("%1, line %2: %3").arg(QLatin1String(where)).arg(line).arg(text)));
            }
        };
        checkShown("top");
        // Lines nobody has seen yet are not coloured: that is what makes a long text quick to show.
        QVERIFY(view.document()->findBlockByNumber(lineCount / 2).layout()->formats().isEmpty());

        // Scrolled to the end, the lines shown there are coloured the same way.
        view.moveCursor(QTextCursor::End);
        view.ensureCursorVisible();
        paint(view);
        checkShown("end");
        QVERIFY(shownLines(view).second >= lineCount - 1);

        // Typing into a shown line of the long text colours that line at once.
        const int line = shownLines(view).first + 2;
        QTextCursor cursor(view.document()->findBlockByNumber(line));
        cursor.movePosition(QTextCursor::EndOfBlock);
        cursor.insertText(QStringLiteral(" via"));
        const QString typed = view.document()->findBlockByNumber(line).text();
        QVERIFY(typed.endsWith(QStringLiteral(" via")));
        QCOMPARE(coloursOfLine(view, line), expectedColours(typed));

        // Colouring anew (the window does so when its page is shown) gives the same colours.
        SyntaxColorizer::sharedInstance().colorizeTextView(&view);
        paint(view);
        checkShown("coloured anew");
        // Unregisters the view so that the shared colourer no longer refers to it once it is
        // destroyed.
        SyntaxColorizer::sharedInstance().unregisterTextView(&view);
        QVERIFY(!SyntaxColorizer::sharedInstance().isRegistered(&view));
    }

    void theExpertPageShowsTheGeneratedTextColoured()
    {
        QPlainTextEdit* expert = m_configuration->findChild<QPlainTextEdit*>(QStringLiteral("expertText"));
        m_configuration->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_configuration.get()));
        // Should editing be allowed, the window asks before regenerating: "Overwrite".
        MessageBox::setNextAnswer(QMessageBox::Yes);
        m_configuration->showExpertSettings();
        MessageBox::clearNextAnswer();
        // The expert page must show exactly the text generated from the quick settings.
        const QString generated = QString::fromStdString(m_configuration->expertTextFromQuick());
        QCOMPARE(expert->toPlainText(), generated);
        paint(*expert);
        const auto [first, last] = shownLines(*expert);
        QVERIFY(last > first);
        for (int line = first; line <= last; ++line) {
            QCOMPARE(coloursOfLine(*expert, line), expectedColours(expert->document()->findBlockByNumber(line).text()));
        }
        // The comment block that opens the text is red, its first rule's keywords blue.
        QCOMPARE(coloursOfLine(*expert, 1), QList<QColor>(49, QColor(Qt::red)));
        QCOMPARE(coloursOfLine(*expert, 4).first(), QColor(Qt::blue));
        // The window is hidden and set back to its quick page, so later tests find it as they
        // expect.
        m_configuration->hide();
        m_configuration->showQuickSettings();
    }

    void listsEveryErrorWithItsLineAndJumpsToIt()
    {
        SyntaxChecker& checker = checkText(kThreeBadLines);
        QCOMPARE(messages(checker), (QStringList { QStringLiteral("3: invalid action ``alow''"),
                                                   QStringLiteral("5: port ``99999'' out of range"),
                                                   QStringLiteral("7: missing ``from''") }));
        // Error messages are listed in red.
        QCOMPARE(checker.messageView()->item(0)->foreground().color(), QColor(Qt::red));
        // Choosing the second message selects line 5 of the rule text.
        checker.messageView()->setCurrentRow(1);
        // selectedText gives the line break as U+2029, so a selection of a whole line ends with
        // it.
        QCOMPARE(checker.editView()->textCursor().selectedText(),
                 QStringLiteral("add 300 deny tcp from any to any 99999\u2029"));
        checker.messageView()->setCurrentRow(2);
        QCOMPARE(checker.editView()->textCursor().selectedText(),
                 QStringLiteral("add 500 count log tcp frm any to any\u2029"));
    }

    void cleanTextShowsOnlyNoErrorsFound()
    {
        SyntaxChecker& checker = checkText(QStringLiteral("# only comments\n\n   \n# and blanks\n"));
        QCOMPARE(messages(checker), QStringList { QStringLiteral("No Errors Found.") });
        // The message without a line selects nothing in the text.
        checker.editView()->moveCursor(QTextCursor::Start);
        checker.messageView()->setCurrentRow(0);
        QVERIFY(!checker.editView()->textCursor().hasSelection());
    }

    void aLineOfTooManyWordsIsListed()
    {
        QString line = QStringLiteral("add 100 allow ip from any to any");
        // Thirty extra words after a correct rule.
        for (int i = 0; i < 30; ++i) {
            line += QStringLiteral(" via");
        }
        SyntaxChecker& checker = checkText(QStringLiteral("add 1 allow ip from any to any\n") + line + u'\n');
        QCOMPARE(messages(checker), QStringList { QStringLiteral("2: too many arguments") });
    }

    // The check behind the window: the grammar's errors in line order, a line of too many words
    // as an error of its own, and the lint's warnings only after every error.
    void checkListsErrorsBeforeWarnings_data()
    {
        QString tooMany = QStringLiteral("add 100 allow ip from any to any");
        for (int i = 0; i < 30; ++i) {
            tooMany += QStringLiteral(" via");
        }
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QStringList>("errors");
        QTest::newRow("three bad lines") << kThreeBadLines << false
                                         << QStringList { QStringLiteral("3: invalid action ``alow''"),
                                                          QStringLiteral("5: port ``99999'' out of range"),
                                                          QStringLiteral("7: missing ``from''") };
        QTest::newRow("comments only") << QStringLiteral("# only comments\n\n   \n# and blanks\n") << true
                                       << QStringList {};
        QTest::newRow("too many words") << QStringLiteral("add 1 allow ip from any to any\n") + tooMany + u'\n' << false
                                        << QStringList { QStringLiteral("2: too many arguments") };
    }

    void checkListsErrorsBeforeWarnings()
    {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        QFETCH(QStringList, errors);
        QStringList foundErrors;
        bool warned = false;
        // checkRuleText returns true when it found no errors and reports each finding through the
        // callback. Once a warning has been seen, any later error fails the test.
        const bool noErrors = checkRuleText(text.toStdString(), false, [&](const RuleTextFinding& finding) {
            if (finding.warning) {
                warned = true;
                return;
            }
            // Inside the lambda, QVERIFY2 returns only from the callback. The failure is recorded
            // and the check goes on.
            QVERIFY2(!warned, "an error came after a warning");
            foundErrors << QStringLiteral("%1: %2").arg(finding.line).arg(QString::fromStdString(finding.message));
        });
        QCOMPARE(noErrors, accepted);
        QCOMPARE(foundErrors, errors);
    }

    void theTextIsTheConfigurationWindowsText()
    {
        SyntaxChecker& checker = checkText(QStringLiteral("add 100 allow ip from any to any\n"));
        QPlainTextEdit* expert = m_configuration->findChild<QPlainTextEdit*>(QStringLiteral("expertText"));
        // Both views edit the same QTextDocument, so a change made in the checker appears in the
        // configuration window.
        QCOMPARE(checker.editView()->document(), expert->document());
        // Editing is switched on in both windows before inserting.
        checker.allowExpertEditing(true);
        m_configuration->allowExpertEditing(true);
        checker.editView()->moveCursor(QTextCursor::End);
        checker.editView()->insertPlainText(QStringLiteral("add 200 deny ip from any to any\n"));
        QVERIFY(m_configuration->expertText().endsWith(QStringLiteral("add 200 deny ip from any to any\n")));
        // An edit made through the checker marks the configuration window as edited.
        QVERIFY(m_configuration->isEdited());
    }

    void editingSwitchFollowsBothWindowsAndTheLock()
    {
        SyntaxChecker& checker = SyntaxChecker::sharedInstance();
        QCheckBox* windowBox = m_configuration->findChild<QCheckBox*>(QStringLiteral("allowExpertEditing"));
        // Authenticated: the box is enabled; switching it here switches the configuration window.
        m_sandbox->gateway.authenticate();
        // QTRY_VERIFY waits, because the boxes follow authentication asynchronously.
        QTRY_VERIFY(checker.allowEditingBox()->isEnabled());
        QTRY_VERIFY(windowBox->isEnabled());
        checker.allowEditingBox()->setChecked(false);
        // toggleExpertEditing reads the box's new state, unchecks the window's box and makes the
        // edit view read-only.
        checker.toggleExpertEditing();
        QVERIFY(!windowBox->isChecked());
        QVERIFY(checker.editView()->isReadOnly());
        // And the other way round.
        windowBox->click();
        QVERIFY(windowBox->isChecked());
        QVERIFY(checker.allowEditingBox()->isChecked());
        QVERIFY(!checker.editView()->isReadOnly());
        // Locked: the box is disabled.
        m_sandbox->gateway.deauthenticate();
        QTRY_VERIFY(!checker.allowEditingBox()->isEnabled());
        // While the gateway is locked, the checker's saveSettings toolbar item is disabled too.
        QVERIFY(!checker.toolbarItem(QStringLiteral("saveSettings"))->isEnabled());
    }

    void lineRanges_data()
    {
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("location");
        QTest::addColumn<qsizetype>("length");
        QTest::newRow("first") << 1 << "ab\ncd\n" << qsizetype(0) << qsizetype(3);
        QTest::newRow("second") << 2 << "ab\ncd\n" << qsizetype(3) << qsizetype(3);
        QTest::newRow("last without line feed") << 2 << "ab\ncd" << qsizetype(3) << qsizetype(2);
        QTest::newRow("empty line") << 2 << "ab\n\ncd" << qsizetype(3) << qsizetype(1);
        QTest::newRow("past the end") << 4 << "ab\ncd\n" << qsizetype(-1) << qsizetype(0);
        QTest::newRow("zero") << 0 << "ab" << qsizetype(-1) << qsizetype(0);
    }

    void lineRanges()
    {
        QFETCH(int, line);
        QFETCH(QString, text);
        QFETCH(qsizetype, location);
        QFETCH(qsizetype, length);
        QCOMPARE(SyntaxChecker::lineRangeForLine(line, text), (SyntaxChecker::LineRange { location, length }));
    }
};

// QTEST_MAIN creates the application and runs the private slots in order. The moc include is
// needed because the Q_OBJECT class is defined in this .cpp.
QTEST_MAIN(SyntaxWindowTest)
#include "tst_syntaxwindow.moc"
