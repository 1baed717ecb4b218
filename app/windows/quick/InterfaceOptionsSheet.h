#pragma once

#include "adapters/Document.h"

#include <QDialog>

#include <memory>

class QButtonGroup;

namespace Ui {
class InterfaceOptionsSheet;
}

namespace kw::app {

// The options sheet of one interface: this computer's address on it, the name server and the
// extra rules (DHCP, broadcast, multicast DNS, source routing, network time, ICMP, FTP data,
// DNS). Its controls change the interface's options at once; OK checks the addresses typed.
class InterfaceOptionsSheet : public QDialog {
    Q_OBJECT
public:
    explicit InterfaceOptionsSheet(QWidget* parent);
    ~InterfaceOptionsSheet() override;

    // The controls := the interface dictionary's options.
    void readSettings(const Value& interface);
    // The options into an interface dictionary: the eight extra-rule boxes, "ADV_DNS_TYPE",
    // "ADV_DNS_ADDRESS", "IP_HOST_ADDRESS_TYPE", "IP_HOST_ADDRESS", in this order.
    void flushSettings(Value& interface) const;
    // The same keys as a sheet writes after reading the interface, without making a sheet.
    static void flushStoredForm(const Value& interface, Value& stored);

    // "any" when this computer's address is any address, else the address typed.
    QString hostForMyComputer() const;
    // The address choice is open exactly when the interface's firewall is on; the typed address
    // only when it is chosen.
    void enableAddressChoice(bool firewallOn);
    void updateAddressField(bool firewallOn);
    void updateNameServerField();
    // Opens the sheet with the typed address and name server enabled by their choices.
    void showOptions();

signals:
    // The user chose another kind of address or name server.
    void addressTypeChanged();
    void nameServerTypeChanged();
    // The user changed an extra rule or typed in an address.
    void optionChanged();
    // The sheet was closed with OK.
    void optionsConfirmed();

private:
    std::unique_ptr<Ui::InterfaceOptionsSheet> m_options;
    QButtonGroup* m_ipAddressType;
    QButtonGroup* m_dnsTypeMatrix;
};

} // namespace kw::app
