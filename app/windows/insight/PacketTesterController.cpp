/*
 * Runs a form that asks kw-whatif what the firewall rules would do with one packet. testPacket
 * turns the form into PacketFields through fields(), and that packet line becomes the last
 * argument of the child process it starts. The rules go in as a setting key or as rule text
 * written to standard input, whichever testSetting or testRuleText last chose. processFinished
 * reads the output through PacketAnswer::parse, fills the answer label and details, calls the
 * highlight handler and emits answered. While m_process is set a question is running, so new tests
 * are ignored and the button stays disabled.
 */
#include "windows/insight/PacketTesterController.h"

#include "adapters/Runtime.h"
#include "ui_PacketTesterController.h"
#include "widgets/ViewExtensions.h"
#include "windows/WindowSet.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QFontDatabase>

namespace kw::app {

namespace {

// Exit statuses of kw-whatif that carry an answer: every packet passes, or one is denied.
constexpr int kExitPass = 0;
constexpr int kExitDeny = 1;

// Callers check startsWith first, so this drops exactly the prefix: "verdict: rule 5 deny " with
// "verdict: " gives "rule 5 deny".
QString valueAfter(const QString& line, const QString& prefix)
{
    return line.mid(prefix.size()).trimmed();
}

} // namespace

// Single-valued keys keep the last value seen, and each "passed: " line appends. Reading stops at
// the first empty line after a verdict, so later packet blocks are ignored. It yields nullopt when
// there is no verdict, or when the rule number is zero, negative or not a number (toInt gives 0).
std::optional<PacketAnswer> PacketAnswer::parse(const QString& output)
{
    PacketAnswer a;
    bool seenVerdict = false;
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        if (line.isEmpty() && seenVerdict) {
            break; // the first packet's block only
        }
        if (line.startsWith(QLatin1String("passed: "))) {
            a.passed.append(valueAfter(line, QStringLiteral("passed: ")));
        } else if (line.startsWith(QLatin1String("decided: "))) {
            const QString rest = valueAfter(line, QStringLiteral("decided: "));
            // For "2004 allow ip from any to any" the space is at 4, giving rule 2004 and the text
            // after it. With no space, left(-1) keeps the whole string and the text stays empty.
            const qsizetype blank = rest.indexOf(QLatin1Char(' '));
            a.ruleNumber = rest.left(blank).toInt();
            a.ruleText = blank < 0 ? QString() : rest.mid(blank + 1);
        } else if (line.startsWith(QLatin1String("verdict: "))) {
            a.verdict = valueAfter(line, QStringLiteral("verdict: "));
            seenVerdict = true;
        } else if (line.startsWith(QLatin1String("dynamic: "))) {
            a.dynamic = valueAfter(line, QStringLiteral("dynamic: "));
        } else if (line.startsWith(QLatin1String("result: "))) {
            a.passes = valueAfter(line, QStringLiteral("result: ")) == QLatin1String("pass");
        }
    }
    if (!seenVerdict || a.ruleNumber <= 0) {
        return std::nullopt;
    }
    return a;
}

QString PacketFields::packetLine() const
{
    // A port is added only for tcp and udp and only when non-blank, so ports left in the fields
    // are dropped for icmp.
    const auto end = [this](const QString& address, const QString& port) {
        const QString a = address.trimmed().isEmpty() ? QStringLiteral("0.0.0.0") : address.trimmed();
        const bool ported = protocol == QLatin1String("tcp") || protocol == QLatin1String("udp");
        return ported && !port.trimmed().isEmpty() ? a + QLatin1Char(':') + port.trimmed() : a;
    };
    QStringList words { incoming ? QStringLiteral("in") : QStringLiteral("out"),
                        QStringLiteral("via"),
                        interfaceName.trimmed().isEmpty() ? QStringLiteral("?") : interfaceName.trimmed(),
                        protocol,
                        end(source, sourcePort),
                        QStringLiteral("->"),
                        end(destination, destinationPort) };
    // Flags are added only for tcp with at least one box checked; udp adds nothing after the
    // destination.
    if (protocol == QLatin1String("tcp") && !tcpFlags.isEmpty()) {
        words.append(tcpFlags.join(QLatin1Char(',')));
    } else if (protocol == QLatin1String("icmp")) {
        words.append({ QStringLiteral("type"), QString::number(icmpType) });
    }
    return words.join(QLatin1Char(' '));
}

