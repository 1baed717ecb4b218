/*
 * Opens the shared packet tester from two windows: from the monitor it tests the stored current
 * setting, and from the configuration window it tests the rule text the pages make now. Each entry
 * point also gives the tester the setting's interface names and a highlight handler that selects a
 * given rule number in the source window. Each handler holds a QPointer, so it does nothing once
 * that window is gone.
 */
#include "windows/insight/InsightHooks.h"

#include "windows/MonitorController.h"
#include "windows/NewConfigurationController.h"
#include "windows/insight/PacketTesterController.h"

#include "config/KeepwallPrefs.h"
#include "config/SettingsKeys.h"
#include "models/RuleTableModel.h"
#include "rules/ConfigurationText.h"

#include <QCheckBox>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTableView>
#include <QTextBlock>

#include <set>

namespace kw::app {

namespace {

QStringList interfaceNames(const Value* setting)
{
    // A std::set sorts the names and drops duplicates; entries without a string name are skipped.
    std::set<QString> names;
    if (setting != nullptr) {
        if (const Value* list = setting->get(keys::kInterfaceList); list != nullptr && list->array() != nullptr) {
            for (const Value& entry : *list->array()) {
                if (const Value* name = entry.get(keys::kInterfaceName); name != nullptr && name->string() != nullptr) {
                    names.insert(QString::fromStdString(*name->string()));
                }
            }
        }
    }
    names.erase(QString());
    QStringList result(names.begin(), names.end());
    // lo0 is added after the sorted names in every case, even when no setting is given.
    result.append(QStringLiteral("lo0"));
    return result;
}

} // namespace

void openPacketTesterFromMonitor(MonitorController& monitor)
{
    PacketTesterController& tester = PacketTesterController::sharedInstance();
    KeepwallPrefs prefs;
    const auto key = prefs.currentSettingsKey();
    const Value* setting = key ? prefs.settingForKey(*key) : nullptr;
    // The label falls back to the settings key when the stored setting has no name string.
    QString name = key ? QString::fromStdString(*key) : QString();
    if (setting != nullptr) {
        if (const Value* n = setting->get(keys::kSettingName); n != nullptr && n->string() != nullptr) {
            name = QString::fromStdString(*n->string());
        }
    }
    tester.testSetting(key ? QString::fromStdString(*key) : QString(),
                       QObject::tr("Rules of the current setting \"%1\", as activation loads them.").arg(name));
    tester.setInterfaces(interfaceNames(setting));
    QPointer<MonitorController> target(&monitor);
    tester.setHighlightHandler([target](int ruleNumber) {
        if (!target) {
            return;
        }
        auto* table = target->findChild<QTableView*>(QStringLiteral("tableView"));
        const RuleTableModel& model = target->ruleModel();
        for (int row = 0; table != nullptr && row < model.rowCount(); ++row) {
            const RuleRow* r = model.rowAt(row);
            // Rows are matched on their OrderItem number; the first match is selected and scrolled
            // to.
            if (r != nullptr && r->number(RuleKey::OrderItem) == ruleNumber) {
                table->selectRow(row);
                table->scrollTo(table->model()->index(row, 0)); // the view shows the rate model over it
                return;
            }
        }
    });
    tester.showWindow();
}

void openPacketTesterFromConfiguration(NewConfigurationController& window)
{
    PacketTesterController& tester = PacketTesterController::sharedInstance();
    const Value setting = window.settingFromPages();
    std::string text;
    // A setting that fails to convert is tested as empty text, so the exception does not stop the
    // tester from opening.
    try {
        text = ipfwTextForSetting(setting);
    } catch (const std::exception& e) {
        text.clear();
    }
    tester.testRuleText(QString::fromStdString(text),
                        QObject::tr("Rules of the setting \"%1\" as this window shows it.").arg(window.settingName()));
    tester.setInterfaces(interfaceNames(&setting));
    QPointer<NewConfigurationController> target(&window);
    tester.setHighlightHandler([target](int ruleNumber) {
        if (!target) {
            return;
        }
        auto* expert = target->findChild<QPlainTextEdit*>(QStringLiteral("expertText"));
        auto* editing = target->findChild<QCheckBox*>(QStringLiteral("allowExpertEditing"));
        auto* tabs = target->findChild<QTabWidget*>(QStringLiteral("tabView"));
        if (expert == nullptr) {
            return;
        }
        if (editing != nullptr && !editing->isChecked()) {
            target->generateExpertTextFromQuick(); // the text the quick pages make, as tested
        }
        // Brings forward whichever tab contains the expert editor.
        for (int i = 0; tabs != nullptr && i < tabs->count(); ++i) {
            if (tabs->widget(i)->isAncestorOf(expert)) {
                tabs->setCurrentIndex(i);
            }
        }
        // Matches an add line for the number after any leading dash options and with any zero
        // padding: for 1005 it takes "add 1005 allow ..." and "-q add 01005 ...", but not "add
        // 10050".
        const QRegularExpression line(QStringLiteral("^\\s*(-\\S+\\s+)*add\\s+0*%1(\\s|$)").arg(ruleNumber));
        for (QTextBlock block = expert->document()->begin(); block.isValid(); block = block.next()) {
            if (line.match(block.text()).hasMatch()) {
                QTextCursor cursor(block);
                // The selection spans the whole block, so the rule's line shows as selected.
                cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
                expert->setTextCursor(cursor);
                expert->ensureCursorVisible();
                return;
            }
        }
    });
    tester.showWindow();
}

} // namespace kw::app
