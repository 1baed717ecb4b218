#pragma once

#include "models/ArrayTableDataSource.h"

namespace kw::app {

// The setup assistant's service table: one row per service of the "ServiceList" resource that
// is offered by default, with an "Allow" check box. A row keeps its service record, whose
// description the assistant shows for the selected row.
class ServiceChoiceModel : public ArrayTableDataSource {
    Q_OBJECT
public:
    // Keys of a row.
    static constexpr char kValue[] = "value";
    static constexpr char kName[] = "name";
    static constexpr char kPort[] = "port";
    static constexpr char kProtocol[] = "protocol";
    static constexpr char kService[] = "service";

    explicit ServiceChoiceModel(QObject* parent = nullptr);

    // The services offered by default, none of them checked.
    void loadDefaultServices();
    // Unchecks every row.
    void clearChoices();
    // What the assistant says of a row's service: its description, its protocol and port.
    QString description(int row) const;

    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
};

} // namespace kw::app