PacketTesterController& PacketTesterController::sharedInstance()
{
    return WindowSet::current().packetTester();
}

void PacketTesterController::releaseSharedInstance()
{
    if (WindowSet* set = WindowSet::existing()) {
        delete set->existingPacketTester();
    }
}

// The file next to this program's own executable wins when it is executable. The fallback path is
// returned without a check, and one that cannot start ends in processFinished through
// FailedToStart.
QString PacketTesterController::programPath()
{
    const QString beside =
        QFileInfo(QString::fromStdString(ownExecutablePath())).absolutePath() + QStringLiteral("/kw-whatif");
    if (QFileInfo(beside).isExecutable()) {
        return beside;
    }
#ifdef KW_TOOL_INSTALL_PATH
    // Installed beside wallctl.
    return QFileInfo(QStringLiteral(KW_TOOL_INSTALL_PATH)).absolutePath() + QStringLiteral("/kw-whatif");
#else
    return QString::fromLatin1(kInstalledProgram);
#endif
}

// m_flags is filled before the protocol connection and the protocolChanged call below, which
// enable the flag boxes for the first protocol item, tcp. Item data holds the packet-line words
// that fields() and setFields read.
PacketTesterController::PacketTesterController()
    : m_ui(std::make_unique<Ui::PacketTesterController>())
{
    installCloseKeys(*this);
    m_ui->setupUi(this);
    m_flags = { m_ui->synCheck, m_ui->ackCheck, m_ui->finCheck, m_ui->rstCheck, m_ui->pshCheck, m_ui->urgCheck };
    // The menus' items carry the words of the packet line.
    m_ui->directionPopUp->addItem(tr("Incoming"), QStringLiteral("in"));
    m_ui->directionPopUp->addItem(tr("Outgoing"), QStringLiteral("out"));
    m_ui->protocolPopUp->addItem(QStringLiteral("TCP"), QStringLiteral("tcp"));
    m_ui->protocolPopUp->addItem(QStringLiteral("UDP"), QStringLiteral("udp"));
    m_ui->protocolPopUp->addItem(QStringLiteral("ICMP"), QStringLiteral("icmp"));
    m_ui->interfacePopUp->lineEdit()->setAccessibleName(tr("Interface"));
    m_ui->detailsView->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

    connect(m_ui->testButton, &QPushButton::clicked, this, &PacketTesterController::testPacket);
    connect(m_ui->protocolPopUp, &QComboBox::currentIndexChanged, this, &PacketTesterController::protocolChanged);
    for (QLineEdit* edit :
         { m_ui->sourceField, m_ui->sourcePortField, m_ui->destinationField, m_ui->destinationPortField }) {
        connect(edit, &QLineEdit::returnPressed, this, &PacketTesterController::testPacket);
    }
    // The items were added before the connection, so no change signal has run protocolChanged yet.
    protocolChanged();

    restoreWindowFrame(*this, QString::fromLatin1(kFrameName));
}

QLabel* PacketTesterController::answerLabel() const
{
    return m_ui->answerLabel;
}

QPlainTextEdit* PacketTesterController::detailsView() const
{
    return m_ui->detailsView;
}

QPushButton* PacketTesterController::testButton() const
{
    return m_ui->testButton;
}

// The child is detached first so its finished signal cannot reach processFinished during
// destruction. It is then killed and given up to 2000 ms to end before deletion.
PacketTesterController::~PacketTesterController()
{
    if (m_process) {
        m_process->disconnect(this);
        m_process->kill();
        m_process->waitForFinished(2000);
        delete m_process;
    }
}

// testSetting and testRuleText each clear the other's rules, and m_useRuleText decides which one
// testPacket sends. With an empty key and no rule text, no rules option is passed.
void PacketTesterController::testSetting(const QString& settingKey, const QString& description)
{
    m_settingKey = settingKey;
    m_ruleText.clear();
    m_useRuleText = false;
    m_ui->rulesLabel->setText(description);
}

