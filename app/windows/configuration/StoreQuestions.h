#pragma once

#include "adapters/Document.h"

#include <QCoreApplication>
#include <QString>

#include <optional>

class QWidget;

namespace kw::app {

// The questions the configuration window asks before it stores or activates a setting, each a
// message box on the window; the first button is the safe answer, so that Return never
// changes or loads more than the user meant.
class StoreQuestions {
    // The texts are the window's, under its translation context.
    Q_DECLARE_TR_FUNCTIONS(kw::app::NewConfigurationController)
public:
    // Before the page shown (by identifier) changes how a stored setting is made, quick or
    // expert: the mode to store with, the shown page's or the stored one; none when the user
    // cancelled the store.
    static std::optional<int> modeForStore(QWidget* window, int shownPage, int storedMode, const QString& settingName);
    // When no setting is loaded to be stored: whether the user asked for the setup assistant.
    static bool openAssistantForMissingSetting(QWidget* window);
    // Whether a setting may be loaded: true when its rules lock nobody out, or when the user
    // wants to load them all the same.
    static bool acceptLockout(QWidget* window, const Value& setting);
    // After the user stored a setting: whether to activate it now.
    static bool activateNow(QWidget* window);
    // Says why a command cannot run while IP sharing runs.
    static void tellIPSharingRunning(QWidget* window, const QString& text);
};

} // namespace kw::app
