/*
 * Colours the lines of a QPlainTextEdit's document by setting each line's layout formats directly.
 * SyntaxColorizer holds the keyword table and a registry that maps each document to one
 * KeywordHighlighter and the views showing it; it also tells, per line, which parts are comment or
 * keyword. The highlighter stamps each block's user state with the generation it was coloured in.
 * Advancing the generation makes every line stale. A stale line is recoloured when a watched
 * viewport is about to paint it, or right after an edit spanning fewer than 256 lines. The
 * highlighter is a child of its document, so it and its registration go away when the document is
 * destroyed.
 */
#include "windows/syntax/SyntaxColorizer.h"

#include "adapters/Resources.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextLayout>
#include <QTextDocument>

#include <algorithm>
#include <limits>
#include <vector>

namespace kw::app {

// The per-document colourer. A long text is not coloured when it is set: each line is coloured
// when a registered view is about to paint it (and again after it changed), so showing a
// 16,000-rule text costs only the lines on screen. Small changes (typing, a short paste) are
// coloured at once, line by line, as they happen.
class KeywordHighlighter : public QObject {
public:
    // A change over more lines than this is coloured when shown, not when made.
    static constexpr int kColourAtOnceBlocks = 256;

    // Parented to the document, so it is deleted with it. The three formats are built once here
    // from the colorizer's colours.
    KeywordHighlighter(SyntaxColorizer& colorizer, QTextDocument* document)
        : QObject(document)
        , m_colorizer(colorizer)
        , m_document(document)
    {
        m_plain.setForeground(colorizer.plainColour());
        m_keyword.setForeground(colorizer.keywordColour());
        m_comment.setForeground(colorizer.commentColour());
        connect(document, &QTextDocument::contentsChange, this, &KeywordHighlighter::contentsChanged);
    }

    ~KeywordHighlighter() override
    {
        // The views may be going away with the document: only viewports still there are told.
        for (const View& view : std::as_const(m_views)) {
            if (view.viewport != nullptr) {
                view.viewport->removeEventFilter(this);
            }
        }
    }

    // The event filter lets this object see the viewport's paint events. The update schedules a
    // paint, so the lines already on screen get coloured without waiting for another repaint.
    void addView(QPlainTextEdit* view)
    {
        m_views.append(View { view, view->viewport() });
        view->viewport()->installEventFilter(this);
        view->viewport()->update();
    }

    void removeView(QPlainTextEdit* view)
    {
        // Drops the entry for this view and any entry whose view was already deleted. The filter
        // is removed only from viewports that still exist.
        m_views.removeIf([this, view](const View& known) {
            if (known.view != view && !known.view.isNull()) {
                return false;
            }
            if (known.viewport != nullptr) {
                known.viewport->removeEventFilter(this);
            }
            return true;
        });
    }

    // Every line is coloured anew when it is next shown.
    void rehighlight()
    {
        // After the generation moves on, no block's stored state equals it, so every line counts
        // as uncoloured. The updates then make each view paint, and painting colours only what
        // that view shows.
        nextGeneration();
        for (const View& view : std::as_const(m_views)) {
            if (view.viewport != nullptr) {
                view.viewport->update();
            }
        }
    }

    // Colours the lines between two blocks (both included) that are not coloured yet.
    void colourBlocks(QTextBlock first, const QTextBlock& last)
    {
        // An invalid block, or a last block that comes before the first, leaves everything
        // unchanged.
        if (!first.isValid() || !last.isValid() || last.blockNumber() < first.blockNumber()) {
            return;
        }
        // from and to span from the start of the first recoloured block to the end of the last
        // one. Current blocks lying between them fall inside the range too, so one dirty mark
        // covers the whole run.
        int from = -1;
        int to = -1;
        // Walks forward until last, inclusive; if last is never met, the walk stops after the
        // document's final block.
        for (QTextBlock block = first; block.isValid(); block = block.next()) {
            if (block.userState() != m_generation) {
                colourBlock(block);
                if (from < 0) {
                    from = block.position();
                }
                to = block.position() + block.length();
            }
            if (block == last) {
                break;
            }
        }
        if (from >= 0) {
            // The changed lines are laid out again with their colours, as a highlighter does.
            m_document->markContentsDirty(from, to - from);
        }
    }

protected:
    // The visible lines of a known viewport are coloured before its paint, so the new formats are
    // in place when that paint lays them out. The event is then passed on, not swallowed.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            for (const View& view : std::as_const(m_views)) {
                // An entry whose editor has been deleted is skipped even if its viewport pointer
                // matches.
                if (view.view != nullptr && view.viewport == watched) {
                    colourShownBlocks(*view.view);
                    break;
                }
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void nextGeneration()
    {
        // Block states start at -1; the generation never takes that value.
        m_generation = m_generation == std::numeric_limits<int>::max() ? 0 : m_generation + 1;
    }

