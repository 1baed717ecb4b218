/*
 * Wraps each question in a MessageBox::ask call whose button list sets the order of the buttons,
 * and maps the answer back to a plain value for the caller. The texts come from tr under the
 * window's context, except for activateNow's, which come from the localized Messages resources.
 */
#include "windows/configuration/StoreQuestions.h"

#include "adapters/Resources.h"
#include "adapters/RuleSets.h"
#include "adapters/RuleText.h"
#include "widgets/MessageBox.h"

#include <QStringList>

#include <algorithm>
#include <vector>

namespace kw::app {

namespace {

// Used as the title as it stands, not passed through tr.
constexpr const char* kSharingRunningTitle = "IP Sharing Running";

QString message(const char* key)
{
    return Resources::localizedString(QStringLiteral("Messages"), QString::fromLatin1(key));
}

} // namespace

// Only page 2 counts as expert (mode 2); pages 0 and 1 both map to mode 0. With shownPage 1 and
// storedMode 0 the modes agree and no question is asked; with shownPage 2 and storedMode 0 the
// answer gives 2 for Yes, 0 for No, or none for Cancel.
std::optional<int> StoreQuestions::modeForStore(QWidget* window, int shownPage, int storedMode,
                                                const QString& settingName)
{
    // The IP sharing page counts as quick.
    const int shownMode = shownPage == 2 ? 2 : 0;
    if (shownMode == storedMode) {
        return storedMode;
    }
    // The question names the page shown: expert, or else IP Sharing for page 1 and Quick for page
    // 0.
    const QString text =
        shownMode == 2 ? tr("The expert page is shown. Should '%1' use the expert rule text from now on? Its quick "
                            "settings would then no longer make its rules.")
                             .arg(settingName)
                       : tr("The %1 page is shown. Should '%2' be made from its quick settings from now on? Its expert "
                            "rule text would then no longer be used.")
                             .arg(shownPage == 1 ? tr("IP Sharing") : tr("Quick"), settingName);
    const QString keep = storedMode == 2 ? tr("Keep Expert Rules") : tr("Keep Quick Settings");
    const QString change = shownMode == 2 ? tr("Use Expert Rules") : tr("Use Quick Settings");
    // Keeping the mode comes first, so that Return never replaces how the setting is made.
    const auto answer = MessageBox::ask(
        window, QMessageBox::Question, tr("Change how this setting is made?"), text,
        { { QMessageBox::No, keep }, { QMessageBox::Yes, change }, { QMessageBox::Cancel, tr("Cancel") } });
    if (answer == QMessageBox::Cancel) {
        return std::nullopt;
    }
    return answer == QMessageBox::Yes ? shownMode : storedMode;
}

bool StoreQuestions::openAssistantForMissingSetting(QWidget* window)
{
    const auto answer =
        MessageBox::ask(window, QMessageBox::Warning, tr("There is no setting yet"),
                        tr("Make a setting with the Setup Assistant first; it can be stored and activated from there."),
                        { { QMessageBox::Yes, tr("Open Setup Assistant") }, { QMessageBox::Cancel, tr("Cancel") } });
    return answer == QMessageBox::Yes;
}

bool StoreQuestions::acceptLockout(QWidget* window, const Value& setting)
{
    const std::vector<LintWarning> warnings = lintRuleText(ipfwTextForSetting(setting), lintOptionsForThisProcess());
    // Only warnings marked lockout lead to the question; a setting that has other warnings loads
    // without asking.
    if (std::none_of(warnings.begin(), warnings.end(), [](const LintWarning& w) { return w.lockout; })) {
        return true;
    }
    QStringList lines;
    for (const LintWarning& w : warnings) {
        // Once the question is asked, every warning is listed, lockout or not, each with its line
        // number.
        lines << tr("Line %1: %2").arg(w.line).arg(QString::fromStdString(w.message));
    }
    // Cancel comes first, so that Return does not load rules that cut the user off.
    const auto answer = MessageBox::ask(
        window, QMessageBox::Warning, tr("This setting may lock you out"),
        tr("Loading it would refuse a connection this machine needs:\n\n%1").arg(lines.join(QLatin1Char('\n'))),
        { { QMessageBox::Cancel, tr("Cancel") }, { QMessageBox::Apply, tr("Apply Anyway") } });
    return answer == QMessageBox::Apply;
}

bool StoreQuestions::activateNow(QWidget* window)
{
    const auto answer = MessageBox::ask(
        window, QMessageBox::Information, message("ChooseApplyToActivate"), message("MustClickApply"),
        { { QMessageBox::Yes, message("ActivateNow") }, { QMessageBox::No, message("ActivateLater") } });
    return answer == QMessageBox::Yes;
}

void StoreQuestions::tellIPSharingRunning(QWidget* window, const QString& text)
{
    // The answer is ignored, since OK is the only button.
    MessageBox::ask(window, QMessageBox::Warning, QString::fromLatin1(kSharingRunningTitle), text,
                    { { QMessageBox::Ok, tr("OK") } });
}

} // namespace kw::app
