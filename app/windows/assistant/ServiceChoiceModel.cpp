/*
 * Builds the assistant's service table from the "ServiceList" resource and adds a check-box column
 * on top of ArrayTableDataSource. loadDefaultServices turns each record marked as offered by
 * default into a row, copying out the name, port and protocol and keeping the whole record under
 * kService. The check state lives in each row's kValue integer: data reads it as checked when
 * above zero, and setData writes 1 or 0. clearChoices removes that key from every row, and
 * description reads the kept record for the assistant's text.
 */
#include "ServiceChoiceModel.h"

#include "adapters/Document.h"
#include "adapters/Resources.h"

namespace kw::app {

namespace {

// Keys of a service record of the "ServiceList" resource.
constexpr char kServiceName[] = "ServiceName";
constexpr char kServicePort[] = "ServicePort";
constexpr char kServiceProto[] = "ServiceProto";
constexpr char kServiceInfo[] = "ServiceInfo";
constexpr char kServiceActionDefault[] = "ServiceActionDefault";

// The text stored under key in a record, made into a QString from whatever stringValueOf gives for
// the entry that get returns.
QString textOf(const Value& record, const char* key)
{
    return QString::fromStdString(stringValueOf(record.get(key)));
}

} // namespace

ServiceChoiceModel::ServiceChoiceModel(QObject* parent)
    : ArrayTableDataSource(parent)
{
    // The column identifiers are the row keys, so comparing columnIdentifier of a column with
    // kValue finds the check-box column; the second list gives the header titles in the same
    // order.
    setColumns({ QString::fromLatin1(kValue), QString::fromLatin1(kName), QString::fromLatin1(kProtocol),
                 QString::fromLatin1(kPort) },
               { tr("Allow"), tr("Service"), tr("Protocol"), tr("Port") });
}

void ServiceChoiceModel::loadDefaultServices()
{
    Value::Array offered;
    const Value& serviceList = Resources::propertyList(QStringLiteral("ServiceList"));
    // A resource without a "ServiceList" array leaves offered empty, so the table ends with no
    // rows rather than keeping its old ones.
    if (const Value* list = serviceList.get("ServiceList"); list != nullptr && list->array() != nullptr) {
        for (const Value& service : *list->array()) {
            // Only records whose ServiceActionDefault reads as the integer 1 are offered; any
            // other value skips the record.
            if (integerValueOf(service.get(kServiceActionDefault)) != 1) {
                continue;
            }
            Value row;
            // Each offered row starts unchecked, with value 0.
            row.set(kValue, Value::integer(0));
            row.set(kName, Value(stringValueOf(service.get(kServiceName))));
            row.set(kPort, Value(stringValueOf(service.get(kServicePort))));
            row.set(kProtocol, Value(stringValueOf(service.get(kServiceProto))));
            // The full record is kept so that description can reach ServiceInfo, which has no
            // column of its own.
            row.set(kService, service);
            offered.push_back(std::move(row));
        }
    }
    setObjectArray(std::move(offered));
}

void ServiceChoiceModel::clearChoices()
{
    // Works on a copy of the rows and hands it back through setObjectArray, so the whole table is
    // replaced; rows that are not dictionaries are kept as they are.
    Value::Array cleared = rows();
    for (Value& row : cleared) {
        if (Value::Dictionary* record = row.dictionary()) {
            record->erase(kValue);
        }
    }
    setObjectArray(std::move(cleared));
}

QString ServiceChoiceModel::description(int row) const
{
    // Copies the row's record. With ServiceInfo "Secure Shell", protocol "tcp" and port "22" the
    // result is "Secure Shell (tcp port 22)"; a row without kService gives " (tcp port 22)".
    const Value record = objectAtRow(row);
    const Value* service = record.get(kService);
    return QStringLiteral("%1 (%2 port %3)")
        .arg(service != nullptr ? textOf(*service, kServiceInfo) : QString(), textOf(record, kProtocol),
             textOf(record, kPort));
}

QVariant ServiceChoiceModel::data(const QModelIndex& index, int role) const
{
    // Only the check-box column is handled here, showing a check state and no text; every other
    // column and role goes to the base class.
    if (index.isValid() && columnIdentifier(index.column()) == QLatin1String(kValue)) {
        if (role == Qt::CheckStateRole) {
            // rows() is indexed directly by the index's row, so the index must belong to this
            // model's current rows.
            return integerValueOf(rows()[static_cast<std::size_t>(index.row())].get(kValue)) > 0 ? Qt::Checked
                                                                                                 : Qt::Unchecked;
        }
        if (role == Qt::DisplayRole || role == Qt::EditRole) {
            return {};
        }
    }
    return ArrayTableDataSource::data(index, role);
}

bool ServiceChoiceModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (index.isValid() && role == Qt::CheckStateRole && columnIdentifier(index.column()) == QLatin1String(kValue)) {
        const bool checked = value.toInt() == Qt::Checked;
        // Writes 1 or 0 through updateRow, then announces only the check-state role of this one
        // cell.
        updateRow(index.row(), [checked](Value& row) { row.set(kValue, Value::integer(checked ? 1 : 0)); });
        emit dataChanged(index, index, { Qt::CheckStateRole });
        return true;
    }
    return ArrayTableDataSource::setData(index, value, role);
}

Qt::ItemFlags ServiceChoiceModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags f = ArrayTableDataSource::flags(index);
    if (index.isValid() && columnIdentifier(index.column()) == QLatin1String(kValue)) {
        // Adds the user-checkable flag to whatever the base class allows for the Allow column, so
        // views draw the box and let the user toggle it.
        f |= Qt::ItemIsUserCheckable;
    }
    return f;
}

} // namespace kw::app
