/*
 * Edits one service filter in a window-modal sheet: a service chosen from the "ServiceList"
 * property list (or a custom one), its port and protocol, allow or deny, the source and
 * destination hosts, and a second, application-modal panel for the advanced options.
 * m_panelAttributes is the filter being edited. showNewFilter, showFilter and applyPrefill fill
 * the controls from it or from a prefill. The advanced panel's OK writes its options back into it,
 * and filterFromControls writes the sheet's controls into it and returns it. The sheet's OK closes
 * with kSheetOk only when sheetProblem finds nothing, so callers read the filter after a kSheetOk
 * result.
 */
#include "FilterSheet.h"

#include "QuickSheetSupport.h"
#include "adapters/FieldInput.h"
#include "adapters/QuickFilters.h"
#include "ui_AdvancedFilterPanel.h"
#include "ui_FilterSheet.h"
#include "widgets/MessageBox.h"

#include <QCompleter>
#include <QRegularExpression>

namespace kw::app {

using namespace kw::app::quick;

namespace {

// The custom service's name as the menus and the service list hold it; currentServiceEntry falls
// back to the entry of this name.
const QString kCustomService = QString::fromLatin1(kCustomServiceLabel);

// A port, a range or a comma list of them, as the rule generator writes them.
bool isPortText(const QString& port)
{
    // One to five digits, an optional "-" and second number, and more such parts after commas.
    // "6000-6010,8080" matches, while "80 443" and "80," do not.
    static const QRegularExpression form(QStringLiteral("^\\d{1,5}(-\\d{1,5})?(,\\d{1,5}(-\\d{1,5})?)*$"));
    if (!form.match(port).hasMatch()) {
        return false;
    }
    // The form allows five digits, so each number is also checked against 65535. "6000-70000"
    // splits into 6000 and 70000 and fails on the second.
    for (const QString& part : port.split(QRegularExpression(QStringLiteral("[-,]")))) {
        if (part.toInt() > 65535) {
            return false;
        }
    }
    return true;
}

} // namespace

// The advanced panel is parented to the panel rather than to this sheet and is only ever opened
// from it. Each host menu's items carry their host kind as data, which hostChanged, showFilter and
// filterFromControls read back.
FilterSheet::FilterSheet(std::function<QString()> myComputerHost, QWidget& panel)
    : QDialog(&panel)
    , m_myComputerHost(std::move(myComputerHost))
    , m_sheet(std::make_unique<Ui::FilterSheet>())
    , m_advanced(std::make_unique<Ui::AdvancedFilterPanel>())
    , m_advFilterPanel(new QDialog(&panel))
{
    m_sheet->setupUi(this);
    m_advanced->setupUi(m_advFilterPanel);
    setWindowModality(Qt::WindowModal);
    m_advFilterPanel->setWindowModality(Qt::ApplicationModal);
    for (QComboBox* menu : { m_sheet->srcHostMenu, m_sheet->dstHostMenu }) {
        menu->addItem(tr("My Computer"), static_cast<int>(kHostMyComputer));
        menu->addItem(tr("The Internet"), static_cast<int>(kHostInternet));
        menu->addItem(tr("A Host"), static_cast<int>(kHostTyped));
    }
    // The list must be loaded before serviceChanged can find the current entry. actionMenuChanged
    // then sets the log check for the first action, allow.
    loadServiceList();
    m_sheet->actionMenu->setCurrentIndex(0);
    serviceChanged();
    actionMenuChanged();

    // These are connected only after the initial fill, so filling the menus above runs no handler
    // but the explicit calls.
    connect(m_sheet->servicesMenu, &QComboBox::currentIndexChanged, this, &FilterSheet::serviceChanged);
    connect(m_sheet->actionMenu, &QComboBox::currentIndexChanged, this, &FilterSheet::actionMenuChanged);
    connect(m_sheet->srcHostMenu, &QComboBox::activated, this, &FilterSheet::srcHostChanged);
    connect(m_sheet->dstHostMenu, &QComboBox::activated, this, &FilterSheet::dstHostChanged);
    connect(m_sheet->advancedButton, &QPushButton::clicked, this, &FilterSheet::advancedFilterOptions);
    // A refused filter keeps the sheet open and shows only the first problem sheetProblem finds.
    connect(m_sheet->okButton, &QPushButton::clicked, this, [this] {
        if (const auto problem = sheetProblem()) {
            MessageBox::warningSheet(this, tr("This filter cannot be used"), problem->message, tr("OK"));
            // Back to the field to fix, so a keyboard user need not look for it.
            problem->field->setFocus(Qt::OtherFocusReason);
            return;
        }
        done(kSheetOk);
    });
    connect(m_sheet->cancelButton, &QPushButton::clicked, this, [this] { done(0); });
    // The four typed advanced options are checked in this order, and the first with unsafe text
    // keeps the panel open with the focus on it.
    connect(m_advanced->okButton, &QPushButton::clicked, this, [this] {
        for (QLineEdit* field :
             { m_advanced->sourcePort, m_advanced->advIpOptions, m_advanced->advTCPFlags, m_advanced->advICMPTypes }) {
            if (const auto unsafe = unsafeFieldText(field->text())) {
                MessageBox::warningSheet(m_advFilterPanel, tr("This option cannot be used"), *unsafe, tr("OK"));
                field->setFocus(Qt::OtherFocusReason);
                return;
            }
        }
        m_advFilterPanel->done(kSheetOk);
    });
    connect(m_advanced->cancelButton, &QPushButton::clicked, m_advFilterPanel, [this] { m_advFilterPanel->done(0); });
}

FilterSheet::~FilterSheet() = default;

// A missing "ServiceList", or one that is not an array, leaves the list and the menu empty. The
// menu's names follow the list's order, and the completer offers them inline as the name is typed.
void FilterSheet::loadServiceList()
{
    m_serviceList.clear();
    if (const Value* list = Resources::propertyList(QStringLiteral("ServiceList")).get("ServiceList");
        list != nullptr && list->array() != nullptr) {
        m_serviceList = *list->array();
    }
    QStringList names;
    for (const Value& entry : m_serviceList) {
        names << textOf(entry, "ServiceName");
    }
    m_sheet->servicesMenu->clear();
    m_sheet->servicesMenu->addItems(names);
    auto* completer = new QCompleter(names, m_sheet->servicesMenu);
    completer->setCompletionMode(QCompleter::InlineCompletion);
    m_sheet->servicesMenu->setCompleter(completer);
}

// A linear search for the first entry with exactly this name, or nullptr when none has it.
const Value* FilterSheet::serviceEntryNamed(const QString& name) const
{
    for (const Value& entry : m_serviceList) {
        if (textOf(entry, "ServiceName") == name) {
            return &entry;
        }
    }
    return nullptr;
}

// A name the user typed that is not in the list counts as the custom service. Without a custom
// entry in the list this is still nullptr.
const Value* FilterSheet::currentServiceEntry() const
{
    const Value* entry = serviceEntryNamed(m_sheet->servicesMenu->currentText());
    return entry != nullptr ? entry : serviceEntryNamed(kCustomService);
}

void FilterSheet::setPortAndProtocolEditable(bool editable)
{
    m_sheet->portField->setEnabled(editable);
    m_sheet->protocolCombo->setEnabled(editable);
    // The line edit is read-only for a fixed service, so its name can be chosen from the list but
    // not edited.
    m_sheet->servicesMenu->setEditable(true); // typed names complete; a fixed service is chosen, not typed
    m_sheet->servicesMenu->lineEdit()->setReadOnly(!editable);
}

// The attributes start as an empty dictionary. actionMenuChanged below then sets the log flag to
// 0, because the first action, allow, is chosen.
void FilterSheet::showNewFilter()
{
    m_panelAttributes = Value(Value::Dictionary {});
    // A new filter starts from nothing: the advanced options of a filter opened before do not
    // carry over (the sheet stores what these controls hold).
    showAdvancedOptions();
    m_sheet->actionMenu->setCurrentIndex(0);
    m_sheet->servicesMenu->setCurrentIndex(0);
    m_sheet->advancedLabel->clear();
    serviceChanged();
    actionMenuChanged();
    // A new filter lets the Internet reach this computer, the usual case for a service.
    m_sheet->srcHostMenu->setCurrentIndex(m_sheet->srcHostMenu->findData(static_cast<int>(kHostInternet)));
    m_sheet->dstHostMenu->setCurrentIndex(m_sheet->dstHostMenu->findData(static_cast<int>(kHostMyComputer)));
    // Fills each host combo for its menu's kind: this computer's host for the destination, "any"
    // for the source.
    hostChanged(true);
    hostChanged(false);
}

// A listed service whose port and protocol equal the prefill's is chosen, the protocol compared
// without case. For example, port "22" with "TCP" picks an entry of "22" and "tcp". An empty
// prefill port never matches, so it leads to the custom service.
void FilterSheet::applyPrefill(const FilterPrefill& prefill)
{
    int service = -1;
    for (const Value& entry : m_serviceList) {
        if (!prefill.port.isEmpty() && textOf(entry, "ServicePort") == prefill.port &&
            textOf(entry, "ServiceProto").compare(prefill.protocol, Qt::CaseInsensitive) == 0) {
            service = m_sheet->servicesMenu->findText(textOf(entry, "ServiceName"), Qt::MatchExactly);
            break;
        }
    }
    m_sheet->servicesMenu->setCurrentIndex(service >= 0 ? service : m_sheet->servicesMenu->findText(kCustomService));
    serviceChanged();
    // Only a custom service takes the prefill's port and protocol. For a listed one,
    // serviceChanged has already shown the list's values.
    if (service < 0) {
        m_sheet->portField->setText(prefill.port);
        if (!prefill.protocol.isEmpty()) {
            m_sheet->protocolCombo->setEditText(prefill.protocol);
        }
    }
    // actionMenuChanged sets logging from the action, so the prefill's log choice has to be
    // applied after it.
    m_sheet->actionMenu->setCurrentIndex(prefill.allow ? 0 : 1);
    actionMenuChanged();
    // For incoming traffic the remote side is the source and this computer the destination, and
    // the other way round for outgoing.
    QComboBox* remoteMenu = prefill.incoming ? m_sheet->srcHostMenu : m_sheet->dstHostMenu;
    QComboBox* remoteCombo = prefill.incoming ? m_sheet->srcHostCombo : m_sheet->dstHostCombo;
    QComboBox* localMenu = prefill.incoming ? m_sheet->dstHostMenu : m_sheet->srcHostMenu;
    localMenu->setCurrentIndex(localMenu->findData(static_cast<int>(kHostMyComputer)));
    remoteMenu->setCurrentIndex(
        remoteMenu->findData(static_cast<int>(prefill.remoteHost.isEmpty() ? kHostInternet : kHostTyped)));
    // hostChanged writes "any" into a typed host's combo, so the remote host is set only after it.
    hostChanged(true);
    hostChanged(false);
    if (!prefill.remoteHost.isEmpty()) {
        remoteCombo->setEditText(prefill.remoteHost);
    }
    m_advanced->logPackets->setChecked(prefill.log);
    m_panelAttributes.set(ServiceFilterShouldLog, Value::integer(prefill.log ? 1 : 0));
    m_advanced->advICMPTypes->setText(prefill.icmpTypes);
    m_panelAttributes.set(ServiceFilterICMPTypes, Value(prefill.icmpTypes.toStdString()));
    setAdvancedLabelText();
    if (!prefill.notes.isEmpty()) {
        m_sheet->infoLabel->setText(prefill.notes);
    }
}

// The filter is copied into the attributes, and the controls show its stored values. The signal
// blockers keep serviceChanged and actionMenuChanged from running while the menus change, so the
// stored log flag and host kinds stay as they are.
void FilterSheet::showFilter(const Value& filter)
{
    m_panelAttributes = filter;
    const Value& a = m_panelAttributes;
    const QString name = textOf(a, ServiceFilterLabel);
    const int index = m_sheet->servicesMenu->findText(name, Qt::MatchExactly);
    // A label that no menu item has, such as one from a list that has since changed, is shown as
    // the custom service.
    const bool custom = index < 0 || name == kCustomService;
    {
        const QSignalBlocker block(m_sheet->servicesMenu);
        if (custom) {
            m_sheet->servicesMenu->setCurrentIndex(m_sheet->servicesMenu->findText(kCustomService));
            if (a.get(ServiceFilterCustomLabel) != nullptr) {
                m_sheet->servicesMenu->setEditText(textOf(a, ServiceFilterCustomLabel));
            }
        } else {
            m_sheet->servicesMenu->setCurrentIndex(index);
        }
    }
    setPortAndProtocolEditable(custom);
    m_sheet->portField->setText(textOf(a, ServiceFilterPort));
    m_sheet->srcHostCombo->setEditText(textOf(a, ServiceFilterSrcHost));
    m_sheet->dstHostCombo->setEditText(textOf(a, ServiceFilterDstHost));
    m_sheet->protocolCombo->setEditText(textOf(a, ServiceFilterProtocol));
    m_advanced->advIpOptions->setText(textOf(a, ServiceFilterIPOptions));
    m_advanced->advTCPFlags->setText(textOf(a, ServiceFilterTCPFlags));
    m_advanced->advICMPTypes->setText(textOf(a, ServiceFilterICMPTypes));
    m_advanced->logPackets->setChecked(integerOf(a, ServiceFilterShouldLog) > 0);
    m_sheet->infoLabel->clear();
    {
        const QSignalBlocker block(m_sheet->actionMenu);
        const bool allow = textOf(a, ServiceFilterAction) == QLatin1String("allow");
        m_sheet->actionMenu->setCurrentIndex(allow ? 0 : 1);
        m_sheet->actionLabel->setText(firewallLabel(allow ? "AllowAction" : "DenyAction"));
    }
    // Host kinds come from the stored integers. hostChanged is not called here, so the stored host
    // texts stay in the combos.
    m_sheet->srcHostMenu->setCurrentIndex(
        m_sheet->srcHostMenu->findData(static_cast<int>(integerOf(a, ServiceFilterSrcHostType))));
    m_sheet->dstHostMenu->setCurrentIndex(
        m_sheet->dstHostMenu->findData(static_cast<int>(integerOf(a, ServiceFilterDstHostType))));
    m_sheet->srcHostCombo->setEnabled(integerOf(a, ServiceFilterSrcHostType) == kHostTyped);
    m_sheet->dstHostCombo->setEnabled(integerOf(a, ServiceFilterDstHostType) == kHostTyped);
    setAdvancedLabelText();
    // Run last, outside the blockers. For a listed service it replaces the stored port and
    // protocol with the list's and shows the service's description.
    serviceChanged();
}

// Writes into the kept attributes and returns them, so keys set elsewhere, such as the source port
// from the advanced panel, stay in the result. Port, hosts and protocol are trimmed, and the
// advanced texts are stored as typed.
Value FilterSheet::filterFromControls()
{
    Value& a = m_panelAttributes;
    a.set(ServiceFilterPort, Value(m_sheet->portField->text().trimmed().toStdString()));
    a.set(ServiceFilterSrcHost, Value(m_sheet->srcHostCombo->currentText().trimmed().toStdString()));
    a.set(ServiceFilterDstHost, Value(m_sheet->dstHostCombo->currentText().trimmed().toStdString()));
    a.set(ServiceFilterProtocol, Value(m_sheet->protocolCombo->currentText().trimmed().toStdString()));
    a.set(ServiceFilterIPOptions, Value(m_advanced->advIpOptions->text().toStdString()));
    a.set(ServiceFilterTCPFlags, Value(m_advanced->advTCPFlags->text().toStdString()));
    a.set(ServiceFilterICMPTypes, Value(m_advanced->advICMPTypes->text().toStdString()));
    a.set(ServiceFilterShouldLog, Value::integer(m_advanced->logPackets->isChecked() ? 1 : 0));
    const QString typed = m_sheet->servicesMenu->currentText();
    const Value* entry = serviceEntryNamed(typed);
    // A listed name is stored as the label. Any other text, or the custom name itself, stores the
    // custom label, with the typed text as the custom name.
    if (entry != nullptr && typed != kCustomService) {
        a.set(ServiceFilterLabel, Value(stringValueOf(entry->get("ServiceName"))));
    } else {
        a.set(ServiceFilterLabel, Value(kCustomServiceLabel));
        a.set(ServiceFilterCustomLabel, Value(typed.toStdString()));
    }
    a.set(ServiceFilterAction, Value(m_sheet->actionMenu->currentIndex() == 0 ? "allow" : "deny"));
    a.set(ServiceFilterSrcHostType, Value::integer(m_sheet->srcHostMenu->currentData().toInt()));
    a.set(ServiceFilterDstHostType, Value::integer(m_sheet->dstHostMenu->currentData().toInt()));
    return a;
}

// A service counts as custom when there is no entry, when it is the custom entry, or when its port
// reads as zero. Only a fixed service fills in and locks the port and protocol.
void FilterSheet::serviceChanged()
{
    const Value* entry = currentServiceEntry();
    const bool custom =
        entry == nullptr || textOf(*entry, "ServiceName") == kCustomService || integerOf(*entry, "ServicePort") == 0;
    if (custom) {
        setPortAndProtocolEditable(true);
        // The description of the service chosen before does not describe a custom one.
        m_sheet->infoLabel->setText(entry != nullptr ? textOf(*entry, "ServiceInfo") : QString());
    } else {
        setPortAndProtocolEditable(false);
        m_sheet->portField->setText(textOf(*entry, "ServicePort"));
        m_sheet->protocolCombo->setEditText(textOf(*entry, "ServiceProto"));
        m_sheet->infoLabel->setText(textOf(*entry, "ServiceInfo"));
    }
    setAdvancedLabelText();
}

// Choosing deny turns logging on and allow turns it off, in both the check box and the attributes.
// Changing the action therefore overrides a log choice made under Advanced.
void FilterSheet::actionMenuChanged()
{
    const bool allow = m_sheet->actionMenu->currentIndex() == 0;
    m_sheet->actionLabel->setText(firewallLabel(allow ? "AllowAction" : "DenyAction"));
    m_advanced->logPackets->setChecked(!allow);
    m_panelAttributes.set(ServiceFilterShouldLog, Value::integer(allow ? 0 : 1));
    setAdvancedLabelText();
}

// My Computer shows the host from the callback and the Internet shows "any", both locked. A typed
// host starts again from "any" and can be edited.
void FilterSheet::hostChanged(bool source)
{
    QComboBox* menu = source ? m_sheet->srcHostMenu : m_sheet->dstHostMenu;
    QComboBox* combo = source ? m_sheet->srcHostCombo : m_sheet->dstHostCombo;
    switch (menu->currentData().toInt()) {
    case kHostMyComputer:
        combo->setEditText(m_myComputerHost());
        combo->setEnabled(false);
        break;
    case kHostInternet:
        combo->setEditText(QStringLiteral("any"));
        combo->setEnabled(false);
        break;
    default:
        combo->setEditText(QStringLiteral("any"));
        combo->setEnabled(true);
        break;
    }
}

void FilterSheet::srcHostChanged()
{
    hostChanged(true);
}

void FilterSheet::dstHostChanged()
{
    hostChanged(false);
}

// Copies the attributes into the advanced panel's controls. A key that is missing shows whatever
// textOf and integerOf give for it.
void FilterSheet::showAdvancedOptions()
{
    m_advanced->sourcePort->setText(textOf(m_panelAttributes, ServiceFilterSourcePort));
    m_advanced->advIpOptions->setText(textOf(m_panelAttributes, ServiceFilterIPOptions));
    m_advanced->advTCPFlags->setText(textOf(m_panelAttributes, ServiceFilterTCPFlags));
    m_advanced->advICMPTypes->setText(textOf(m_panelAttributes, ServiceFilterICMPTypes));
    m_advanced->logPackets->setChecked(integerOf(m_panelAttributes, ServiceFilterShouldLog) > 0);
}

// exec blocks until the panel closes. Only its OK, which already passed the unsafe-text check,
// stores the five options in the attributes.
void FilterSheet::advancedFilterOptions()
{
    showAdvancedOptions();
    if (m_advFilterPanel->exec() == kSheetOk) {
        m_panelAttributes.set(ServiceFilterSourcePort, Value(m_advanced->sourcePort->text().toStdString()));
        m_panelAttributes.set(ServiceFilterIPOptions, Value(m_advanced->advIpOptions->text().toStdString()));
        m_panelAttributes.set(ServiceFilterTCPFlags, Value(m_advanced->advTCPFlags->text().toStdString()));
        m_panelAttributes.set(ServiceFilterICMPTypes, Value(m_advanced->advICMPTypes->text().toStdString()));
        m_panelAttributes.set(ServiceFilterShouldLog, Value::integer(m_advanced->logPackets->isChecked() ? 1 : 0));
    } else {
        // Cancelled: the controls show the filter's options again, not what was typed.
        showAdvancedOptions();
    }
    setAdvancedLabelText();
}

// Builds the summary line under the sheet from the attributes. For example, source port "1024",
// logging on and TCP flags "syn" read "Src Port:1024 Log, tcpflags syn".
void FilterSheet::setAdvancedLabelText()
{
    QString label;
    const QString sourcePort = textOf(m_panelAttributes, ServiceFilterSourcePort);
    if (!sourcePort.isEmpty()) {
        label += QStringLiteral("Src Port:%1 ").arg(sourcePort);
    }
    if (integerOf(m_panelAttributes, ServiceFilterShouldLog) > 0) {
        label += QStringLiteral("Log");
    }
    const std::pair<const char*, const char*> options[] = { { ServiceFilterIPOptions, "ipopt %1" },
                                                            { ServiceFilterTCPFlags, "tcpflags %1" },
                                                            { ServiceFilterICMPTypes, "icmptype %1" } };
    for (const auto& [key, format] : options) {
        const QString value = textOf(m_panelAttributes, key);
        if (!value.isEmpty()) {
            if (!label.isEmpty()) {
                label += QStringLiteral(", ");
            }
            label += QString::fromLatin1(format).arg(value);
        }
    }
    m_sheet->advancedLabel->setText(label);
}

// The checks run in a fixed order, and only the first problem is returned. The advanced options
// are read from the panel's controls rather than from the attributes.
std::optional<FilterSheet::Problem> FilterSheet::sheetProblem() const
{
    const QString port = m_sheet->portField->text().trimmed();
    const QString protocol = m_sheet->protocolCombo->currentText().trimmed();
    // Every typed field is checked for unsafe text first, in this order, so the focus goes to the
    // first such field.
    const std::pair<QString, QWidget*> fields[] = {
        { m_sheet->servicesMenu->currentText(), m_sheet->servicesMenu },
        { port, m_sheet->portField },
        { protocol, m_sheet->protocolCombo },
        { m_sheet->srcHostCombo->currentText(), m_sheet->srcHostCombo },
        { m_sheet->dstHostCombo->currentText(), m_sheet->dstHostCombo },
    };
    for (const auto& [value, field] : fields) {
        if (const auto unsafe = unsafeFieldText(value)) {
            return Problem { *unsafe, field };
        }
    }
    // The protocol goes into the rule as one word, so empty text or text with a space is refused.
    if (protocol.isEmpty() || protocol.contains(QLatin1Char(' '))) {
        return Problem { tr("Choose a protocol, such as tcp or udp."), m_sheet->protocolCombo };
    }
    // The packet filter takes these options only on their own protocol and refuses the whole rule
    // otherwise, so such a filter would leave a hole where the rule was meant to be.
    if (!m_advanced->advTCPFlags->text().trimmed().isEmpty() && protocol != QLatin1String("tcp")) {
        return Problem { tr("TCP flags apply only to the tcp protocol. Choose tcp, or clear the flags under "
                            "Advanced…."),
                         m_sheet->protocolCombo };
    }
    if (!m_advanced->advICMPTypes->text().trimmed().isEmpty() && protocol != QLatin1String("icmp")) {
        return Problem { tr("ICMP types apply only to the icmp protocol. Choose icmp, or clear the types under "
                            "Advanced…."),
                         m_sheet->protocolCombo };
    }
    // Ports are checked only for tcp and udp, and an empty port passes.
    const bool portsApply = protocol == QLatin1String("tcp") || protocol == QLatin1String("udp");
    if (portsApply && !port.isEmpty() && !isPortText(port)) {
        return Problem { tr("The port must be a number from 1 to 65535, a range such as 6000-6010, or a list of "
                            "them separated by commas."),
                         m_sheet->portField };
    }
    // Hosts locked to My Computer or the Internet are skipped, as are "any" and empty text, so
    // only a typed host goes to addressProblem.
    for (QComboBox* combo : { m_sheet->srcHostCombo, m_sheet->dstHostCombo }) {
        const QString host = combo->currentText().trimmed();
        if (combo->isEnabled() && !host.isEmpty() && host != QLatin1String("any")) {
            if (const auto problem = addressProblem(host, true)) {
                return Problem { *problem, combo };
            }
        }
    }
    return std::nullopt;
}

} // namespace kw::app
