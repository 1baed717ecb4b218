#pragma once

#include "adapters/Document.h"
#include "widgets/SheetResult.h"

#include <QDialog>

#include <memory>

namespace Ui {
class GatewaySheet;
}

namespace kw::app {

// The IP sharing page's gateway sheet: the interface a gateway sits on, its address, whether it
// is the external gateway (the one that takes port maps) and whether it lets the local network
// in. OK refuses an address that the packet filter and natd would not take; the sheet ends with
// kSheetOk when it was accepted.
class GatewaySheet : public QDialog {
    Q_OBJECT
public:
    static constexpr int kSheetOk = app::kSheetOk;

    explicit GatewaySheet(QWidget* parent);
    ~GatewaySheet() override;

    // The interfaces the sheet's menu offers: those of the setting, except the dial-up links.
    void setInterfaces(const Value::Array& interfaces);
    // Shows the values of a gateway that is about to be edited.
    void showGateway(const Value::Dictionary& gateway);
    // Writes the sheet's values into a gateway; a new one also gets an empty port map list.
    void writeGateway(Value::Dictionary& gateway, bool added) const;

private:
    void confirm();

    std::unique_ptr<Ui::GatewaySheet> m_ui;
};

} // namespace kw::app
