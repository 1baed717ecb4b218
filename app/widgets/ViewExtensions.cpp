/*
 * Qt view helpers: a scroll area with an extra view beside its horizontal scroller, and splitters
 * whose divider follows a view or whose state carries the orientation. It also has per-column
 * header tool tips whose text an owner supplies on demand, window frames and bar states kept in
 * QSettings, and key handling for tool windows and text fields. The only shared state is the
 * settings and the frame-name property that restoreWindowFrame sets and saveFramesOfOpenWindows
 * reads.
 */
#include "ViewExtensions.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMainWindow>
#include <QScrollBar>
#include <QSettings>
#include <QToolTip>

namespace kw::app {

void InsetViewScroller::setInsetView(QWidget* view)
{
    if (m_insetView == view) {
        return;
    }
    // The old view is released from the scroller's row but stays where it was.
    if (m_insetView) {
        // The old view is reparented only while it still sits in the left scroller-widget row. A
        // QPointer emptied by deletion skips this step.
        const auto widgets = scrollBarWidgets(Qt::AlignLeft);
        if (widgets.contains(m_insetView.data())) {
            m_insetView->setParent(nullptr);
        }
    }
    m_insetView = view;
    if (view != nullptr) {
        addScrollBarWidget(view, Qt::AlignLeft);
    }
}

void SubPaneSplitView::setSplitterView(QWidget* view)
{
    m_splitterView = view;
    if (view != nullptr) {
        // The handle width is taken once, from the view's height now; dividerThickness reads the
        // current height instead.
        setHandleWidth(view->height());
    }
}

double SubPaneSplitView::dividerThickness() const
{
    return m_splitterView ? static_cast<double>(m_splitterView->height()) : static_cast<double>(handleWidth());
}

QByteArray KWSplitView::saveState() const
{
    QByteArray state = QSplitter::saveState();
    // QSplitter::saveState is not virtual, so this byte is added only when the call goes through a
    // KWSplitView.
    state.append(static_cast<char>(orientation() == Qt::Vertical ? 1 : 0));
    return state;
}

bool KWSplitView::restoreState(const QByteArray& state)
{
    if (state.isEmpty()) {
        return false;
    }
    const char vertical = state.back();
    // A saved state of n bytes passes its first n-1 on; the orientation changes only if those are
    // accepted.
    if (!QSplitter::restoreState(state.left(state.size() - 1))) {
        return false;
    }
    setOrientation(vertical != 0 ? Qt::Vertical : Qt::Horizontal);
    return true;
}

double splitFraction(const QSplitter& splitter)
{
    if (splitter.count() < 2) {
        return 0.0;
    }
    const QList<int> sizes = splitter.sizes();
    const double h0 = sizes.value(0);
    const double h1 = sizes.value(1);
    // Example: sizes 300 and 100 give 0.25. Two empty panes give 0.0 instead of dividing by zero,
    // and any third pane is ignored.
    return h0 + h1 > 0 ? h1 / (h0 + h1) : 0.0;
}

void setSplitFraction(QSplitter& splitter, double fraction)
{
    if (splitter.count() < 2) {
        return;
    }
    QList<int> sizes = splitter.sizes();
    const int total = sizes[0] + sizes[1];
    // Rounds to the nearest pixel: a total of 400 and a fraction of 0.25 give 100 and 300. Other
    // panes keep their sizes.
    const int second = static_cast<int>(fraction * total + 0.5);
    sizes[1] = second;
    sizes[0] = total - second;
    splitter.setSizes(sizes);
}

HeaderToolTips::HeaderToolTips(QHeaderView* header)
    : QObject(header)
    , m_header(header)
{
    header->viewport()->installEventFilter(this);
    header->installEventFilter(this);
}

HeaderToolTips& HeaderToolTips::of(QHeaderView* header)
{
    // The constructor makes the helper the header's direct child, so this lookup finds the one
    // made earlier and each header keeps a single instance.
    if (auto* existing = header->findChild<HeaderToolTips*>(QString(), Qt::FindDirectChildrenOnly)) {
        return *existing;
    }
    return *new HeaderToolTips(header);
}

int HeaderToolTips::sectionOf(const QString& identifier) const
{
    const QAbstractItemModel* model = m_header->model();
    if (model == nullptr) {
        return -1;
    }
    for (int section = 0; section < model->columnCount(); ++section) {
        if (model->headerData(section, m_header->orientation(), Qt::UserRole).toString() == identifier) {
            return section;
        }
    }
    return -1;
}

void HeaderToolTips::setToolTipsFromDictionary(const QHash<QString, QString>& toolTips, Owner owner)
{
    m_tips.clear();
    for (auto it = toolTips.begin(); it != toolTips.end(); ++it) {
        // Each key that a column carries becomes a tip sharing the one owner; keys that no column
        // carries are dropped.
        addToolTipForColumnIdentifier(it.key(), owner);
    }
}

int HeaderToolTips::addToolTipForColumnIdentifier(const QString& identifier, Owner owner)
{
    if (sectionOf(identifier) < 0) {
        return -1;
    }
    // Tags start at 1 and only grow, so no tag is handed out twice. Adding the same identifier
    // again adds a second tip.
    const int tag = m_nextTag++;
    m_tips.insert(tag, { identifier, std::move(owner) });
    return tag;
}

QString HeaderToolTips::toolTipAt(int x) const
{
    const int section = m_header->logicalIndexAt(x);
    if (section < 0 || m_header->model() == nullptr) {
        return {};
    }
    const QString identifier = m_header->model()->headerData(section, m_header->orientation(), Qt::UserRole).toString();
    // The owner is asked each time, so the text is current. With several tips for one identifier,
    // whichever the hash yields first wins.
    for (const Tip& tip : m_tips) {
        if (tip.identifier == identifier && tip.owner) {
            return tip.owner(identifier);
        }
    }
    return {};
}

bool HeaderToolTips::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QString text = toolTipAt(help->pos().x());
        if (text.isEmpty()) {
            QToolTip::hideText();
        } else {
            QToolTip::showText(help->globalPos(), text, m_header);
        }
        // Every tool-tip event is taken here, so the header never shows its own tip. An empty text
        // hides a tip left over from another section.
        return true;
    }
    return QObject::eventFilter(watched, event);
}

