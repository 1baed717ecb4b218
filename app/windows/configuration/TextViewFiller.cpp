/*
 * fill shows the first kLinesAtOnce lines at once. For a longer text it schedules fillSome on
 * zero-delay timers, and fillSome appends chunks of whole lines until its turn's time budget runs
 * out. finish appends whatever is left in one go, and done restores undo and the read-only state
 * either way.
 */
#include "windows/configuration/TextViewFiller.h"

#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

namespace kw::app {

TextViewFiller::TextViewFiller(QPlainTextEdit* view)
    : QObject(view)
    , m_view(view)
{
}

// For the text "a\nb\nc", afterLines(0, 2) is 4, the start of "c"; afterLines(0, 3) finds only two
// feeds and returns the size, 5.
qsizetype TextViewFiller::afterLines(qsizetype from, int lines) const
{
    qsizetype at = from;
    for (int n = 0; n < lines; ++n) {
        const qsizetype feed = m_text.indexOf(u'\n', at);
        if (feed < 0) {
            return m_text.size();
        }
        at = feed + 1;
    }
    return at;
}

void TextViewFiller::fill(const QString& text)
{
    if (m_view == nullptr) {
        return;
    }
    // The read-only state is captured only outside a fill, because during one the view is already
    // forced read-only and restoring that state would lock it.
    if (!m_filling) {
        m_wasReadOnly = m_view->isReadOnly();
    }
    m_text = text;
    const qsizetype first = afterLines(0, kLinesAtOnce);
    // A text of at most kLinesAtOnce lines goes in whole, with no timer, and its undo setting is
    // left as it was.
    if (first >= m_text.size()) {
        m_filling = false;
        m_view->setReadOnly(m_wasReadOnly);
        m_view->setPlainText(m_text);
        m_text.clear();
        return;
    }
    // The rest is appended without an undo step per piece; the view starts with no undo
    // history, as after any replaced text.
    m_filling = true;
    m_view->setReadOnly(true);
    m_view->setPlainText(m_text.left(first));
    m_view->document()->setUndoRedoEnabled(false);
    m_shown = first;
    QTimer::singleShot(0, this, &TextViewFiller::fillSome);
}

void TextViewFiller::appendUpTo(qsizetype end)
{
    QTextCursor cursor(m_view->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QStringView(m_text).sliced(m_shown, end - m_shown).toString());
    m_shown = end;
}

void TextViewFiller::fillSome()
{
    if (!m_filling || m_view == nullptr) {
        return;
    }
    QElapsedTimer turn;
    turn.start();
    // At least one chunk goes in per turn, since the elapsed time is only checked before each
    // chunk and starts near zero.
    while (m_shown < m_text.size() && turn.elapsed() < kTurnBudgetMs) {
        appendUpTo(afterLines(m_shown, kLinesAtOnce));
    }
    if (m_shown < m_text.size()) {
        QTimer::singleShot(0, this, &TextViewFiller::fillSome);
        return;
    }
    done();
}

void TextViewFiller::finish()
{
    if (!m_filling || m_view == nullptr) {
        return;
    }
    if (m_shown < m_text.size()) {
        appendUpTo(m_text.size());
    }
    done();
}

void TextViewFiller::done()
{
    m_view->document()->setUndoRedoEnabled(true);
    m_view->setReadOnly(m_wasReadOnly);
    m_text.clear();
    m_filling = false;
}

} // namespace kw::app
