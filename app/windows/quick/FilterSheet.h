#pragma once

#include "adapters/Document.h"

#include <QDialog>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace Ui {
class FilterSheet;
class AdvancedFilterPanel;
} // namespace Ui

namespace kw::app {

// A new filter's fields taken from elsewhere (a log entry), for the user to review in the add
// sheet. Empty texts leave the sheet's defaults; notes says what could not be filled in.
struct FilterPrefill {
    bool allow = true;
    QString protocol; // tcp, udp, icmp
    QString port;     // the service's port: the sheet picks the service of the list that has it
    QString remoteHost;
    bool incoming = true; // the remote host is the source (else the destination)
    bool log = true;
    QString icmpTypes;
    QString notes;
};

// The add/edit sheet of one service filter and its advanced-options panel. It shows a filter
// dictionary (the panel attributes) in its controls, refuses at OK what the rule file cannot
// take, and gives back the dictionary its controls describe; where the filter goes is the
// panel's business. The sheet ends with kSheetOk when its OK was accepted.
class FilterSheet : public QDialog {
    Q_OBJECT
public:
    // myComputerHost: the address "My Computer" stands for, as the interface options say.
    // Both the sheet and the advanced panel are windows of panel, which owns them.
    FilterSheet(std::function<QString()> myComputerHost, QWidget& panel);
    ~FilterSheet() override;

    // The controls for a new filter: no options, the first service and action, from the
    // Internet to My Computer.
    void showNewFilter();
    // The controls for an existing filter; the sheet edits a copy of it.
    void showFilter(const Value& filter);
    // After showNewFilter, the prefill's fields in the controls.
    void applyPrefill(const FilterPrefill& prefill);
    // The filter the controls describe: the panel attributes with the controls written in.
    Value filterFromControls();

    const Value& panelAttributes() const { return m_panelAttributes; }
    QDialog& advFilterPanel() const { return *m_advFilterPanel; }

public slots:
    void serviceChanged();
    void actionMenuChanged();
    void srcHostChanged();
    void dstHostChanged();
    void advancedFilterOptions();

private:
    // What is wrong with the sheet's fields, and the field to fix.
    struct Problem {
        QString message;
        QWidget* field;
    };

    void loadServiceList();
    const Value* serviceEntryNamed(const QString& name) const;
    const Value* currentServiceEntry() const;
    void setPortAndProtocolEditable(bool editable);
    void setAdvancedLabelText();
    // The advanced panel's controls := the options of the filter being edited.
    void showAdvancedOptions();
    void hostChanged(bool source);
    std::optional<Problem> sheetProblem() const;

    std::function<QString()> m_myComputerHost;
    std::unique_ptr<Ui::FilterSheet> m_sheet;
    std::unique_ptr<Ui::AdvancedFilterPanel> m_advanced;
    QDialog* m_advFilterPanel;
    Value::Array m_serviceList;
    Value m_panelAttributes;
};

} // namespace kw::app
