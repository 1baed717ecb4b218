#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>

class QPlainTextEdit;

namespace kw::app {

// Puts a long text into a text view without holding up the window: the first lines go in at
// once, so the top of the text shows straight away, and the rest follows on the next turns of
// the event loop, a few milliseconds of work each. A short text goes in whole. While the rest
// is coming the view is read-only, and the whole text is at hand from text().
class TextViewFiller : public QObject {
public:
    // Texts of more lines than this are put in over several turns.
    static constexpr int kLinesAtOnce = 1500;
    // The work done in one turn of the event loop, in milliseconds.
    static constexpr int kTurnBudgetMs = 12;

    explicit TextViewFiller(QPlainTextEdit* view);

    // Replaces the view's text with this one (a fill under way is given up first).
    void fill(const QString& text);
    bool isFilling() const { return m_filling; }
    // The text being put in, while isFilling().
    const QString& text() const { return m_text; }
    // Puts the rest in now.
    void finish();

private:
    void fillSome();
    // The position just after the next `lines` line feeds from `from` (the text's end at most).
    qsizetype afterLines(qsizetype from, int lines) const;
    void appendUpTo(qsizetype end);
    void done();

    QPointer<QPlainTextEdit> m_view;
    QString m_text;
    qsizetype m_shown = 0;
    bool m_filling = false;
    bool m_wasReadOnly = false;
};

} // namespace kw::app
