#pragma once

#include "adapters/Document.h"
#include "models/FilterTableModel.h"
#include "windows/quick/FilterSheet.h"
#include "widgets/SheetResult.h"

#include <QWidget>

#include <memory>
#include <string>

class QButtonGroup;
class QDialog;

namespace Ui {
class QuickTabController;
} // namespace Ui

namespace kw {
class IPFWManager;
}

namespace kw::app {

class InterfaceOptionsSheet;

// The quick panel of one interface: whether its firewall is on, the two default policies and
// the table of the user's service filters, with the filter sheet (add and edit, advanced
// options), the interface options sheet (this computer's address, the extra rules), drag
// reordering, copy and paste. Every user change is announced with quickConfigValueChanged().
class QuickTabController : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kDragFlavor = FilterTableModel::kDragFlavor;
    static constexpr const char* kCopyFlavor = "ServiceFilterPasteboardType";
    static constexpr int kSheetOk = app::kSheetOk;
    enum class SheetContext { Add, Edit };

    explicit QuickTabController(IPFWManager& gateway, QWidget* parent = nullptr);
    ~QuickTabController() override;

    void readSettings(const Value& interface);
    Value flushSettings() const;
    // What a new panel stores after reading the interface, without making the panel: a page
    // not yet shown is stored in this form, value for value as if it had been shown.
    static Value storedForm(Value interface);
    // appendFirewallRules for a page not yet shown, whose interface is held in stored form:
    // appends its block and records the rule numbers and addresses in its filters.
    static void appendStoredFirewallRules(Value& stored, const std::string& identifier, std::string& text,
                                          std::int64_t startingAt);
    Value firewallOptions() const { return flushSettings(); }
    // Whether the interface's firewall box is checked.
    bool isFirewallEnabled() const;
    // The interface's name, with the PPP-over-Ethernet name of this system.
    std::string interfaceName() const;
    const QString& interfaceLabel() const { return m_interfaceLabel; }

    void enableControls();
    void disableControls();

    // The interface's block of rules in the panel's form, from the controls as they are now;
    // the panel's own filters take the rule numbers and My Computer addresses they got.
    void appendFirewallRules(const Value& interface, std::string& text, std::int64_t startingAt);

    // Copies the selected filters (their dictionaries and their rule texts); pastes filters.
    void handleCopyAction();
    void handlePasteAction();

    FilterTableModel& dataSource() { return *m_dataSource; }
    QDialog& editPanel() const;
    QDialog& advFilterPanel() const;
    QDialog& interfaceOptionsPanel() const;
    const Value& panelAttributes() const;
    void selectRow(int row);
    // Opens the add sheet filled in from the prefill; false when the panel takes no new filters
    // (locked, or its firewall off).
    bool addRuleWithPrefill(const FilterPrefill& prefill);

public slots:
    void firewallToggled();
    void ipAddressTypeToggled();
    void defaultMatrixChanged();
    void dnsTypeChanged();
    void showInterfaceOptions();
    void addRule();
    void editRule();
    void deleteRule();
    void serviceChanged();
    void actionMenuChanged();
    void srcHostChanged();
    void dstHostChanged();
    void advancedFilterOptions();
    void valueChanged();

signals:
    void quickConfigValueChanged();

private:
    void applyDependentEnabling();
    void sheetDidEnd(int returnCode);
    int selectedRow() const;

    IPFWManager& m_gateway;
    std::unique_ptr<Ui::QuickTabController> m_ui;
    FilterSheet* m_editPanel;
    InterfaceOptionsSheet* m_interfaceOptionsPanel;
    QButtonGroup* m_incomingDefaultMatrix;
    QButtonGroup* m_outgoingDefaultMatrix;
    FilterTableModel* m_dataSource;
    SheetContext m_context = SheetContext::Add;
    std::string m_interface;
    QString m_interfaceLabel;
    bool m_controlsEnabled = false;
};

} // namespace kw::app
