/*
 * Shows one lock state on a lock button and its label. It sets the icon, the caption from the
 * "Authentication" strings (used for both the label and the tool tip) and the accessible name, and
 * makes the listed privileged controls usable only while authenticated.
 */
#include "LockPattern.h"

#include "adapters/Resources.h"

#include <QAbstractButton>
#include <QLabel>

namespace kw::app {

void showLockState(bool authenticated, QAbstractButton* lockButton, QLabel* lockLabel, LockCaptions captions,
                   std::initializer_list<QWidget*> privilegedControls)
{
    lockButton->setIcon(Resources::image(authenticated ? QStringLiteral("unlock") : QStringLiteral("lock")));
    const QString caption = Resources::localizedString(
        QStringLiteral("Authentication"), QString::fromLatin1(authenticated ? captions.unlocked : captions.locked));
    lockLabel->setText(caption);
    // The button shows only an image: its name says what pressing it does.
    lockButton->setAccessibleName(authenticated ? QObject::tr("Lock") : QObject::tr("Unlock"));
    lockButton->setToolTip(caption);
    // The label's mnemonic moves focus to the button.
    lockLabel->setBuddy(lockButton);
    for (QWidget* control : privilegedControls) {
        control->setEnabled(authenticated);
    }
}

} // namespace kw::app