void PacketTesterController::testRuleText(const QString& ruleText, const QString& description)
{
    m_ruleText = ruleText;
    m_settingKey.clear();
    m_useRuleText = true;
    m_ui->rulesLabel->setText(description);
}

// The typed or chosen interface survives the refill: it is saved before clear() and set back, even
// when it is not among the new names.
void PacketTesterController::setInterfaces(const QStringList& names)
{
    const QString current = m_ui->interfacePopUp->currentText();
    m_ui->interfacePopUp->clear();
    m_ui->interfacePopUp->addItems(names);
    if (!current.isEmpty()) {
        m_ui->interfacePopUp->setCurrentText(current);
    }
}

void PacketTesterController::showWindow()
{
    show();
    raise();
    activateWindow();
}

// Flag words come from checked boxes even while they are disabled for udp or icmp; packetLine
// drops them then.
PacketFields PacketTesterController::fields() const
{
    PacketFields f;
    f.incoming = m_ui->directionPopUp->currentData().toString() == QLatin1String("in");
    f.interfaceName = m_ui->interfacePopUp->currentText();
    f.protocol = m_ui->protocolPopUp->currentData().toString();
    f.source = m_ui->sourceField->text();
    f.sourcePort = m_ui->sourcePortField->text();
    f.destination = m_ui->destinationField->text();
    f.destinationPort = m_ui->destinationPortField->text();
    for (const QCheckBox* box : m_flags) {
        if (box->isChecked()) {
            f.tcpFlags.append(box->property("flag").toString());
        }
    }
    f.icmpType = m_ui->icmpTypeField->value();
    return f;
}

// Direction relies on Incoming being item 0. An unknown protocol word makes findData give -1, and
// max then selects item 0, tcp. A changed protocol index runs protocolChanged through its
// connection.
void PacketTesterController::setFields(const PacketFields& f)
{
    m_ui->directionPopUp->setCurrentIndex(f.incoming ? 0 : 1);
    m_ui->interfacePopUp->setCurrentText(f.interfaceName);
    m_ui->protocolPopUp->setCurrentIndex(std::max(0, m_ui->protocolPopUp->findData(f.protocol)));
    m_ui->sourceField->setText(f.source);
    m_ui->sourcePortField->setText(f.sourcePort);
    m_ui->destinationField->setText(f.destination);
    m_ui->destinationPortField->setText(f.destinationPort);
    for (QCheckBox* box : m_flags) {
        box->setChecked(f.tcpFlags.contains(box->property("flag").toString()));
    }
    m_ui->icmpTypeField->setValue(f.icmpType);
}

void PacketTesterController::protocolChanged()
{
    const QString protocol = m_ui->protocolPopUp->currentData().toString();
    const bool ported = protocol != QLatin1String("icmp");
    m_ui->sourcePortField->setEnabled(ported);
    m_ui->destinationPortField->setEnabled(ported);
    for (QCheckBox* box : m_flags) {
        box->setEnabled(protocol == QLatin1String("tcp"));
    }
    m_ui->icmpTypeField->setEnabled(protocol == QLatin1String("icmp"));
}

// A call while a question runs does nothing. Example arguments for a setting: --key K -- followed
// by the packet line as one argument. The button is disabled here, and every ending in
// processFinished enables it again.
void PacketTesterController::testPacket()
{
    if (m_process) {
        return;
    }
    QStringList args;
    if (m_useRuleText) {
        args << QStringLiteral("--rules") << QStringLiteral("-");
    } else if (!m_settingKey.isEmpty()) {
        args << QStringLiteral("--key") << m_settingKey;
    }
    // "--" keeps a packet that starts with "-" from reading as an option.
    args << QStringLiteral("--") << fields().packetLine();
    m_answer.reset();
    m_ui->answerLabel->setText(tr("Testing…"));
    m_ui->answerLabel->setStyleSheet(QString());
    m_ui->detailsView->clear();
    m_ui->testButton->setEnabled(false);

    m_process = new QProcess(this);
    m_process->setProgram(programPath());
    m_process->setArguments(args);
    connect(m_process, &QProcess::finished, this, &PacketTesterController::processFinished);
    // A program that fails to start never emits finished. FailedToStart is therefore turned into a
    // crash exit with code -1, which shows the could-not-run message.
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            processFinished(-1, QProcess::CrashExit);
        }
    });
    m_process->start();
    // Rule text goes to standard input for "--rules -". The write channel is closed either way, so
    // the child reads end of input.
    if (m_useRuleText) {
        m_process->write(m_ruleText.toUtf8());
    }
    m_process->closeWriteChannel();
}

