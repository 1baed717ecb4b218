/*
 * Keeps a toolbar's items in a user-chosen order, stored in QSettings under "<identifier>/items",
 * and rebuilds the toolbar from it. buildWindowToolbar turns a table of items into actions owned
 * by the window and hands them to a ToolbarCustomizer. The customizer loads the saved or default
 * order, filters it with known() and calls build(). Every later change goes through
 * setItemIdentifiers or restoreDefaultItems, which store or drop the setting and then rebuild.
 */
#include "widgets/ToolbarCustomizer.h"

#include "adapters/Resources.h"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QSettings>
#include <QToolBar>
#include <QWidget>
#include <QWidgetAction>

namespace kw::app {

namespace {

bool isSpacing(const QString& identifier)
{
    return identifier == QLatin1String(ToolbarCustomizer::kSpace) ||
           identifier == QLatin1String(ToolbarCustomizer::kFlexibleSpace) ||
           identifier == QLatin1String(ToolbarCustomizer::kSeparator);
}

} // namespace

ToolbarCustomizer::ToolbarCustomizer(QToolBar* toolbar, const QString& identifier,
                                     const QList<QPair<QString, QAction*>>& items, const QStringList& defaultOrder)
    : QObject(toolbar)
    , m_toolbar(toolbar)
    , m_identifier(identifier)
    , m_items(items)
    , m_defaultOrder(defaultOrder)
{
    for (const auto& [name, action] : items) {
        m_byIdentifier.insert(name, action);
    }
    toolbar->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(toolbar, &QWidget::customContextMenuRequested, this, &ToolbarCustomizer::showMenu);
    // A key never saved gives an invalid QVariant, so the default order applies until the user
    // changes something.
    const QVariant saved = QSettings().value(settingsKey(identifier));
    m_order = known(saved.isValid() ? saved.toStringList() : defaultOrder);
    build();
}

QString ToolbarCustomizer::settingsKey(const QString& identifier)
{
    return identifier + QStringLiteral("/items");
}

QStringList ToolbarCustomizer::known(const QStringList& order) const
{
    QStringList kept;
    for (const QString& identifier : order) {
        // An item stands once; spaces as often as asked.
        if (isSpacing(identifier) || (m_byIdentifier.contains(identifier) && !kept.contains(identifier))) {
            kept << identifier;
        }
    }
    return kept;
}

QStringList ToolbarCustomizer::shownItems() const
{
    QStringList items;
    for (const QString& identifier : m_order) {
        if (m_byIdentifier.contains(identifier)) {
            items << identifier;
        }
    }
    return items;
}

void ToolbarCustomizer::setItemIdentifiers(const QStringList& order)
{
    m_order = known(order);
    QSettings().setValue(settingsKey(m_identifier), m_order);
    build();
}

void ToolbarCustomizer::restoreDefaultItems()
{
    // Dropping the key, rather than storing the default, means the constructor falls back to
    // whatever default order it is given next time.
    QSettings().remove(settingsKey(m_identifier));
    m_order = m_defaultOrder;
    build();
}

void ToolbarCustomizer::setItemShown(const QString& identifier, bool shown)
{
    QStringList order = m_order;
    if (!shown) {
        // Hiding removes every occurrence and rewrites the setting even when the item was not
        // shown.
        order.removeAll(identifier);
        setItemIdentifiers(order);
        return;
    }
    if (order.contains(identifier)) {
        return;
    }
    // In front of the first shown item that follows it in the default order.
    const qsizetype place = m_defaultOrder.indexOf(identifier);
    qsizetype at = order.size();
    if (place >= 0) {
        for (qsizetype i = place + 1; i < m_defaultOrder.size(); ++i) {
            // Spacing is skipped because several copies may stand in the order, and none of them
            // marks an item's place.
            if (!isSpacing(m_defaultOrder[i]) && order.contains(m_defaultOrder[i])) {
                at = order.indexOf(m_defaultOrder[i]);
                break;
            }
        }
    }
    order.insert(at, identifier);
    setItemIdentifiers(order);
}

void ToolbarCustomizer::build()
{
    // The toolbar is held by a QPointer, so once the toolbar is destroyed, rebuilding does
    // nothing.
    if (m_toolbar == nullptr) {
        return;
    }
    // Spacing widgets made here are the customizer's; the items' actions belong to the window.
    for (QAction* action : m_toolbar->actions()) {
        m_toolbar->removeAction(action);
        // Only actions tagged below are deleted. deleteLater keeps them alive until control
        // returns to the event loop, after they have left the toolbar.
        if (action->property("toolbarSpacing").toBool()) {
            action->deleteLater();
        }
    }
    for (const QString& identifier : m_order) {
        if (identifier == QLatin1String(kSeparator)) {
            m_toolbar->addSeparator()->setProperty("toolbarSpacing", true);
        } else if (isSpacing(identifier)) {
            // Created without a parent; addWidget wraps it in an action, which is tagged so that
            // the next rebuild deletes it.
            auto* space = new QWidget;
            space->setObjectName(identifier == QLatin1String(kSpace) ? QStringLiteral("space")
                                                                     : QStringLiteral("flexibleSpace"));
            if (identifier == QLatin1String(kSpace)) {
                space->setFixedWidth(16);
            } else {
                space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
            }
            m_toolbar->addWidget(space)->setProperty("toolbarSpacing", true);
        } else if (QAction* action = m_byIdentifier.value(identifier)) {
            m_toolbar->addAction(action);
        }
    }
}

void ToolbarCustomizer::showMenu(const QPoint& position)
{
    QMenu menu;
    for (const auto& [identifier, action] : m_items) {
        // The palette label set by buildWindowToolbar names the item here; an action without one
        // falls back to its text.
        QString title = action->property("paletteLabel").toString();
        if (title.isEmpty()) {
            title = action->text();
        }
        QAction* entry = menu.addAction(title);
        entry->setCheckable(true);
        entry->setChecked(m_order.contains(identifier));
        // Toggling shows or hides the item at once; the lambda holds its own copy of the
        // identifier.
        connect(entry, &QAction::toggled, this, [this, id = identifier](bool on) { setItemShown(id, on); });
    }
    menu.addSeparator();
    for (const auto& [title, spacing] :
         { std::pair { tr("Add Space"), kSpace }, std::pair { tr("Add Flexible Space"), kFlexibleSpace },
           std::pair { tr("Add Separator"), kSeparator } }) {
        // Each spacing entry appends one more spacing name at the end of the current order.
        menu.addAction(title, this,
                       [this, spacing] { setItemIdentifiers(m_order + QStringList { QString::fromLatin1(spacing) }); });
    }
    menu.addAction(tr("Remove Spaces"), this, [this] {
        QStringList order = m_order;
        order.removeIf(isSpacing);
        setItemIdentifiers(order);
    });
    menu.addSeparator();
    menu.addAction(tr("Restore Default Items"), this, &ToolbarCustomizer::restoreDefaultItems);
    menu.exec(m_toolbar->mapToGlobal(position));
}

ToolbarItem ToolbarItem::fromStrings(const char* identifier, const char* labelKey, const char* paletteLabelKey,
                                     const char* toolTipKey, const char* image, std::function<void()> action)
{
    const auto text = [](const char* key) {
        return Resources::localizedString(QStringLiteral("Toolbars"), QString::fromLatin1(key));
    };
    // A null image gives an empty image name. widget stays null, so buildWindowToolbar makes a
    // plain action for this item.
    return ToolbarItem { QString::fromLatin1(identifier),
                         text(labelKey),
                         text(paletteLabelKey),
                         text(toolTipKey),
                         image != nullptr ? QString::fromLatin1(image) : QString(),
                         std::move(action) };
}

WindowToolbar buildWindowToolbar(QMainWindow& window, const QString& identifier, const QString& title,
                                 const std::vector<ToolbarItem>& items, const QStringList& defaultOrder)
{
    WindowToolbar built;
    built.toolbar = new QToolBar(title, &window);
    built.toolbar->setObjectName(identifier);
    built.toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    built.toolbar->setIconSize(QSize(32, 32));
    QList<QPair<QString, QAction*>> allowed;
    for (const ToolbarItem& item : items) {
        QAction* action = nullptr;
        // A widget item gets a QWidgetAction that shows that widget, and its image is not used.
        if (item.widget != nullptr) {
            auto* widgetAction = new QWidgetAction(&window);
            widgetAction->setDefaultWidget(item.widget);
            widgetAction->setText(item.label);
            action = widgetAction;
        } else {
            // Actions are children of the window, carry no spacing tag, and so are only removed by
            // build(), never deleted.
            action = new QAction(Resources::image(item.image), item.label, &window);
        }
        action->setObjectName(item.identifier);
        action->setToolTip(item.toolTip);
        action->setProperty("paletteLabel", item.paletteLabel);
        if (item.action) {
            // The window is the connection's context, so the callback is not run after the window
            // is destroyed.
            QObject::connect(action, &QAction::triggered, &window, [run = item.action] { run(); });
        }
        built.items.insert(item.identifier, action);
        allowed.append({ item.identifier, action });
    }
    built.customizer = new ToolbarCustomizer(built.toolbar, identifier, allowed, defaultOrder);
    window.addToolBar(Qt::TopToolBarArea, built.toolbar);
    return built;
}

} // namespace kw::app
