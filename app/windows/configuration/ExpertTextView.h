#pragma once

#include <QString>

#include <functional>
#include <optional>

class QPlainTextEdit;
class QWidget;

namespace kw::app {

class TextViewFiller;

// The expert rule text of the configuration window as the window puts it in (loading,
// generating, importing), never counted as the user's edit. A long text takes long to lay out:
// while the expert page is hidden the text is kept aside, and read from there; shown, the
// text's top goes in at once and the rest follows. The syntax checker reads the view's own
// text, so while it is open the text goes in whole.
class ExpertTextView {
public:
    // loading is the window's mark for changes that are not the user's edit; pageShown tells
    // whether the expert page is in front.
    ExpertTextView(QWidget& window, QPlainTextEdit& view, bool& loading, std::function<bool()> pageShown);

    // The expert text, wherever it is now.
    QString text() const;
    // Puts the text into the view now when it is seen there, else keeps it aside.
    void setWhenShown(const QString& text);
    // Puts a text kept aside into the view.
    void showPending();
    // A text put in the view itself (the user's) replaces one kept aside.
    void dropPending() { m_pending.reset(); }
    // Whether a long text is still coming into the view.
    bool isFilling() const;
    // Puts the rest of a long text in now.
    void finish();
    // Replaces a text view's text (the expert view or another of the window's) without
    // counting it as the user's edit: the window's edited mark stays as it was.
    void showKeepingMark(QPlainTextEdit& view, const QString& text);

private:
    QWidget& m_window;
    QPlainTextEdit& m_view;
    bool& m_loading;
    std::function<bool()> m_pageShown;
    TextViewFiller* m_filler;
    std::optional<QString> m_pending;
};

} // namespace kw::app
