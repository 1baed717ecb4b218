/*
 * Carries out the configuration window's privileged commands in a fixed order: the confirming
 * dialogs first, then the gateway's authentication, then work handed to the window's GatewayJobs
 * or SettingsStore, whose completion callbacks update the window. flush is the shared store step:
 * it builds the document on the GUI thread and reports through done whether it was stored; save
 * and applyWithUndo build on it. apply goes through storeAndApply, which can store and activate in
 * one job behind a progress dialog. The remaining commands each run a single gateway call as a
 * job.
 */
#include "windows/configuration/ConfigurationJobs.h"

#include "adapters/Gateway.h"
#include "adapters/GatewayJob.h"
#include "adapters/Runtime.h"
#include "adapters/SettingsStore.h"
#include "windows/NewConfigurationController.h"
#include "windows/configuration/ExpertTextView.h"
#include "windows/configuration/ListingImport.h"
#include "windows/configuration/StoreQuestions.h"
#include "windows/safety/TrialCountdownDialog.h"

#include <QProgressDialog>
#include <QStatusBar>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kw::app {

ConfigurationJobs::ConfigurationJobs(NewConfigurationController& window, IPFWManager& gateway, SettingsStore& settings,
                                     GatewayJobs& jobs)
    : m_window(window)
    , m_gateway(gateway)
    , m_settings(settings)
    , m_jobs(jobs)
{}

Value ConfigurationJobs::documentToStore() const
{
    // Reads every stored setting and replaces only the window's entry under settingKey with the
    // setting from its pages; documentWith also receives that key.
    Value::Dictionary stored = m_settings.read().storedSettings();
    stored[m_window.settingKey()] = m_window.settingFromPages();
    return SettingsStore::documentWith(std::move(stored), m_window.settingKey());
}

void ConfigurationJobs::markStored()
{
    // Clears the edited mark, then revalidates the toolbar so items that depend on that mark
    // follow it.
    m_window.setWindowModified(false);
    m_window.validateToolbar();
}

void ConfigurationJobs::showImported(const QString& text)
{
    // Importing is not an edit of the user's: the edited mark stays as it was.
    m_window.m_expertText->setWhenShown(text);
}

bool ConfigurationJobs::confirmSettingLoaded()
{
    // Before the assistant has made one, or when the current key names no stored setting, a
    // store would make an empty, unnamed setting and load it.
    if (m_window.m_hasSetting) {
        return true;
    }
    // The question is asked either way, but the assistant opens only if the user accepts; the
    // store is cancelled in both cases.
    if (StoreQuestions::openAssistantForMissingSetting(&m_window)) {
        m_window.runSetupAssistant();
    }
    return false;
}

bool ConfigurationJobs::confirmModeForStore()
{
    // An empty optional means the user cancelled; otherwise the chosen mode replaces m_configMode,
    // and flush calls this before the document is made.
    const std::optional<int> mode =
        StoreQuestions::modeForStore(&m_window, m_window.selectedPage(), m_window.m_configMode, m_window.settingName());
    if (!mode) {
        return false;
    }
    m_window.m_configMode = *mode;
    return true;
}

bool ConfigurationJobs::confirmLockoutWarnings()
{
    return StoreQuestions::acceptLockout(&m_window, m_window.settingFromPages());
}

void ConfigurationJobs::flush(std::function<void(bool stored)> done)
{
    // Either refusal ends the flush with done(false) before any authentication or store.
    if (!confirmSettingLoaded() || !confirmModeForStore()) {
        if (done) {
            done(false);
        }
        return;
    }
    // The document is made here, on the GUI thread; the job only hands it to the tool.
    Value document = documentToStore();
    if (!m_gateway.authenticate()) {
        // Nothing was stored: the window keeps its edits and its edited mark.
        logLine("ERROR: Configuration not stored");
        if (done) {
            done(false);
        }
        return;
    }
    // done is moved into the callback and runs once the store job ends; on success markStored runs
    // first, so the window is no longer marked edited when done continues.
    m_settings.store(m_jobs, std::move(document), [this, done = std::move(done)](SettingsStore::Outcome outcome) {
        logLine(outcome.stored ? "Configuration stored" : "ERROR: Configuration not stored");
        if (outcome.stored) {
            markStored();
        }
        if (done) {
            done(outcome.stored);
        }
    });
}

void ConfigurationJobs::save(bool fromUser)
{
    // Refused as the toolbar item would be, however the command came.
    if (fromUser && (!m_window.isEdited() || !m_window.isAuthorized() || m_jobs.running() > 0)) {
        return;
    }
    flush([this, fromUser](bool stored) {
        // After a stored user save, the offer to activate is skipped when selectedPage is 2.
        // storeAndApply(false, true) then activates without storing again.
        if (!stored || !fromUser || m_window.selectedPage() == 2) {
            return;
        }
        if (StoreQuestions::activateNow(&m_window) && confirmLockoutWarnings()) {
            storeAndApply(false, true);
        }
    });
}

