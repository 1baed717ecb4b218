/*
 * Keeps one tab per interface of a setting and makes each tab's QuickTabController only when that
 * tab is shown or its panel is asked for. makeHolders rebuilds the bare holder pages, then fill
 * gives each page its stored interface in m_unbuilt; fill has to follow before any panel is made,
 * because only fill sizes m_unbuilt to the pages. For each page, either m_panels holds its panel
 * or m_unbuilt holds its data, and interfaces and ruleText read both kinds.
 */
#include "windows/configuration/InterfacePages.h"

#include "adapters/Runtime.h"
#include "windows/QuickTabController.h"
#include "windows/configuration/ConfigurationPages.h"

#include <QLayout>
#include <QTabWidget>
#include <QVBoxLayout>

namespace kw::app {

using namespace kw::keys;

InterfacePages::InterfacePages(IPFWManager& gateway, QTabWidget& tabs, bool& loading, QObject* parent)
    : QObject(parent)
    , m_gateway(gateway)
    , m_tabs(tabs)
    , m_loading(loading)
{
    // Every change of the front tab makes that tab's panel, unless makeHolders is rebuilding the
    // tabs.
    connect(&m_tabs, &QTabWidget::currentChanged, this, &InterfacePages::buildShown);
}

QString InterfacePages::identifierAt(int page) const
{
    // The identifier is a property of the holder page, so it can be read whether or not the page's
    // panel exists.
    return m_tabs.widget(page)->property("identifier").toString();
}

void InterfacePages::makeHolders(const Value& setting)
{
    // Removing and adding tabs moves the current index and fires currentChanged; the flag keeps
    // buildShown from making panels for half-made pages.
    m_building = true;
    while (m_tabs.count() > 0) {
        QWidget* page = m_tabs.widget(0);
        m_tabs.removeTab(0);
        // removeTab leaves the page alive, so it is deleted here, deferred until control returns
        // to the event loop.
        page->deleteLater();
    }
    m_panels.clear();
    m_unbuilt.clear();
    int firstEnabled = -1;
    if (const Value* list = setting.get(kInterfaceList); list != nullptr && list->array() != nullptr) {
        for (const Value& interface : *list->array()) {
            auto* page = new QWidget;
            auto* layout = new QVBoxLayout(page);
            layout->setContentsMargins(0, 0, 0, 0);
            page->setProperty("identifier", QString::fromStdString(stringValueOf(interface.get(kInterfaceName))));
            const int index =
                m_tabs.addTab(page, QString::fromStdString(stringValueOf(interface.get(kInterfaceLabel))));
            m_panels.push_back(nullptr);
            // Only the first interface with a positive firewall flag is kept; when none has one,
            // the tab widget keeps the index it chose while tabs were added.
            if (firstEnabled < 0 && integerValueOf(interface.get(kEnableFirewall)) > 0) {
                firstEnabled = index;
            }
        }
    }
    if (firstEnabled >= 0) {
        m_tabs.setCurrentIndex(firstEnabled);
    }
    m_building = false;
}

void InterfacePages::fill(Value::Array* interfaces)
{
    static const Value::Array kNoInterfaces;
    // By reference: a conditional of a list and an empty one would copy the whole list.
    const Value::Array& interfaceList = interfaces != nullptr ? *interfaces : kNoInterfaces;
    const std::size_t pages = m_panels.size();
    QStringList pageNames;
    for (std::size_t i = 0; i < pages; ++i) {
        pageNames << identifierAt(static_cast<int>(i));
    }
    const std::vector<ConfigurationPages::PageSource> sources =
        ConfigurationPages::pageSources(pageNames, interfaceList);
    // Pages whose name matches no interface keep an empty dictionary as their stored form.
    m_unbuilt.assign(pages, Value(Value::Dictionary {}));
    for (std::size_t i = 0; i < pages; ++i) {
        if (sources[i].interface == ConfigurationPages::PageSource::kNone) {
            continue;
        }
        Value& interface = (*interfaces)[sources[i].interface];
        // When pageSources marks this as the last page of that interface, the interface is moved
        // out of the list; earlier pages of the same interface get a copy.
        m_unbuilt[i] = sources[i].last ? QuickTabController::storedForm(std::move(interface))
                                       : QuickTabController::storedForm(interface);
    }
    buildShown();
}

QuickTabController* InterfacePages::panelAt(int page)
{
    if (page < 0 || page >= static_cast<int>(m_panels.size())) {
        return nullptr;
    }
    const auto index = static_cast<std::size_t>(page);
    if (m_panels[index] != nullptr) {
        return m_panels[index];
    }
    QWidget* holder = m_tabs.widget(page);
    auto* panel = new QuickTabController(m_gateway, holder);
    panel->setProperty("identifier", holder->property("identifier"));
    // Reading the interface is not the user's edit.
    const bool loading = m_loading;
    m_loading = true;
    panel->readSettings(m_unbuilt[index]);
    m_loading = loading;
    // The stored copy is dropped once the panel holds the interface; interfaces then asks the
    // panel instead.
    m_unbuilt[index] = Value();
    // setAuthorized only reached the panels that existed then, so a panel made later takes the
    // remembered state here.
    if (m_authorized) {
        panel->enableControls();
    }
    // The connection is made after readSettings, so the values the read sets do not reach edited.
    connect(panel, &QuickTabController::quickConfigValueChanged, this, &InterfacePages::edited);
    holder->layout()->addWidget(panel);
    m_panels[index] = panel;
    return panel;
}

QuickTabController* InterfacePages::shownPanel()
{
    return panelAt(m_tabs.currentIndex());
}

bool InterfacePages::isBuilt(int page) const
{
    return page >= 0 && page < static_cast<int>(m_panels.size()) && m_panels[static_cast<std::size_t>(page)] != nullptr;
}

const std::vector<QuickTabController*>& InterfacePages::panels()
{
    // panelAt builds each missing panel, so the returned vector holds no nullptr.
    for (int page = 0; page < static_cast<int>(m_panels.size()); ++page) {
        panelAt(page);
    }
    return m_panels;
}

void InterfacePages::buildShown()
{
    if (!m_building) {
        panelAt(m_tabs.currentIndex());
    }
}

Value::Array InterfacePages::interfaces() const
{
    Value::Array list;
    list.reserve(m_panels.size());
    for (std::size_t page = 0; page < m_panels.size(); ++page) {
        const QuickTabController* panel = m_panels[page];
        list.push_back(panel != nullptr ? panel->firewallOptions() : m_unbuilt[page]);
    }
    return list;
}

std::string InterfacePages::ruleText()
{
    const auto comment = [](std::string& text, const char* title) {
        text += "\n#################################################\n# ";
        text += title;
        text += "\n#################################################\n";
    };
    std::string text;
    comment(text, "Allow Loopback");
    text += "add 1000 allow ip from any to any via lo*\n";
    if (KWRunningOnJaguar) {
        comment(text, "Check Dynamic Rules Table");
        text += "add 1003 check-state\n";
    }
    comment(text, "Allow packets from existing connections");
    if (!KWRunningOnJaguar) {
        text += "add 1004 allow tcp from any to any established\n";
    }
    text += "add 1005 allow all from any to any frag\n";
    comment(text, "Allow Essential ICMP Traffic");
    text += "add 1005 allow icmp from any to any icmptype 0,3,4,11,12,13,14\n";
    // Interface blocks start at 2000, above the fixed rules numbered from 1000 to 1005.
    appendFirewallRules(text, 2000);
    return text;
}

void InterfacePages::appendFirewallRules(std::string& text, std::int64_t n)
{
    for (std::size_t page = 0; page < m_panels.size(); ++page) {
        QuickTabController* panel = m_panels[page];
        const std::string identifier = identifierAt(static_cast<int>(page)).toStdString();
        if (panel == nullptr) {
            // A page not shown yet numbers the filters it holds, as its panel would.
            Value& stored = m_unbuilt[page];
            if (integerValueOf(stored.get(kEnableFirewall)) > 0) {
                QuickTabController::appendStoredFirewallRules(stored, identifier, text, n);
                // Each enabled page takes a thousand numbers whether it is built or not: with the
                // first and third pages enabled, their blocks start at 2000 and 3000, and the
                // disabled second page takes none.
                n += 1000;
            }
            continue;
        }
        if (!panel->isFirewallEnabled()) {
            continue;
        }
        // The panel reads its own controls; the dictionary only names the interface.
        Value named;
        named.set(kInterfaceName, Value(identifier));
        panel->appendFirewallRules(named, text, n);
        n += 1000;
    }
}

void InterfacePages::setAuthorized(bool authorized)
{
    for (QuickTabController* panel : m_panels) {
        if (panel == nullptr) {
            continue;
        }
        if (authorized) {
            panel->enableControls();
        } else {
            panel->disableControls();
        }
    }
    // The flag is kept for panels that panelAt makes later.
    m_authorized = authorized;
}

void InterfacePages::select(const QString& interfaceName)
{
    for (int page = 0; page < m_tabs.count(); ++page) {
        // Every page is checked, so when two pages share an identifier the later one ends up in
        // front.
        if (identifierAt(page) == interfaceName) {
            m_tabs.setCurrentIndex(page);
        }
    }
}

} // namespace kw::app
