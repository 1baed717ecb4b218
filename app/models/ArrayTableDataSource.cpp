/*
 * Implements the table model over a list of property-list records. Each column shows the record
 * value under its identifier, unless the delegate supplies a computed value. Edits are written
 * back with their previous numeric kind kept. List operations change the rows under the recursive
 * lock, and the views see those changes only after reloadData. Drags carry the records and their
 * row numbers as XML property lists. A drop moves one row only when the drag came from this same
 * table.
 */
#include "ArrayTableDataSource.h"

#include "base/NotificationCenter.h"
#include "models/KeyValueSorting.h"
#include "models/RowStyle.h"

#include <QAbstractItemView>
#include <QFontDatabase>
#include <QIcon>
#include <QItemSelectionModel>
#include <QMimeData>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace kw::app {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

QByteArray toXml(const Value& value)
{
    return QByteArray::fromStdString(valueToXml(value));
}

// An empty result, when the bytes do not parse, makes acceptDrop refuse the drop.
std::optional<Value> fromXml(const QByteArray& bytes)
{
    return valueFromXml(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

} // namespace

QVariant variantFromValue(const Value* value)
{
    // A missing key gives an invalid variant, so the cell shows nothing.
    if (value == nullptr) {
        return {};
    }
    switch (value->type()) {
    case Value::Type::String:
        return QString::fromStdString(*value->string());
    case Value::Type::Integer:
        return QVariant::fromValue<qlonglong>(*value->integer());
    case Value::Type::Real:
        return *value->real();
    case Value::Type::Boolean:
        return *value->boolean();
    default:
        // Dictionaries, arrays and any other kind are shown through their stringValue text.
        return QString::fromStdString(value->stringValue());
    }
}

Value valueFromVariant(const QVariant& variant, const Value* previous)
{
    // An edit keeps the kind of value the record held: numbers stay numbers.
    if (previous != nullptr && previous->type() == Value::Type::Integer) {
        bool ok = false;
        const qlonglong n = variant.toLongLong(&ok);
        if (ok) {
            return Value::integer(n);
        }
    }
    // Check-box values are stored as the integers 0 and 1, not as booleans.
    if (variant.typeId() == QMetaType::Bool) {
        return Value::integer(variant.toBool() ? 1 : 0);
    }
    return Value(variant.toString().toStdString());
}

ArrayTableDataSource::ArrayTableDataSource(QObject* parent)
    : QAbstractTableModel(parent)
    , m_dragFlavor(QString::fromLatin1(kInvalidFlavor))
    , m_privateFlavor(QStringLiteral("TableDataSource%1l").arg(reinterpret_cast<quintptr>(this)))
    , m_font(QFontDatabase::systemFont(QFontDatabase::GeneralFont))
{
    m_font.setPointSize(12);
}

void ArrayTableDataSource::setColumns(const QStringList& identifiers, const QStringList& titles)
{
    // A reset is needed because the column count the views hold changes.
    beginResetModel();
    m_columns = identifiers;
    m_titles = titles;
    endResetModel();
}

void ArrayTableDataSource::setTableView(QAbstractItemView* view)
{
    // The old view is detached only if it still shows this model; a view that was given another
    // model in the meantime keeps that model.
    if (m_tableView && m_tableView->model() == this) {
        m_tableView->setModel(nullptr);
    }
    m_tableView = view;
    if (view != nullptr) {
        view->setModel(this);
        view->setTabKeyNavigation(false);
    }
}

void ArrayTableDataSource::setObjectArray(Value::Array rows)
{
    // The lock is taken before the reset begins, so no other thread changes the list between the
    // reset's start and its end.
    Lock lock(m_arrayLock);
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

void ArrayTableDataSource::reloadData()
{
    // An empty reset makes the views query every row and cell again; the list operations
    // themselves send no model signals.
    beginResetModel();
    endResetModel();
}

int ArrayTableDataSource::count() const
{
    Lock lock(m_arrayLock);
    return static_cast<int>(m_rows.size());
}

void ArrayTableDataSource::checkRow(int row) const
{
    // Throws std::invalid_argument: with 3 rows, row 3 or row -1 throws. Callers hold the lock.
    if (row < 0 || row >= static_cast<int>(m_rows.size())) {
        throw std::invalid_argument("row >= 0 && row < count");
    }
}

Value ArrayTableDataSource::objectAtRow(int row) const
{
    Lock lock(m_arrayLock);
    checkRow(row);
    // The record is returned as a copy; to change the table, use updateRow or replaceRow.
    return m_rows[static_cast<std::size_t>(row)];
}

std::optional<Value> ArrayTableDataSource::objectAtSelectedRow() const
{
    if (!m_tableView || m_tableView->selectionModel() == nullptr) {
        return std::nullopt;
    }
    const QModelIndexList selected = m_tableView->selectionModel()->selectedRows();
    // Only the first selected row counts. A selection beyond the list's end gives none.
    if (selected.isEmpty() || selected.first().row() >= static_cast<int>(m_rows.size())) {
        return std::nullopt;
    }
    return m_rows[static_cast<std::size_t>(selected.first().row())];
}

std::optional<Value> ArrayTableDataSource::objectWithValue(const Value& value, const std::string& key) const
{
    Lock lock(m_arrayLock);
    if (const Value* found = KeyValueSorting::objectWithValue(m_rows, value, key)) {
        return *found;
    }
    return std::nullopt;
}

void ArrayTableDataSource::addObject(Value record)
{
    Lock lock(m_arrayLock);
    m_rows.push_back(std::move(record));
}

void ArrayTableDataSource::insertObject(Value record, int index)
{
    Lock lock(m_arrayLock);
    if (index > 0 && index < static_cast<int>(m_rows.size())) {
        m_rows.insert(m_rows.begin() + index, std::move(record));
    } else {
        m_rows.push_back(std::move(record));
    }
}

void ArrayTableDataSource::removeObject(const Value& record)
{
    Lock lock(m_arrayLock);
    // Every record equal to the given one is removed, unlike removeRows, which removes only the
    // rows named.
    m_rows.erase(std::remove(m_rows.begin(), m_rows.end(), record), m_rows.end());
}

void ArrayTableDataSource::replaceObject(const Value& old, Value replacement)
{
    Lock lock(m_arrayLock);
    KeyValueSorting::replaceObject(m_rows, old, std::move(replacement));
}

void ArrayTableDataSource::removeObjectWithValue(const Value& value, const std::string& key)
{
    Lock lock(m_arrayLock);
    KeyValueSorting::removeObjectWithValue(m_rows, value, key);
}

void ArrayTableDataSource::updateObject(Value record, const Value& value, const std::string& key)
{
    Lock lock(m_arrayLock);
    KeyValueSorting::updateObject(m_rows, std::move(record), value, key);
}

bool ArrayTableDataSource::updateExistingObject(Value record, const Value& value, const std::string& key)
{
    Lock lock(m_arrayLock);
    return KeyValueSorting::updateExistingObject(m_rows, std::move(record), value, key);
}

void ArrayTableDataSource::sortObjectsByKey(const std::string& key)
{
    Lock lock(m_arrayLock);
    KeyValueSorting::sortArrayWithKey(m_rows, key);
}

int ArrayTableDataSource::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : count();
}

int ArrayTableDataSource::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_columns.size());
}

