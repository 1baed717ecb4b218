/*
 * Shows a rule difference text in a read-only, fixed-width, unwrapped view and colours each line
 * by how it starts, in the manner of a unified diff. showDifference opens such a window that
 * deletes itself when closed. The two static helpers only pass their arguments on to
 * RuleDifference and return its text unchanged.
 */
#include "windows/safety/RuleDiffWindow.h"

#include "models/RuleDifference.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

namespace kw::app {

RuleDiffWindow::RuleDiffWindow(const QString& title, const QString& difference, QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("ruleDiffWindow"));
    setWindowTitle(title);
    m_text = new QPlainTextEdit;
    m_text->setObjectName(QStringLiteral("diffText"));
    m_text->setReadOnly(true);
    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // An empty difference is replaced by a sentence. That sentence starts with no diff sign, so
    // the colouring loop below leaves it uncoloured.
    m_text->setPlainText(difference.isEmpty() ? tr("The rules are the same.") : difference);
    // Colour the changed lines as diff viewers do.
    for (QTextBlock block = m_text->document()->begin(); block.isValid(); block = block.next()) {
        const QString line = block.text();
        QColor colour;
        // "---" and "+++" open the two file headers of a unified diff, so they keep the default
        // colour. For example "-add 100 deny" turns red, but "--- active" does not.
        if (line.startsWith(QLatin1Char('-')) && !line.startsWith(QLatin1String("---"))) {
            colour = QColor(0xb0, 0x00, 0x00);
        } else if (line.startsWith(QLatin1Char('+')) && !line.startsWith(QLatin1String("+++"))) {
            colour = QColor(0x00, 0x80, 0x00);
        } else if (line.startsWith(QLatin1String("@@"))) {
            colour = QColor(0x60, 0x60, 0x60);
        } else {
            // Any other line, such as a context line starting with a blank, keeps the default
            // colour.
            continue;
        }
        QTextCharFormat format;
        format.setForeground(colour);
        QTextCursor cursor(block);
        // LineUnderCursor selects one visual line. Because wrapping is off, each block is a single
        // line, so the whole block is coloured.
        cursor.select(QTextCursor::LineUnderCursor);
        cursor.setCharFormat(format);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_text);
    layout->addWidget(buttons);
    resize(640, 420);
}

RuleDiffWindow* RuleDiffWindow::showDifference(const QString& title, const QString& difference, QWidget* parent)
{
    auto* window = new RuleDiffWindow(title, difference, parent);
    // The returned pointer dangles once the user closes the window.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    return window;
}

std::string RuleDiffWindow::loadedRulesDifference(std::string_view listing)
{
    return RuleDifference::loadedRules(listing);
}

std::string RuleDiffWindow::settingsDifference(const Value& from, const std::string& fromName, const Value& to,
                                               const std::string& toName)
{
    return RuleDifference::betweenSettings(from, fromName, to, toName);
}

} // namespace kw::app