// The m_process check ignores an ending already handled. Clearing the pointer first ends the
// running state, while deleteLater keeps the process readable during this call. An abnormal exit,
// or a code other than kExitPass and kExitDeny, shows the first stderr line without its
// "kw-whatif: " prefix. When stderr is empty it shows a message naming the program instead.
void PacketTesterController::processFinished(int exitCode, QProcess::ExitStatus status)
{
    if (!m_process) {
        return;
    }
    QProcess* process = m_process;
    m_process = nullptr;
    process->deleteLater();
    m_ui->testButton->setEnabled(true);
    const QString out = QString::fromUtf8(process->readAllStandardOutput());
    QString err = QString::fromUtf8(process->readAllStandardError()).trimmed();
    err.replace(QStringLiteral("kw-whatif: "), QString());
    if (status != QProcess::NormalExit || (exitCode != kExitPass && exitCode != kExitDeny)) {
        const QString first = err.section(QLatin1Char('\n'), 0, 0);
        showProblem(first.isEmpty() ? tr("The packet tester %1 could not run.").arg(process->program()) : first);
        emit answered();
        return;
    }
    m_answer = PacketAnswer::parse(out);
    if (!m_answer) {
        showProblem(tr("The packet tester gave no answer."));
        emit answered();
        return;
    }
    const PacketAnswer& a = *m_answer;
    // The wording follows the parsed result line, not which of the two exit codes came back.
    m_ui->answerLabel->setText(a.passes ? tr("Passes: rule %1 lets it through.").arg(a.ruleNumber)
                                    : tr("Blocked: rule %1 stops it.").arg(a.ruleNumber));
    m_ui->answerLabel->setStyleSheet(a.passes ? QStringLiteral("color: #1a7f37;") : QStringLiteral("color: #b3261e;"));
    QStringList lines;
    lines << tr("Deciding rule: %1 %2").arg(a.ruleNumber).arg(a.ruleText);
    if (a.dynamic == QLatin1String("matched")) {
        lines << tr("Answered through the dynamic rule of an earlier packet of this connection.");
    } else if (a.dynamic == QLatin1String("created")) {
        lines << tr("A dynamic rule would be created: the replies of this connection pass too.");
    }
    if (!a.passed.isEmpty()) {
        lines << QString() << tr("Passed on the way:");
        for (const QString& p : a.passed) {
            lines << QStringLiteral("  ") + p;
        }
    }
    // Any stderr text is appended to the details, even for a valid answer.
    if (!err.isEmpty()) {
        lines << QString() << err;
    }
    m_ui->detailsView->setPlainText(lines.join(QLatin1Char('\n')));
    // parse guarantees that the number passed here is greater than zero.
    if (m_highlight) {
        m_highlight(a.ruleNumber);
    }
    emit answered();
}

void PacketTesterController::showProblem(const QString& text)
{
    m_answer.reset();
    m_ui->answerLabel->setText(text);
    m_ui->answerLabel->setStyleSheet(QStringLiteral("color: #b3261e;"));
    m_ui->detailsView->clear();
}

// Processing events delivers finished or errorOccurred, which run processFinished and clear
// m_process; short waits on the process sit between the passes. Returns true when nothing is
// running at the end, including when nothing was started.
bool PacketTesterController::waitForAnswer(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (m_process && timer.elapsed() < milliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (m_process) {
            m_process->waitForFinished(20);
        }
    }
    QCoreApplication::processEvents();
    return !m_process;
}

void PacketTesterController::closeEvent(QCloseEvent* event)
{
    saveWindowFrame(*this, QString::fromLatin1(kFrameName));
    QWidget::closeEvent(event);
}

} // namespace kw::app