namespace {

constexpr const char* kFrameNameProperty = "kwFrameAutosaveName";

} // namespace

bool restoreWindowFrame(QWidget& window, const QString& name)
{
    window.setProperty(kFrameNameProperty, name);
    return window.restoreGeometry(QSettings().value(name + QStringLiteral("/frame")).toByteArray());
}

void saveFramesOfOpenWindows()
{
    for (QWidget* window : QApplication::topLevelWidgets()) {
        const QString name = window->property(kFrameNameProperty).toString();
        if (!name.isEmpty() && window->isVisible()) {
            saveWindowFrame(*window, name);
        }
    }
}

void saveWindowFrame(const QWidget& window, const QString& name)
{
    QSettings().setValue(name + QStringLiteral("/frame"), window.saveGeometry());
}

void restoreToolbarState(QMainWindow& window, const QString& toolbarIdentifier)
{
    window.restoreState(QSettings().value(toolbarIdentifier + QStringLiteral("/state")).toByteArray());
}

void saveToolbarState(const QMainWindow& window, const QString& toolbarIdentifier)
{
    QSettings().setValue(toolbarIdentifier + QStringLiteral("/state"), window.saveState());
}

namespace {

class ShortcutPassThrough : public QObject {
public:
    ShortcutPassThrough(QObject* parent, QList<QKeySequence> keys)
        : QObject(parent)
        , m_keys(std::move(keys))
    {}

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::ShortcutOverride) {
            return false;
        }
        const auto* key = static_cast<QKeyEvent*>(event);
        // Only an exact match with one of the keys passes through; anything else stays with the
        // field.
        const QKeySequence pressed(key->keyCombination());
        for (const QKeySequence& keys : m_keys) {
            if (keys.matches(pressed) == QKeySequence::ExactMatch) {
                // Not taken by the field: the shortcut system gets the key.
                event->ignore();
                // Returning true keeps the field from seeing the override, so it cannot claim the
                // key back.
                return true;
            }
        }
        return false;
    }

private:
    QList<QKeySequence> m_keys;
};

} // namespace

void installCloseKeys(QWidget& window)
{
    auto* close = new QAction(QObject::tr("Close Window"), &window);
    close->setObjectName(QStringLiteral("closeWindowKeys"));
    close->setShortcuts({ QKeySequence(Qt::Key_Escape), QKeySequence::Close });
    // WindowShortcut lets the keys work from any widget in the window, unless something in it
    // takes the key first.
    close->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(close, &QAction::triggered, &window, &QWidget::close);
    window.addAction(close);
}

void passShortcutsThrough(QWidget& field, const QList<QKeySequence>& keys)
{
    // The filter is the field's child, so it lives and dies with the field.
    field.installEventFilter(new ShortcutPassThrough(&field, keys));
}

} // namespace kw::app
