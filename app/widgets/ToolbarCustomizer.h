#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class QAction;
class QMainWindow;
class QToolBar;
class QWidget;

namespace kw::app {

// Lets the user choose which of a window's allowed toolbar items show, and in which order they
// stand, from the toolbar's context menu; the choice is kept in the application's settings
// under the toolbar's identifier and comes back with the window. Besides the item identifiers
// an order may hold kSpace, kFlexibleSpace and kSeparator.
class ToolbarCustomizer : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kSpace = "NSToolbarSpaceItem";
    static constexpr const char* kFlexibleSpace = "NSToolbarFlexibleSpaceItem";
    static constexpr const char* kSeparator = "NSToolbarSeparatorItem";

    // items: every allowed item by identifier, in the order the menu offers them;
    // defaultOrder: what the toolbar shows until the user changes it.
    ToolbarCustomizer(QToolBar* toolbar, const QString& identifier, const QList<QPair<QString, QAction*>>& items,
                      const QStringList& defaultOrder);

    // What the toolbar shows now, in order.
    QStringList itemIdentifiers() const { return m_order; }
    // The allowed items shown now, in order, without the spaces and separators.
    QStringList shownItems() const;
    // Shows these items (unknown identifiers are skipped) and keeps the choice.
    void setItemIdentifiers(const QStringList& order);
    void restoreDefaultItems();
    // Shows or hides one allowed item; a shown item goes back to its place in the default
    // order, or to the end.
    void setItemShown(const QString& identifier, bool shown);

    static QString settingsKey(const QString& identifier);

private:
    // The order without unknown names and without an item standing twice.
    QStringList known(const QStringList& order) const;
    void build();
    void showMenu(const QPoint& position);

    QPointer<QToolBar> m_toolbar;
    QString m_identifier;
    QList<QPair<QString, QAction*>> m_items;
    QHash<QString, QAction*> m_byIdentifier;
    QStringList m_defaultOrder;
    QStringList m_order;
};

// One row of a window's toolbar table: the item's identifier (also its action's object name),
// the texts it shows, its image and what it does. An item without an image shows a widget.
struct ToolbarItem {
    QString identifier;
    QString label;
    QString paletteLabel;
    QString toolTip;
    QString image;
    std::function<void()> action;
    QWidget* widget = nullptr;

    // An item whose texts are the "Toolbars" strings under the given keys.
    static ToolbarItem fromStrings(const char* identifier, const char* labelKey, const char* paletteLabelKey,
                                   const char* toolTipKey, const char* image, std::function<void()> action);
};

// A window's toolbar as built from its table.
struct WindowToolbar {
    QToolBar* toolbar = nullptr;
    // Every allowed item's action by identifier.
    QHash<QString, QAction*> items;
    ToolbarCustomizer* customizer = nullptr;
};

// Builds a window's toolbar from its table, the same way for every window: one action per
// item (run in the window, so that the window sees the action as the sender), a toolbar with
// large icons and labels under them, the user's choice of items kept under the identifier,
// and the toolbar added to the top of the window. All items are allowed; defaultOrder (item
// identifiers and spacing) is what shows until the user changes it.
WindowToolbar buildWindowToolbar(QMainWindow& window, const QString& identifier, const QString& title,
                                 const std::vector<ToolbarItem>& items, const QStringList& defaultOrder);

} // namespace kw::app