void ConfigurationJobs::storeAndApply(bool storing, bool activating)
{
    // The questions are asked only when storing; activating alone goes straight to authentication.
    if (storing && (!confirmSettingLoaded() || !confirmModeForStore())) {
        return;
    }
    if (!m_gateway.authenticate()) {
        return;
    }
    // The progress dialog is made once and reused. It has no cancel button and neither resets nor
    // closes itself, so ended must hide it.
    if (m_progPanel == nullptr) {
        m_progPanel = new QProgressDialog(tr("Activating the firewall rules…"), QString(), 0, 0, &m_window);
        m_progPanel->setWindowModality(Qt::WindowModal);
        m_progPanel->setMinimumDuration(0);
        m_progPanel->setCancelButton(nullptr);
        m_progPanel->setAutoReset(false);
        m_progPanel->setAutoClose(false);
    }
    m_progPanel->show();
    // ended runs from the job's callback. It hides the panel, clears the edited mark only when
    // this call stored and the store succeeded, and reports success on the status bar only for an
    // activation.
    auto ended = [this, storing, activating](bool stored, bool failed) {
        m_progPanel->hide();
        if (storing && stored) {
            markStored();
        }
        // A failure is reported by its own message; success says so on the status line.
        if (activating && !failed) {
            m_window.statusBar()->showMessage(tr("The rules of '%1' are active.").arg(m_window.settingName()));
        }
    };
    GatewayJob::Work activate;
    if (activating) {
        // An empty Work means no activation; when storing, it is passed to the store as work that
        // follows it.
        activate = [](IPFWManager& gateway) { gateway.applyCurrentSetting(); };
    }
    if (storing) {
        m_settings.store(
            m_jobs, documentToStore(),
            [ended](SettingsStore::Outcome outcome) { ended(outcome.stored, outcome.failed); }, std::move(activate));
    } else {
        // Without storing, an empty Work becomes a no-op, so a job still runs and its callback
        // still hides the panel.
        m_jobs.run(activate ? std::move(activate) : GatewayJob::Work([](IPFWManager&) {}),
                   [ended](bool failed) { ended(false, failed); });
    }
}

void ConfigurationJobs::apply(bool storeFirst)
{
    if (!confirmLockoutWarnings()) {
        return;
    }
    storeAndApply(storeFirst, true);
}

void ConfigurationJobs::applyWithUndo()
{
    if (!m_gateway.authenticate() || !confirmLockoutWarnings()) {
        return;
    }
    // The trial loads the stored setting: the edited one is stored first.
    flush([this](bool stored) {
        if (!stored) {
            return;
        }
        // The dialog deletes itself on close and is created only after a successful store.
        auto* dialog = new TrialCountdownDialog(m_gateway, TrialCountdownDialog::kDefaultSeconds, &m_window);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->show();
        dialog->start();
    });
}

void ConfigurationJobs::installStartupItem()
{
    // When selectedPage is 0, the expert and natd texts are first generated from the quick
    // settings.
    if (m_window.selectedPage() == 0) {
        m_window.generateExpertTextFromQuick();
        m_window.generateNatdTextFromQuick();
    }
    if (m_gateway.authenticate()) {
        m_jobs.run([](IPFWManager& gateway) { gateway.installStartupItem(); }, {});
    }
}

void ConfigurationJobs::removeStartupItem()
{
    if (m_gateway.authenticate()) {
        m_jobs.run([](IPFWManager& gateway) { gateway.uninstallStartupItem(); }, {});
    }
}

void ConfigurationJobs::showIPSharingRunning(const QString& text)
{
    StoreQuestions::tellIPSharingRunning(&m_window, text);
    m_window.selectPage(NewConfigurationController::kSharingPage);
}

void ConfigurationJobs::clearKernelRules()
{
    if (m_gateway.natdIsRunning()) {
        // Checked before authentication, so the user is not asked to authenticate for a clear that
        // would be refused.
        showIPSharingRunning(QStringLiteral("You cannot  clear the firewall rules while IP Sharing is running.\n"
                                            "Please stop IP Sharing first."));
        return;
    }
    if (m_gateway.authenticate()) {
        m_jobs.run([](IPFWManager& gateway) { gateway.runIPFWTask({ "-q", "flush" }, false); }, {});
    }
}

void ConfigurationJobs::importKernelRules()
{
    if (!m_gateway.authenticate()) {
        return;
    }
    // The listing is shared between the job's work and its completion callback. When it stays
    // empty, the expert text is left unchanged.
    auto listing = std::make_shared<std::optional<std::string>>();
    m_jobs.run([listing](IPFWManager& gateway) { *listing = gateway.runIPFWTask({ "list" }, true); },
               [this, listing](bool) {
                   if (*listing) {
                       showImported(expertTextFromListing(QString::fromStdString(**listing)));
                   }
               });
}

} // namespace kw::app