QColor ArrayTableDataSource::rowBackground(int row) const
{
    // Row 0 gets the even colour.
    return row % 2 == 0 ? m_evenRows : m_oddRows;
}

void ArrayTableDataSource::setRowColours(QColor even, QColor odd)
{
    m_evenRows = even;
    m_oddRows = odd;
}

void ArrayTableDataSource::updateRow(int row, const std::function<void(Value&)>& change)
{
    Lock lock(m_arrayLock);
    checkRow(row);
    // change runs under the lock; because the lock is recursive, it may itself call this table's
    // list operations.
    change(m_rows[static_cast<std::size_t>(row)]);
}

void ArrayTableDataSource::removeRows(std::vector<int> rows)
{
    Lock lock(m_arrayLock);
    // Erasing from the highest row down keeps the lower indices valid. For example, {1, 3, 1}
    // becomes {3, 1}: row 3 is erased, then row 1. A row past the end is the largest, so it throws
    // before anything is removed.
    std::sort(rows.begin(), rows.end(), std::greater<>());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (const int row : rows) {
        checkRow(row);
        m_rows.erase(m_rows.begin() + row);
    }
}

void ArrayTableDataSource::replaceRow(int row, Value record)
{
    Lock lock(m_arrayLock);
    checkRow(row);
    m_rows[static_cast<std::size_t>(row)] = std::move(record);
}

