/*
 * Edits one gateway record of the sharing dictionary: setInterfaces fills the interface menu,
 * showGateway loads a record's values into the fields, and writeGateway copies the fields back
 * into a record. Cancel ends the sheet with 0, while confirm keeps it open as long as the address
 * is refused and otherwise ends it with kSheetOk.
 */
#include "GatewaySheet.h"

#include "SharingRecords.h"
#include "adapters/FieldInput.h"
#include "ui_GatewaySheet.h"
#include "widgets/MessageBox.h"

namespace kw::app {

using namespace kw::keys;
using sharing::integerOf;
using sharing::textOf;

GatewaySheet::GatewaySheet(QWidget* parent)
    : QDialog(parent)
    , m_ui(std::make_unique<Ui::GatewaySheet>())
{
    m_ui->setupUi(this);
    setWindowModality(Qt::WindowModal);
    connect(m_ui->okButton, &QPushButton::clicked, this, &GatewaySheet::confirm);
    connect(m_ui->cancelButton, &QPushButton::clicked, this, [this] { done(0); });
}

GatewaySheet::~GatewaySheet() = default;

void GatewaySheet::setInterfaces(const Value::Array& interfaces)
{
    QComboBox* menu = m_ui->gatewayInterfaceMenu;
    menu->clear();
    for (const Value& interface : interfaces) {
        const QString name = QString::fromStdString(stringValueOf(interface.get(kInterfaceName)));
        if (!sharing::isDialUp(name)) {
            // Items show the interface label but carry the interface name as data, which
            // showGateway looks up and writeGateway stores.
            menu->addItem(QString::fromStdString(stringValueOf(interface.get(kInterfaceLabel))), name);
        }
    }
}

void GatewaySheet::showGateway(const Value::Dictionary& gateway)
{
    QComboBox* menu = m_ui->gatewayInterfaceMenu;
    const int index = menu->findData(textOf(gateway, kNatInterface));
    // An unknown interface falls back to the first item; with an empty menu the index is -1 and
    // nothing is selected.
    menu->setCurrentIndex(index >= 0 ? index : (menu->count() > 0 ? 0 : -1));
    m_ui->gatewayIPField->setText(textOf(gateway, kNatGatewayIp));
    m_ui->gatewayIsExternal->setChecked(integerOf(gateway, kNatGatewayExternal) != 0);
    m_ui->gatewayAllowLocal->setChecked(integerOf(gateway, kNatAllowLocal) != 0);
}

void GatewaySheet::writeGateway(Value::Dictionary& gateway, bool added) const
{
    const QString name = m_ui->gatewayInterfaceMenu->currentData().toString();
    // With no item selected the data is empty, and the name falls back to en0.
    gateway[kNatInterface] = Value(name.isEmpty() ? std::string("en0") : name.toStdString());
    if (added) {
        // Only a new gateway gets the empty list, so editing an existing one keeps its port maps.
        gateway[kPortmapList] = Value(Value::Array {});
    }
    gateway[kNatGatewayIp] = Value(m_ui->gatewayIPField->text().trimmed().toStdString());
    // Check boxes are stored as 1 or 0, matching the != 0 reading in showGateway.
    gateway[kNatGatewayExternal] = Value::integer(m_ui->gatewayIsExternal->isChecked() ? 1 : 0);
    gateway[kNatAllowLocal] = Value::integer(m_ui->gatewayAllowLocal->isChecked() ? 1 : 0);
}

void GatewaySheet::confirm()
{
    // An address the packet filter and natd would refuse is refused here, in the sheet.
    if (const auto problem = addressProblem(m_ui->gatewayIPField->text().trimmed(), true)) {
        MessageBox::warningSheet(this, tr("Invalid Gateway Address"), *problem, tr("OK"));
        return;
    }
    done(kSheetOk);
}

} // namespace kw::app
