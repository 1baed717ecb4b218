#pragma once

#include "adapters/Document.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

class QTabWidget;

namespace kw {
class IPFWManager;
}

namespace kw::app {

class QuickTabController;

// The configuration window's interface pages: one tab of the quick page per interface of the
// setting. A page starts as an empty holder with its interface kept aside in the form a panel
// stores it; its panel is made when the page is first shown or asked for, since a setting may
// name many interfaces and a panel takes long to make.
class InterfacePages : public QObject {
    Q_OBJECT
public:
    // loading is the window's mark for changes that are not the user's edit; reading an
    // interface into a new panel is one.
    InterfacePages(IPFWManager& gateway, QTabWidget& tabs, bool& loading, QObject* parent = nullptr);

    // Replaces the pages with one empty holder per interface of the setting, and brings the
    // first interface whose firewall is on to the front.
    void makeHolders(const Value& setting);
    // Gives each page the first interface of its name from the list (taking it out of the list
    // where no other page shows it), then makes the panel of the page shown.
    void fill(Value::Array* interfaces);

    // The panel of one page, made when it is first needed; nullptr when there is no such page.
    QuickTabController* panelAt(int page);
    // The panel of the page shown; nullptr when there is none.
    QuickTabController* shownPanel();
    bool isBuilt(int page) const;
    // Every page's panel; the pages not shown yet are made for it.
    const std::vector<QuickTabController*>& panels();

    // The interfaces as the pages hold them, in page order, for the setting to store.
    Value::Array interfaces() const;
    // The expert rule text of the quick pages: the rules every quick setting starts with, then
    // the block of every page whose firewall is on, a thousand rule numbers each from 2000 on.
    // The filters take the rule numbers they got.
    std::string ruleText();

    // Unlocks or locks the controls of every panel, and of the panels made later.
    void setAuthorized(bool authorized);
    // Brings the page of the interface to the front.
    void select(const QString& interfaceName);

signals:
    // The user changed something on a panel.
    void edited();

private:
    QString identifierAt(int page) const;
    void appendFirewallRules(std::string& text, std::int64_t n);
    void buildShown();

    IPFWManager& m_gateway;
    QTabWidget& m_tabs;
    bool& m_loading;
    // One entry per page: its panel once made, else nullptr.
    std::vector<QuickTabController*> m_panels;
    // The interfaces of pages whose panel is not made yet, in the form a panel stores them.
    std::vector<Value> m_unbuilt;
    // While the pages are made, a page coming to the front makes no panel.
    bool m_building = false;
    bool m_authorized = false;
};

} // namespace kw::app