QVariant ArrayTableDataSource::data(const QModelIndex& index, int role) const
{
    if (!index.isValid()) {
        return {};
    }
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
    case Qt::DecorationRole: {
        Lock lock(m_arrayLock);
        checkRow(index.row());
        const QString column = m_columns.value(index.column());
        auto* self = const_cast<ArrayTableDataSource*>(this);
        QVariant value;
        // A delegate that claims a column replaces the record's value for every row of it.
        if (m_delegate != nullptr && m_delegate->useCustomValueForColumnName(*self, column)) {
            value = m_delegate->customValueForColumnName(*self, column, index.row());
        } else {
            value = variantFromValue(m_rows[static_cast<std::size_t>(index.row())].get(column.toStdString()));
        }
        // An image is drawn as the cell's decoration, text as its display.
        const bool image = value.typeId() == QMetaType::QIcon;
        // A QIcon is returned only for the decoration role, and any other value only for display
        // and edit. So an image cell has no text, and a text cell has no decoration.
        return (role == Qt::DecorationRole) == image ? value : QVariant();
    }
    case Qt::AccessibleTextRole: {
        auto* self = const_cast<ArrayTableDataSource*>(this);
        const QString column = m_columns.value(index.column());
        if (m_delegate != nullptr) {
            const QString words = m_delegate->accessibleTextForColumnName(*self, column, index.row());
            if (!words.isEmpty()) {
                return words;
            }
        }
        // Without words from the delegate, screen readers get the display text, which is empty for
        // an image cell.
        return data(index, Qt::DisplayRole);
    }
    default:
        // Every other role, such as font or background, comes from the shared row style with this
        // row's colour.
        return rowStyleData(role, rowBackground(index.row()), m_font);
    }
}

bool ArrayTableDataSource::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || role != Qt::EditRole) {
        return false;
    }
    Value edited;
    {
        Lock lock(m_arrayLock);
        checkRow(index.row());
        Value& record = m_rows[static_cast<std::size_t>(index.row())];
        const std::string key = m_columns.value(index.column()).toStdString();
        // The previous value under the key decides how the edit is converted; see
        // valueFromVariant.
        record.set(key, valueFromVariant(value, record.get(key)));
        // The delegate gets a copy taken under the lock. The signals and the delegate call come
        // after the lock is released.
        edited = record;
    }
    emit dataChanged(index, index);
    if (m_delegate != nullptr) {
        m_delegate->objectEdited(*this, edited);
    }
    emit valueChanged();
    return true;
}

QVariant ArrayTableDataSource::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && section >= 0 && section < m_columns.size()) {
        if (role == Qt::DisplayRole) {
            // A column without a title, when titles are fewer than identifiers, shows its
            // identifier.
            return m_titles.value(section, m_columns[section]);
        }
        if (role == Qt::UserRole) {
            // UserRole lets a view map a header back to its record key.
            return m_columns[section];
        }
        return {};
    }
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags ArrayTableDataSource::flags(const QModelIndex& index) const
{
    if (!index.isValid()) {
        // The invalid index stands for the empty area of the view, so drops below the last row are
        // allowed when drops are on.
        return m_acceptDrops ? Qt::ItemIsDropEnabled : Qt::NoItemFlags;
    }
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (!m_dragFlavor.isEmpty()) {
        f |= Qt::ItemIsDragEnabled;
    }
    // Editability goes by column identifier, not by column position.
    if (m_editable.contains(m_columns.value(index.column()))) {
        f |= Qt::ItemIsEditable;
    }
    return f;
}