    void colourShownBlocks(QPlainTextEdit& view)
    {
        const QWidget* viewport = view.viewport();
        // The blocks under the viewport's top and bottom edges bound the visible lines, including
        // lines that are only partly shown.
        const QTextBlock first = view.cursorForPosition(QPoint(0, 0)).block();
        const QTextBlock last = view.cursorForPosition(QPoint(0, viewport->height())).block();
        colourBlocks(first, last);
    }

    // Example: typing one character at position 500 gives from 500 and added 1. Both positions
    // usually fall in one block, so only that block is reset and recoloured. A paste reaching 256
    // or more blocks only advances the generation, leaving the work to painting.
    void contentsChanged(int from, int /*removed*/, int added)
    {
        QTextBlock first = m_document->findBlock(from);
        // When from + added lies past the document's end, findBlock returns an invalid block, and
        // the document's last block stands in for it below.
        const QTextBlock last = m_document->findBlock(from + added);
        if (!first.isValid()) {
            return;
        }
        const int lastNumber = last.isValid() ? last.blockNumber() : m_document->blockCount() - 1;
        if (lastNumber - first.blockNumber() >= kColourAtOnceBlocks) {
            // Lines outside the change keep their colours; they are only coloured again.
            nextGeneration();
            return;
        }
        for (QTextBlock block = first; block.isValid(); block = block.next()) {
            // -1 is never a generation, so these blocks are stale even if they carried the current
            // one before the edit.
            block.setUserState(-1);
            if (block.blockNumber() >= lastNumber) {
                break;
            }
        }
        colourBlocks(first, last.isValid() ? last : m_document->lastBlock());
    }

    // Builds format ranges that cover the whole line without gaps. With "add" and "allow" as
    // keywords, the line "add 100 allow" gives spans {0,3} and {8,5}. These become keyword 0–3,
    // plain 3–8 and keyword 8–13. An empty line gets no ranges, which clears its old formats.
    void colourBlock(QTextBlock& block)
    {
        const QString text = block.text();
        QList<QTextLayout::FormatRange> ranges;
        if (!text.isEmpty()) {
            const int length = static_cast<int>(text.size());
            if (m_colorizer.lineKind(text) == SyntaxColorizer::LineKind::Comment) {
                ranges.append({ 0, length, m_comment });
            } else {
                int at = 0;
                for (const SyntaxColorizer::Span& span : m_colorizer.keywordSpans(text)) {
                    if (span.start > at) {
                        ranges.append({ at, span.start - at, m_plain });
                    }
                    ranges.append({ span.start, span.length, m_keyword });
                    at = span.start + span.length;
                }
                if (at < length) {
                    ranges.append({ at, length - at, m_plain });
                }
            }
        }
        // Stamping the generation after setting the formats marks the line current, so later
        // paints skip it until it changes or the generation moves on.
        block.layout()->setFormats(ranges);
        block.setUserState(m_generation);
    }

