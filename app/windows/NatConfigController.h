#pragma once

#include "adapters/Document.h"
#include "windows/sharing/GatewaySheet.h"
#include "windows/sharing/RedirectSheet.h"

#include <QWidget>

#include <memory>
#include <string>

class QListWidgetItem;

namespace Ui {
class NatConfigController;
} // namespace Ui

namespace kw {
class IPFWManager;
}

namespace kw::app {

// The configuration window's "IP Gateway" page: the shared interface, the gateways and their
// port maps in a two-column browser, and starting or stopping IP sharing. It never stores
// anything itself: the window asks it for its dictionary (flushSettings) when it saves. A
// gateway and a port map are edited in sheets of their own.
class NatConfigController : public QWidget {
    Q_OBJECT
public:
    // The confirming button's code of both sheets.
    static constexpr int kSheetOk = GatewaySheet::kSheetOk;
    static constexpr const char* kDefaultGateway = "Default Gateway";
    enum class SheetMode { Add, Edit };

    explicit NatConfigController(IPFWManager& gateway, QWidget* parent = nullptr);
    ~NatConfigController() override;

    void readSettings(const Value& natConfig, const Value::Array& interfaces);
    Value flushSettings() const;
    std::string generateNatdTextFromQuick() const;

    void userWasAuthenticated();
    void userWasDeauthenticated();

    const Value::Array& gateways() const { return m_gateways; }
    GatewaySheet& gatewaySheet() const { return *m_gatewaySheet; }
    RedirectSheet& redirectSheet() const { return *m_redirectSheet; }

    // The browser's selection: a gateway row (column 0) and a port-map row (column 1).
    void selectGateway(int row);
    void selectPortMap(int row);
    int selectedGateway() const;
    int selectedPortMap() const;

public slots:
    void toggleSharing();
    void updateSharingStatus();
    void gatewayInterfaceChanged();
    void addGateway();
    void editGateway();
    void deleteGateway();
    void addRedirect();
    void editRedirect();
    void deleteRedirect();
    void browserClicked();
    void browserDoubleClicked(QListWidgetItem* item);
    void serviceChanged();
    void valueChanged();

signals:
    // Every user change of the page ("QuickConfigValueChangedNotification").
    void quickConfigValueChanged();
    // Starting or stopping IP sharing has ended (the button shows the new state).
    void sharingToggled();

private:
    void enableControls();
    void disableControls();
    void loadGatewayColumn();
    void loadPortMapColumn();
    void showRunningState(bool running);
    void gatewaySheetDidEnd(int returnCode);
    void redirectSheetDidEnd(int returnCode);
    QString defaultGatewayInterface() const;
    QString selectedInterfaceName() const;
    void updateDynamicAddressFor(const QString& name, bool changeCheck);
    Value::Dictionary* gatewayAt(int row);

    IPFWManager& m_gateway;
    std::unique_ptr<Ui::NatConfigController> m_ui;
    GatewaySheet* m_gatewaySheet;
    RedirectSheet* m_redirectSheet;
    SheetMode m_sheetMode = SheetMode::Add;
    Value::Array m_gateways;
    bool m_authenticated = false;
};

} // namespace kw::app