QStringList ArrayTableDataSource::mimeTypes() const
{
    // The private type is always listed, so this table's own drags can be dropped back onto it.
    return QStringList(m_acceptFlavors) << m_privateFlavor;
}

QMimeData* ArrayTableDataSource::dragData(const std::vector<int>& rows) const
{
    // Returning nullptr means Qt starts no drag.
    if (m_dragFlavor.isEmpty()) {
        return nullptr;
    }
    Value::Array records;
    Value::Array numbers;
    {
        Lock lock(m_arrayLock);
        for (int row : rows) {
            checkRow(row);
            records.push_back(m_rows[static_cast<std::size_t>(row)]);
            numbers.push_back(Value::integer(row));
        }
    }
    // The caller takes ownership of the new QMimeData; for mimeData() that caller is Qt's drag
    // code.
    auto* data = new QMimeData;
    data->setData(m_dragFlavor, toXml(Value(std::move(records))));
    data->setData(m_privateFlavor, toXml(Value(std::move(numbers))));
    return data;
}

QMimeData* ArrayTableDataSource::mimeData(const QModelIndexList& indexes) const
{
    std::vector<int> rows;
    // A selection yields one index per cell, so a row selected across 3 columns arrives 3 times.
    // It is kept once, in the order first seen.
    std::set<int> seen;
    for (const QModelIndex& index : indexes) {
        if (seen.insert(index.row()).second) {
            rows.push_back(index.row());
        }
    }
    return dragData(rows);
}

Qt::DropActions ArrayTableDataSource::supportedDragActions() const
{
    return Qt::MoveAction | Qt::CopyAction;
}

Qt::DropActions ArrayTableDataSource::supportedDropActions() const
{
    return Qt::MoveAction | Qt::CopyAction | Qt::LinkAction;
}

bool ArrayTableDataSource::canDropMimeData(const QMimeData*, Qt::DropAction, int, int, const QModelIndex&) const
{
    // The format is not checked here; acceptDrop refuses data that lacks the private type.
    return m_acceptDrops;
}

bool ArrayTableDataSource::dropMimeData(const QMimeData* data, Qt::DropAction, int row, int, const QModelIndex& parent)
{
    // A drop onto a row is taken as a drop above it.
    const int target = parent.isValid() ? parent.row() : (row < 0 ? count() : row);
    return acceptDrop(data, target);
}

bool ArrayTableDataSource::acceptDrop(const QMimeData* data, int row)
{
    // Drops from other tables or applications are refused, even in an accepted type, because only
    // this table's private type carries row numbers.
    if (!m_acceptDrops || data == nullptr || !data->hasFormat(m_privateFlavor)) {
        return false;
    }
    const auto numbers = fromXml(data->data(m_privateFlavor));
    if (!numbers || numbers->array() == nullptr || numbers->array()->empty()) {
        return false;
    }
    // Only the last of several dragged rows moves; the index is not adjusted for the row taken
    // out, so dragging row 1 above row 3 leaves the record at index 3.
    const std::int64_t from = numbers->array()->back().integerValue();
    {
        Lock lock(m_arrayLock);
        // The row number was written when the drag began; a list that has shrunk since then
        // refuses it.
        if (from < 0 || from >= static_cast<std::int64_t>(m_rows.size())) {
            return false;
        }
        beginResetModel();
        Value record = std::move(m_rows[static_cast<std::size_t>(from)]);
        m_rows.erase(m_rows.begin() + from);
        // Once the source is removed, a target equal to the new size appends.
        if (row >= 0 && row < static_cast<int>(m_rows.size())) {
            m_rows.insert(m_rows.begin() + row, std::move(record));
        } else {
            m_rows.push_back(std::move(record));
        }
        endResetModel();
    }
    // The notification is posted after the lock is released, named kValueChanged with this class's
    // name as its object. The signal follows it.
    NotificationCenter::defaultCenter().post({ kValueChanged, Value("ArrayTableDataSource"), Value() });
    emit valueChanged();
    return true;
}

} // namespace kw::app
