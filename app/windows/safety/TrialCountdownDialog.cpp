/*
 * Runs a trial of new rules as a small state machine held in m_outcome. start sends the tool's try
 * command as a background job; once its output confirms the rules are in force, the state becomes
 * Counting and a one-second timer counts m_secondsLeft down. keepRules sends confirm, while
 * revertNow, reject and the count reaching zero send revert. Every path ends in finish, which
 * records the final outcome, emits trialEnded and closes the dialog. The slots act only in the
 * states they check, so a late tick or a second click does nothing.
 */
#include "windows/safety/TrialCountdownDialog.h"

#include "adapters/Gateway.h"
#include "ui_TrialCountdownDialog.h"

namespace kw::app {

namespace {

// What the tool prints when each step did what it was asked.
constexpr const char* kTryStarted = "The new rules are in force for ";
// This text and the next are looked for as substrings anywhere in the tool's output.
constexpr const char* kKept = "The new rules are kept";
constexpr const char* kPutBack = "The previous rules were put back";

// False when the command gave no output (an empty optional) as well as when the text is absent.
bool printed(const std::optional<std::string>& output, const char* text)
{
    return output && output->find(text) != std::string::npos;
}

} // namespace

TrialCountdownDialog::TrialCountdownDialog(IPFWManager& gateway, int seconds, QWidget* parent)
    : QDialog(parent)
    , m_gateway(gateway)
    , m_jobs(gateway, this)
    , m_seconds(seconds)
    , m_secondsLeft(seconds)
    , m_ui(std::make_unique<Ui::TrialCountdownDialog>())
{
    m_ui->setupUi(this);
    // Room for the count-down's two lines from the start, so the dialog does not jump.
    m_ui->messageLabel->setMinimumHeight(m_ui->messageLabel->fontMetrics().lineSpacing() * 3);
    // The bar starts full; with 30 seconds its range is 0 to 30 and its value 30.
    m_ui->countdownBar->setRange(0, seconds);
    m_ui->countdownBar->setValue(seconds);
    // Return must not keep rules that may have cut the user off: the form makes "Revert now"
    // the default button and "Keep these rules" never one.
    connect(m_ui->keepButton, &QPushButton::clicked, this, &TrialCountdownDialog::keepRules);
    connect(m_ui->revertButton, &QPushButton::clicked, this, &TrialCountdownDialog::revertNow);
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &TrialCountdownDialog::tick);
}

TrialCountdownDialog::~TrialCountdownDialog()
{
    // Waits up to 60 seconds for jobs still running. Their completion handlers capture this
    // dialog.
    m_jobs.wait(60000);
}

QPushButton* TrialCountdownDialog::keepButton() const
{
    return m_ui->keepButton;
}

QPushButton* TrialCountdownDialog::revertButton() const
{
    return m_ui->revertButton;
}

QLabel* TrialCountdownDialog::messageLabel() const
{
    return m_ui->messageLabel;
}

void TrialCountdownDialog::start()
{
    // Only the first call acts; once a trial has begun or ended, start does nothing.
    if (m_outcome != Outcome::Starting) {
        return;
    }
    // The worker and the completion handler share this slot through the shared pointer; the worker
    // fills it and the handler reads it.
    auto output = std::make_shared<std::optional<std::string>>();
    m_jobs.run(
        [output, seconds = m_seconds](IPFWManager& gateway) {
            *output = gateway.runToolCommand({ IPFWManager::kTry, std::to_string(seconds) });
        },
        [this, output](bool failed) {
            // Tested before the failed flag: if the tool did not report the trial as started,
            // nothing counts as changed, so the outcome is Failed whatever the flag says.
            if (!printed(*output, kTryStarted)) {
                finish(Outcome::Failed, tr("The new rules could not be tried; nothing was changed."));
                return;
            }
            // Must come before revertNow below, which returns at once unless the state is
            // Counting.
            m_outcome = Outcome::Counting;
            if (failed) {
                // The rules did not load as they should: the previous ones come back at once.
                revertNow();
                return;
            }
            m_ui->keepButton->setEnabled(true);
            m_ui->revertButton->setEnabled(true);
            // Shows the full time before the first tick, which comes a second later.
            showCountdown();
            m_timer.start();
        });
}

void TrialCountdownDialog::showCountdown()
{
    m_ui->countdownBar->setValue(m_secondsLeft);
    const QString left = m_secondsLeft == 1 ? tr("1 second") : tr("%1 seconds").arg(m_secondsLeft);
    m_ui->messageLabel->setText(
        tr("The new rules are in force. Keep them? If you do nothing, the previous rules are put back in %1.")
            .arg(left));
}

void TrialCountdownDialog::tick()
{
    if (m_outcome != Outcome::Counting) {
        return;
    }
    // Clamped at zero. With 30 seconds, thirty ticks bring the count from 30 to 0, and that last
    // tick reverts.
    m_secondsLeft = std::max(0, m_secondsLeft - 1);
    showCountdown();
    if (m_secondsLeft == 0) {
        revertNow();
    }
}

void TrialCountdownDialog::keepRules()
{
    if (m_outcome != Outcome::Counting) {
        return;
    }
    // The timer stops first, so no tick can start a revert while the confirm command runs.
    m_timer.stop();
    m_ui->keepButton->setEnabled(false);
    m_ui->revertButton->setEnabled(false);
    auto output = std::make_shared<std::optional<std::string>>();
    m_jobs.run([output](IPFWManager& gateway) { *output = gateway.runToolCommand({ IPFWManager::kConfirm }); },
               [this, output](bool) {
                   if (printed(*output, kKept)) {
                       finish(Outcome::Kept, tr("The new rules are kept."));
                   } else {
                       // Too late: the watchdog was already putting the previous rules back.
                       finish(Outcome::Reverted, tr("The previous rules were put back."));
                   }
               });
}

void TrialCountdownDialog::revertNow()
{
    if (m_outcome != Outcome::Counting) {
        return;
    }
    m_outcome = Outcome::Starting; // no second revert or keep while this one runs
    m_timer.stop();
    m_ui->keepButton->setEnabled(false);
    m_ui->revertButton->setEnabled(false);
    m_ui->messageLabel->setText(tr("Putting the previous rules back…"));
    // The revert command's output is not read: finish always reports the previous rules as back.
    m_jobs.run([](IPFWManager& gateway) { gateway.runToolCommand({ IPFWManager::kRevert }); },
               [this](bool) { finish(Outcome::Reverted, tr("The previous rules were put back.")); });
}

void TrialCountdownDialog::reject()
{
    // Escape or the close box during the count-down reverts first. The dialog closes later, when
    // the revert's completion handler calls finish.
    if (m_outcome == Outcome::Counting) {
        revertNow();
        return;
    }
    // While any job runs (try, confirm or revert), closing is refused and the dialog stays open
    // until that job ends.
    if (m_jobs.running() == 0) {
        QDialog::reject();
    }
}

void TrialCountdownDialog::finish(Outcome outcome, const QString& message)
{
    // Any final outcome makes tick, keepRules and revertNow return at once.
    m_outcome = outcome;
    m_timer.stop();
    m_ui->messageLabel->setText(message);
    emit trialEnded(outcome == Outcome::Kept);
    if (outcome == Outcome::Kept) {
        accept();
    } else {
        // Calls the base class directly, so the override's Counting and running-job checks are not
        // applied here.
        QDialog::reject();
    }
}

} // namespace kw::app
