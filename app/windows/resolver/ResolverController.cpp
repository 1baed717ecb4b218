/*
 * Runs two outside commands, a name lookup and a whois query, each in its own pane of one window,
 * with at most one process per pane. A Pane ties together a query field, a button that starts the
 * task when idle and cancels it while running, an output view, the running QProcess and two UTF-8
 * decoders. startTask checks the query, then streams the process's stdout and stderr into the
 * output. taskDidTerminate is reached on exit or on a failed start: it shows the last output,
 * makes the pane idle and emits that pane's signal.
 */
#include "windows/resolver/ResolverController.h"
#include "windows/WindowSet.h"

#include "adapters/Runtime.h"
#include "ui_ResolverController.h"
#include "widgets/ViewExtensions.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QScrollBar>
#include <QTimer>

namespace kw::app {

namespace {

// A command asked to end gets this long before it is killed.
constexpr int kTerminateGraceMs = 2000;

} // namespace

ResolverController& ResolverController::sharedInstance()
{
    return WindowSet::current().resolver();
}

void ResolverController::releaseSharedInstance()
{
    if (WindowSet* set = WindowSet::existing()) {
        delete set->existingResolver();
    }
}

ResolverController::ResolverController()
    : m_ui(std::make_unique<Ui::ResolverController>())
{
    installCloseKeys(*this);
    m_ui->setupUi(this);
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The button's design-time text is kept as idleTitle so it can be restored after "Cancel".
    // Return in the field clicks the button, so it also cancels a running task.
    const auto bindPane = [this, &fixed](Pane& pane, QLineEdit* field, QPushButton* button, QPlainTextEdit* output) {
        pane.field = field;
        pane.button = button;
        pane.output = output;
        pane.idleTitle = button->text();
        output->setFont(fixed);
        connect(field, &QLineEdit::returnPressed, button, &QPushButton::click);
    };
    bindPane(m_lookup, m_ui->lookupField, m_ui->lookupButton, m_ui->lookupOutput);
    bindPane(m_whois, m_ui->whoisField, m_ui->whoisButton, m_ui->whoisOutput);
    // An empty decoded chunk would insert nothing but would still scroll to the bottom; for whois
    // it is skipped outright.
    m_whois.ignoreEmpty = true;
    connect(m_lookup.button, &QPushButton::clicked, this, &ResolverController::toggleLookup);
    connect(m_whois.button, &QPushButton::clicked, this, &ResolverController::toggleWhois);

    // The default size applies only when no frame was saved.
    if (!restoreWindowFrame(*this, QString::fromLatin1(kFrameName))) {
        resize(560, 620);
    }
}

ResolverController::~ResolverController()
{
    for (Pane* pane : { &m_lookup, &m_whois }) {
        if (QProcess* task = pane->task) {
            // Disconnecting first keeps finished and errorOccurred from reaching taskDidTerminate
            // during destruction. The process gets at most kTerminateGraceMs to exit before being
            // deleted.
            task->disconnect(this);
            task->kill();
            task->waitForFinished(kTerminateGraceMs);
            delete task;
        }
    }
}

void ResolverController::closeEvent(QCloseEvent* event)
{
    saveWindowFrame(*this, QString::fromLatin1(kFrameName));
    QWidget::closeEvent(event);
}

std::optional<QString> ResolverController::queryProblem(const QString& query)
{
    // The query is passed as the last argument, so a leading "-" would reach the command as an
    // option.
    if (query.startsWith(u'-')) {
        return tr("A name cannot begin with \u201c-\u201d.");
    }
    for (const QChar c : query) {
        // Rejects spaces, tabs and line breaks as well as invisible control and format characters.
        if (c.isSpace() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) {
            return tr("A name is one word, without blanks or control characters.");
        }
    }
    return std::nullopt;
}

void ResolverController::toggleLookup()
{
    if (m_lookup.task != nullptr) {
        cancelLookupTask();
        return;
    }
    startTask(m_lookup, QString::fromLatin1(kLookupProgram), { m_lookup.field->text() });
}

void ResolverController::toggleWhois()
{
    if (m_whois.task != nullptr) {
        cancelWhoisTask();
        return;
    }
    // startTask checks arguments.back(), so the query must stay the last argument.
    startTask(m_whois, QString::fromLatin1(kWhoisProgram),
              { QStringLiteral("-h"), QString::fromLatin1(kWhoisServer), m_whois.field->text() });
}

void ResolverController::cancelLookupTask()
{
    cancelTask(m_lookup);
}

void ResolverController::cancelWhoisTask()
{
    cancelTask(m_whois);
}

void ResolverController::startTask(Pane& pane, const QString& program, const QStringList& arguments)
{
    pane.output->clear();
    // A rejected query is shown in the output; the button keeps its idle title and no process
    // starts.
    if (const auto problem = queryProblem(arguments.back())) {
        pane.output->setPlainText(*problem);
        return;
    }
    pane.button->setText(tr("Cancel"));
    // Fresh decoders for each run, so a multibyte sequence cut off in an earlier run does not leak
    // into this one.
    pane.outputDecoder = QStringDecoder(QStringDecoder::Utf8);
    pane.errorDecoder = QStringDecoder(QStringDecoder::Utf8);
    auto* task = new QProcess(this);
    pane.task = task;
    // Each argument is one word of the command line; no shell sees it.
    task->setProgram(QString::fromStdString(SystemRoot::path(program.toStdString())));
    task->setArguments(arguments);
    task->setProcessChannelMode(QProcess::SeparateChannels);
    task->setStandardInputFile(QProcess::nullDevice());
    // The lambdas hold a reference to pane, a member of this; the connections use this as context,
    // so they end when the controller is destroyed.
    connect(task, &QProcess::readyReadStandardOutput, this,
            [this, &pane, task] { appendOutput(pane, pane.outputDecoder, task->readAllStandardOutput()); });
    connect(task, &QProcess::readyReadStandardError, this,
            [this, &pane, task] { appendOutput(pane, pane.errorDecoder, task->readAllStandardError()); });
    connect(task, &QProcess::finished, this, [this, &pane] { taskDidTerminate(pane); });
    connect(task, &QProcess::errorOccurred, this, [this, &pane, task](QProcess::ProcessError error) {
        // After FailedToStart, finished is never emitted, so the pane is made idle here; other
        // errors are followed by finished.
        if (error == QProcess::FailedToStart) {
            pane.output->appendPlainText(tr("Cannot run %1: %2").arg(task->program(), task->errorString()));
            taskDidTerminate(pane);
        }
    });
    task->start();
}

void ResolverController::appendOutput(Pane& pane, QStringDecoder& decoder, const QByteArray& bytes)
{
    const QString text = decoder.decode(bytes);
    if (text.isEmpty() && pane.ignoreEmpty) {
        return;
    }
    // Inserting at the end, rather than calling appendPlainText, keeps a line split across chunks
    // on one line.
    QTextCursor end(pane.output->document());
    end.movePosition(QTextCursor::End);
    end.insertText(text);
    QScrollBar* bar = pane.output->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void ResolverController::cancelTask(Pane& pane)
{
    QProcess* task = pane.task;
    if (task == nullptr) {
        return;
    }
    // terminate asks the process to exit. The timer is parented to task, so it is dropped if the
    // task is deleted first. The pane stays busy until finished arrives.
    task->terminate();
    QTimer::singleShot(kTerminateGraceMs, task, [task] {
        if (task->state() != QProcess::NotRunning) {
            task->kill();
        }
    });
}

void ResolverController::taskDidTerminate(Pane& pane)
{
    QProcess* task = pane.task;
    // Guards against a second call for the same task after the pane was already made idle.
    if (task == nullptr) {
        return;
    }
    // Whatever the command wrote last is shown before the pane goes idle.
    appendOutput(pane, pane.outputDecoder, task->readAllStandardOutput());
    appendOutput(pane, pane.errorDecoder, task->readAllStandardError());
    pane.task = nullptr;
    // deleteLater, because this runs from the task's own signal.
    task->deleteLater();
    pane.button->setText(pane.idleTitle);
    // The pane is recognised by its address to choose which signal to emit.
    if (&pane == &m_lookup) {
        emit lookupTaskDidTerminate();
    } else {
        emit whoisTaskDidTerminate();
    }
}

} // namespace kw::app
