#pragma once

#include "adapters/Document.h"
#include "widgets/SheetResult.h"

#include <QDialog>

#include <memory>

namespace Ui {
class RedirectSheet;
}

namespace kw::app {

// The IP sharing page's port map sheet: a service of the external gateway (a fixed public port,
// or one the user types with its protocol) redirected to a host and port of the local network.
// OK refuses a host that is no address, ports that are not numbers from 1 to 65535 and a
// protocol other than tcp or udp; the sheet ends with kSheetOk when it was accepted.
class RedirectSheet : public QDialog {
    Q_OBJECT
public:
    static constexpr int kSheetOk = app::kSheetOk;

    explicit RedirectSheet(QWidget* parent);
    ~RedirectSheet() override;

    // Follows the service menu: a fixed service sets tcp and its public port, "Other Service"
    // lets the user type both.
    void serviceChanged();
    // Shows the values of a port map that is about to be edited.
    void showPortMap(const Value::Dictionary& portMap);
    // Writes the sheet's values into a port map.
    void writePortMap(Value& portMap) const;

private:
    void confirm();

    std::unique_ptr<Ui::RedirectSheet> m_ui;
};

} // namespace kw::app
