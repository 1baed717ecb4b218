/*
 * Runs the syntax checker window: it shows the configuration window's expert text document and
 * lists the findings of checkRuleText, and choosing a finding selects its line. checkSyntax copies
 * the text and starts m_worker, which posts each finding and then the end of the check back as
 * queued calls, so syntaxEventReceived and finishCheck run on the window's thread in that order.
 * m_isChecking blocks a second check until finishCheck. The save item and the editing box follow
 * the bridge's authentication signals and the window set through setConfigurationController.
 */
#include "windows/syntax/SyntaxChecker.h"

#include "adapters/NotificationBridge.h"
#include "adapters/Resources.h"
#include "adapters/Runtime.h"
#include "models/RuleTextCheck.h"
#include "widgets/ToolbarCustomizer.h"
#include "widgets/ViewExtensions.h"
#include "windows/NewConfigurationController.h"
#include "windows/WindowSet.h"
#include "windows/syntax/SyntaxColorizer.h"

#include "ui_SyntaxChecker.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QListWidget>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QTextBlock>
#include <QTimer>
#include <QToolBar>

namespace kw::app {

namespace {

// A check that ends this quickly shows no progress sheet at all.
constexpr int kProgressSheetDelayMs = 150;

} // namespace

SyntaxChecker& SyntaxChecker::sharedInstance()
{
    return WindowSet::current().syntaxChecker();
}

SyntaxChecker* SyntaxChecker::existingInstance()
{
    WindowSet* set = WindowSet::existing();
    // Null when no WindowSet exists yet or when the set has not made this window.
    return set != nullptr ? set->existingSyntaxChecker() : nullptr;
}

SyntaxChecker::SyntaxChecker(NotificationBridge& bridge)
    : m_ui(std::make_unique<Ui::SyntaxChecker>())
{
    installCloseKeys(*this);
    windowDidLoad(bridge);
}

SyntaxChecker::~SyntaxChecker()
{
    // A std::thread still joinable at destruction ends the program, and the worker uses this, so
    // the window waits for the worker to finish.
    if (m_worker.joinable()) {
        m_worker.join();
    }
}

void SyntaxChecker::windowDidLoad(NotificationBridge& bridge)
{
    m_ui->setupUi(this);
    m_editView = m_ui->editView;
    m_messageView = m_ui->messageView;
    m_allowEditing = m_ui->allowEditing;
    m_releaseGrammar = m_ui->releaseGrammar;
    m_editView->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_ui->splitter->setSizes({ 360, 160 });
    // The fallback size of 640 by 560 applies only when no frame was kept under kFrameName.
    if (!restoreWindowFrame(*this, QString::fromLatin1(kFrameName))) {
        resize(640, 560);
    }

    connect(m_allowEditing, &QCheckBox::clicked, this, &SyntaxChecker::toggleExpertEditing);
    connect(m_messageView, &QListWidget::itemSelectionChanged, this, &SyntaxChecker::messageSelected);
    connect(m_messageView, &QListWidget::itemDoubleClicked, this, &SyntaxChecker::messageSelected);
    // The text is the configuration window's document: that window marks its own edits, so
    // here only the toolbar follows.
    connect(m_editView, &QPlainTextEdit::textChanged, this, &SyntaxChecker::validateToolbar, Qt::QueuedConnection);

    connect(&bridge, &NotificationBridge::userAuthenticated, this, &SyntaxChecker::userAuthenticated);
    connect(&bridge, &NotificationBridge::userDeauthenticated, this, &SyntaxChecker::userDeauthenticated);
    createToolbar();
    // Starts with editing and saving off until the bridge reports an authentication.
    userDeauthenticated();
}

void SyntaxChecker::setConfigurationController(NewConfigurationController* window)
{
    if (m_configuration == window) {
        return;
    }
    if (m_configuration != nullptr) {
        // Drops every connection from the old window to this one, not only jobEnded.
        m_configuration->disconnect(this);
    }
    // m_configuration is a QPointer and reads as null once that window is destroyed, which each
    // use in this window checks.
    m_configuration = window;
    if (window != nullptr) {
        connect(window, &NewConfigurationController::jobEnded, this, &SyntaxChecker::validateToolbar);
    }
    validateToolbar();
}

void SyntaxChecker::createToolbar()
{
    const std::vector<ToolbarItem> items = {
        ToolbarItem::fromStrings("saveSettings", "SaveLabel", "SavePaletteLabel", "SaveToolTip", "Disk",
                                 [this] {
                                     if (m_configuration != nullptr) {
                                         m_configuration->saveSettings();
                                     }
                                 }),
        ToolbarItem::fromStrings("checkSyntax", "CheckSyntaxLabel", "CheckSyntaxPaletteLabel", "CheckSyntaxToolTip",
                                 "Build", [this] { checkSyntax(); }),
    };
    // The default layout is save, a flexible space, then check; the actions are then looked up by
    // these identifiers, as toolbarItem also does, so a renamed identifier must change in each
    // place.
    const WindowToolbar toolbar = buildWindowToolbar(
        *this, QString::fromLatin1(kToolbarIdentifier), tr("Syntax Checker"), items,
        { QStringLiteral("saveSettings"), QString::fromLatin1(ToolbarCustomizer::kFlexibleSpace),
          QStringLiteral("checkSyntax") });
    m_toolbar = toolbar.toolbar;
    m_toolbar->setMovable(false);
    m_saveItem = toolbar.items.value(QStringLiteral("saveSettings"));
    m_checkItem = toolbar.items.value(QStringLiteral("checkSyntax"));
    // While a check runs, the shortcut is ignored by checkSyntax's m_isChecking guard.
    m_checkItem->setShortcut(QKeySequence(QStringLiteral("Ctrl+K")));
}

QAction* SyntaxChecker::toolbarItem(const QString& identifier) const
{
    if (identifier == QLatin1String("saveSettings")) {
        return m_saveItem;
    }
    return identifier == QLatin1String("checkSyntax") ? m_checkItem : nullptr;
}

void SyntaxChecker::validateToolbar()
{
    const bool authorized = m_configuration != nullptr && m_configuration->isAuthorized();
    // Saving needs both an authorized configuration window and unsaved edits; the check item is
    // not touched here.
    m_saveItem->setEnabled(authorized && m_configuration->isEdited());
    m_allowEditing->setEnabled(authorized);
}

void SyntaxChecker::setTextStorage(QTextDocument* storage)
{
    if (storage == nullptr || m_editView->document() == storage) {
        return;
    }
    // The colorizer is detached before the swap and attached after it, so it follows the new
    // document.
    SyntaxColorizer::sharedInstance().unregisterTextView(m_editView);
    m_editView->setDocument(storage);
    SyntaxColorizer::sharedInstance().registerTextView(m_editView);
    // Should the configuration window go first, this view falls back to a document of its own.
    connect(storage, &QObject::destroyed, m_editView, [this, storage] {
        if (m_editView->document() == storage) {
            m_editView->setDocument(nullptr);
        }
    });
}

void SyntaxChecker::allowExpertEditing(bool allowed)
{
    // Changes only this window; toggleExpertEditing also tells the configuration window.
    m_editView->setReadOnly(!allowed);
    m_allowEditing->setChecked(allowed);
}

void SyntaxChecker::toggleExpertEditing()
{
    const bool allowed = m_allowEditing->isChecked();
    allowExpertEditing(allowed);
    if (m_configuration != nullptr) {
        m_configuration->allowExpertEditing(allowed);
    }
}

void SyntaxChecker::userAuthenticated()
{
    m_allowEditing->setEnabled(true);
    m_saveItem->setEnabled(m_configuration != nullptr && m_configuration->isEdited());
}

void SyntaxChecker::userDeauthenticated()
{
    m_allowEditing->setEnabled(false);
    m_saveItem->setEnabled(false);
}

void SyntaxChecker::checkSyntax()
{
    if (m_isChecking) {
        return;
    }
    // Normally finishCheck has already joined the last worker; assigning a new thread to one that
    // is still joinable would end the program.
    if (m_worker.joinable()) {
        m_worker.join();
    }
    m_isChecking = true;
    m_messageView->clear();
    m_checkItem->setEnabled(false);
    // Made once and reused: a 0-to-0 range gives a busy indicator with no cancel button, and reset
    // and hide keep it hidden until the timer below shows it.
    if (m_progPanel == nullptr) {
        m_progPanel = new QProgressDialog(tr("Checking the rule syntax…"), QString(), 0, 0, this);
        m_progPanel->setWindowModality(Qt::WindowModal);
        m_progPanel->setCancelButton(nullptr);
        m_progPanel->setMinimumDuration(0);
        m_progPanel->reset();
        m_progPanel->hide();
    }
    // Shows the sheet only if the check is still running after 150 ms, so quick checks never show
    // it.
    QTimer::singleShot(kProgressSheetDelayMs, this, [this] {
        if (m_isChecking) {
            m_progPanel->show();
        }
    });
    // The text and the grammar choice are read on this thread, since the worker must not touch the
    // widgets.
    std::string text = m_editView->toPlainText().toStdString();
    const bool releaseRules = m_releaseGrammar->isChecked();
    m_worker = std::thread([this, text = std::move(text), releaseRules] {
        // Queued calls keep the findings' order and bring them to this thread ahead of the end
        // of the check.
        const bool noErrors = checkRuleText(text, releaseRules, [this](const RuleTextFinding& finding) {
            // The finding's fields are copied into plain values, so the posted lambda keeps no
            // reference to finding after the callback returns.
            const QString message = QString::fromStdString(finding.message);
            const int line = finding.line;
            const bool warning = finding.warning;
            QMetaObject::invokeMethod(
                this, [this, message, line, warning] { syntaxEventReceived(message, line, warning); },
                Qt::QueuedConnection);
        });
        // noErrors is checkRuleText's own result, not a count of posted findings.
        QMetaObject::invokeMethod(
            this, [this, noErrors] { finishCheck(noErrors); }, Qt::QueuedConnection);
    });
}

void SyntaxChecker::syntaxEventReceived(const QString& message, int line, bool warning)
{
    logf("Error:%s", message.toStdString().c_str());
    auto* item = new QListWidgetItem(
        Resources::image(QString::fromLatin1(warning ? "PBXBuildWarningIcon" : "PBXBuildErrorIcon")),
        QStringLiteral(" ") + message);
    QFont font = QApplication::font();
    font.setPointSize(12);
    item->setFont(font);
    item->setForeground(warning ? QColor(Qt::black) : QColor(Qt::red));
    // messageSelected reads the line kept under kLineNumberRole to select the rule line.
    item->setData(kLineNumberRole, line);
    item->setToolTip(tr("Line %1").arg(line));
    m_messageView->addItem(item);
}

void SyntaxChecker::finishCheck(bool noErrors)
{
    if (m_worker.joinable()) {
        // This call was posted as the worker's last step, so the join waits only for the worker to
        // return.
        m_worker.join();
    }
    if (noErrors) {
        // Trimmed to drop the constant's line feed; the item has no line role, so choosing it
        // selects nothing.
        auto* item = new QListWidgetItem(QString::fromLatin1(kNoErrorsFound).trimmed());
        m_messageView->addItem(item);
    }
    m_isChecking = false;
    m_checkItem->setEnabled(true);
    if (m_progPanel != nullptr) {
        m_progPanel->hide();
    }
    emit checkFinished(noErrors);
}

void SyntaxChecker::messageSelected()
{
    // During a check the list is cleared and refilled, so selections then are ignored.
    if (m_isChecking || m_messageView->count() == 0) {
        return;
    }
    const QList<QListWidgetItem*> selected = m_messageView->selectedItems();
    if (selected.isEmpty()) {
        return;
    }
    const QVariant line = selected.front()->data(kLineNumberRole);
    if (line.isValid()) {
        selectLine(line.toInt());
    }
}

SyntaxChecker::LineRange SyntaxChecker::lineRangeForLine(int line, const QString& text)
{
    qsizetype position = 0;
    for (int n = 1; position <= text.size(); ++n) {
        const qsizetype feed = text.indexOf(u'\n', position);
        const qsizetype end = feed < 0 ? text.size() : feed + 1;
        if (n == line) {
            return LineRange { position, end - position };
        }
        if (feed < 0) {
            break;
        }
        position = end;
    }
    return {};
}

void SyntaxChecker::selectLine(int line)
{
    const LineRange range = lineRangeForLine(line, m_editView->toPlainText());
    // A line outside the text selects nothing.
    if (range.location < 0) {
        return;
    }
    QTextCursor cursor(m_editView->document());
    cursor.setPosition(static_cast<int>(range.location));
    // The selection runs from the line's start to its end, line feed included.
    cursor.setPosition(static_cast<int>(range.location + range.length), QTextCursor::KeepAnchor);
    m_editView->setTextCursor(cursor);
    m_editView->ensureCursorVisible();
}

void SyntaxChecker::closeEvent(QCloseEvent* event)
{
    // Saved before the base handler, so the restoreWindowFrame call in windowDidLoad finds the
    // frame the next time the window is made.
    saveWindowFrame(*this, QString::fromLatin1(kFrameName));
    QMainWindow::closeEvent(event);
}

} // namespace kw::app
