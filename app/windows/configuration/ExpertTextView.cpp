/*
 * Puts text into the expert view without marking the window edited, and holds it aside while the
 * expert page is hidden. setWhenShown either shows the text at once or keeps it in m_pending, and
 * showPending moves it in later. text reads the pending text first, then the filler's text while
 * it fills, then the view. showKeepingMark saves the window's modified flag and the shared loading
 * flag, fills or sets the view, and restores both.
 */
#include "windows/configuration/ExpertTextView.h"

#include "windows/configuration/TextViewFiller.h"
#include "windows/syntax/SyntaxChecker.h"

#include <QPlainTextEdit>
#include <QTextDocument>

#include <utility>

namespace kw::app {

namespace {

bool syntaxCheckerShown()
{
    const SyntaxChecker* checker = SyntaxChecker::existingInstance();
    return checker != nullptr && checker->isVisible();
}

} // namespace

ExpertTextView::ExpertTextView(QWidget& window, QPlainTextEdit& view, bool& loading, std::function<bool()> pageShown)
    : m_window(window)
    , m_view(view)
    , m_loading(loading)
    , m_pageShown(std::move(pageShown))
    , m_filler(new TextViewFiller(&view))
{}

QString ExpertTextView::text() const
{
    if (m_pending) {
        return *m_pending;
    }
    return m_filler->isFilling() ? m_filler->text() : m_view.toPlainText();
}

void ExpertTextView::setWhenShown(const QString& text)
{
    // While the text is held aside, the view is emptied, unless it is empty already.
    if (m_pageShown() || syntaxCheckerShown()) {
        m_pending.reset();
        showKeepingMark(m_view, text);
        return;
    }
    m_pending = text;
    if (!m_view.document()->isEmpty()) {
        showKeepingMark(m_view, QString());
    }
}

void ExpertTextView::showPending()
{
    if (m_pending) {
        const QString text = std::move(*m_pending);
        m_pending.reset();
        showKeepingMark(m_view, text);
    }
}

bool ExpertTextView::isFilling() const
{
    return m_filler->isFilling();
}

void ExpertTextView::finish()
{
    m_filler->finish();
}

void ExpertTextView::showKeepingMark(QPlainTextEdit& view, const QString& text)
{
    const bool expert = &view == &m_view;
    // The same text again keeps the view as it is: its place, its selection and its colours.
    if (expert && m_filler->isFilling()) {
        if (m_filler->text() == text) {
            return;
        }
    } else if (view.document()->characterCount() == text.size() + 1 && view.toPlainText() == text) {
        return;
    }
    const bool edited = m_window.isWindowModified();
    const bool loading = m_loading;
    // loading is set for the change and then given back its earlier value, so a call made inside
    // another loading change keeps the outer mark.
    m_loading = true;
    // A long expert text shows its top at once and the rest follows.
    if (expert && !syntaxCheckerShown()) {
        m_filler->fill(text);
    } else {
        if (expert) {
            // The filler is given an empty text, so it no longer holds a previous long text for
            // text() to return.
            m_filler->fill(QString());
        }
        view.setPlainText(text);
    }
    m_loading = loading;
    m_window.setWindowModified(edited);
}

} // namespace kw::app