    SyntaxColorizer& m_colorizer;
    QTextDocument* m_document;
    struct View {
        QPointer<QPlainTextEdit> view;
        QPointer<QWidget> viewport;
    };
    QList<View> m_views;
    int m_generation = 0;
    QTextCharFormat m_plain;
    QTextCharFormat m_keyword;
    QTextCharFormat m_comment;
};

SyntaxColorizer& SyntaxColorizer::sharedInstance()
{
    // Created on the first call and never deleted here, so the reference each highlighter keeps
    // stays valid.
    static SyntaxColorizer* instance = new SyntaxColorizer;
    return *instance;
}

SyntaxColorizer::SyntaxColorizer()
{
    setupAttributes();
    // Keywords are loaded once, at construction. If the resource holds no array, there are no
    // keywords and only comment lines get coloured.
    addKeywordsFromPropertyListNamed(QStringLiteral("IPFWKeywords"));
}

void SyntaxColorizer::setupAttributes()
{
    m_keywordColour = QColor(Qt::blue);
    m_commentColour = QColor(Qt::red);
    m_plainColour = QColor(Qt::black);
}

void SyntaxColorizer::addKeywordsFromPropertyListNamed(const QString& name)
{
    const Value::Array* list = Resources::propertyList(name).array();
    if (list == nullptr) {
        return;
    }
    for (const Value& item : *list) {
        // Non-string items and empty strings are skipped; an empty keyword has no first character
        // to index by.
        if (const std::string* keyword = item.string(); keyword != nullptr && !keyword->empty()) {
            const QString text = QString::fromStdString(*keyword);
            const char16_t first = text.front().unicode();
            // The first-character table is indexed by UTF-16 code unit and grows to fit the
            // largest one seen. The index pushed equals the position the text is about to take in
            // m_keywordText. A duplicate keyword gets an entry of its own.
            if (first >= m_keywordsByFirst.size()) {
                m_keywordsByFirst.resize(first + 1u);
            }
            m_keywordsByFirst[first].push_back(m_keywordText.size());
            m_keywordText.push_back(text.toStdU16String());
            m_keywords << text;
        }
    }
}

SyntaxColorizer::LineKind SyntaxColorizer::lineKind(QStringView line) const
{
    // Only the very first character counts: a line with spaces before its "#" is plain.
    return !line.isEmpty() && line.front() == u'#' ? LineKind::Comment : LineKind::Plain;
}

QList<SyntaxColorizer::Span> SyntaxColorizer::keywordSpans(QStringView line) const
{
    QList<Span> spans;
    if (line.isEmpty() || lineKind(line) == LineKind::Comment) {
        return spans;
    }
    // Every occurrence of every keyword, each keyword searched on after the end of its last
    // occurrence. One pass over the line tries only the keywords that start with its character.
    std::vector<std::pair<int, int>> found;
    // nextStart keeps occurrences of one keyword from overlapping. With keyword "aa", the line
    // "aaa" gives only 0–2: at 1 the search is still blocked, and at 2 only one character remains.
    std::vector<std::size_t> nextStart(m_keywordText.size(), 0);
    const char16_t* text = line.utf16();
    const std::size_t size = static_cast<std::size_t>(line.size());
    for (std::size_t at = 0; at < size; ++at) {
        const char16_t c = text[at];
        // A character beyond the table's size starts no keyword.
        if (c >= m_keywordsByFirst.size()) {
            continue;
        }
        for (const std::size_t index : m_keywordsByFirst[c]) {
            const std::u16string& keyword = m_keywordText[index];
            if (at >= nextStart[index] && size - at >= keyword.size() &&
                std::char_traits<char16_t>::compare(text + at, keyword.data(), keyword.size()) == 0) {
                found.emplace_back(static_cast<int>(at), static_cast<int>(at + keyword.size()));
                nextStart[index] = at + keyword.size();
            }
        }
    }
    // Sorting puts ties at one start in order of their end. The merge then joins spans that
    // overlap or touch: 0–4 and 0–10 become 0–10, and 0–3 with 3–6 become 0–6.
    std::sort(found.begin(), found.end());
    for (const auto& [start, end] : found) {
        if (!spans.isEmpty() && start <= spans.back().start + spans.back().length) {
            Span& last = spans.back();
            last.length = std::max(last.length, end - last.start);
        } else {
            spans.append(Span { start, end - start });
        }
    }
    return spans;
}

void SyntaxColorizer::registerTextView(QPlainTextEdit* view)
{
    // A view registered twice is ignored, so it is filtered and listed only once.
    if (view == nullptr || isRegistered(view)) {
        return;
    }
    QTextDocument* document = view->document();
    // operator[] inserts an empty registration for a document not yet in the map.
    Registration& registration = m_documents[document];
    if (registration.highlighter.isNull()) {
        // The highlighter is a child of the document. The destroyed connection drops the map entry
        // when the document goes. The QPointer reads null once the highlighter has been deleted.
        registration.highlighter = new KeywordHighlighter(*this, document);
        QObject::connect(document, &QObject::destroyed, [this, document] { m_documents.remove(document); });
    }
    registration.views.append(view);
    registration.highlighter->addView(view);
}

void SyntaxColorizer::unregisterTextView(QPlainTextEdit* view)
{
    if (view == nullptr) {
        return;
    }
    for (auto it = m_documents.begin(); it != m_documents.end(); ++it) {
        Registration& registration = it.value();
        const bool known = std::any_of(registration.views.cbegin(), registration.views.cend(),
                                       [view](const auto& shown) { return shown.data() == view; });
        if (!known) {
            continue;
        }
        registration.views.removeIf(
            [view](const QPointer<QPlainTextEdit>& shown) { return shown.isNull() || shown.data() == view; });
        if (registration.highlighter != nullptr) {
            registration.highlighter->removeView(view);
        }
        // When the last view leaves, the highlighter is deleted and the entry erased. The return
        // right after means the erased iterator is never advanced.
        if (registration.views.isEmpty()) {
            delete registration.highlighter.data();
            m_documents.erase(it);
        }
        return;
    }
}

bool SyntaxColorizer::isRegistered(const QPlainTextEdit* view) const
{
    // view must not be null: its document is read before any check.
    const auto it = m_documents.constFind(view->document());
    return it != m_documents.cend() && std::any_of(it->views.cbegin(), it->views.cend(),
                                                   [view](const auto& known) { return known.data() == view; });
}

void SyntaxColorizer::colorizeTextView(QPlainTextEdit* view)
{
    if (view == nullptr) {
        return;
    }
    registerTextView(view);
    // value() yields an empty registration, and so a null highlighter, for a document not in the
    // map. Rehighlighting only marks lines stale, so the text is coloured as it is painted.
    if (KeywordHighlighter* highlighter = m_documents.value(view->document()).highlighter) {
        highlighter->rehighlight();
    }
}

} // namespace kw::app
