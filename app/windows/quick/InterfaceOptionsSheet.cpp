/*
 * Shows and stores one interface's options: eight extra-rule check boxes, and two radio groups
 * that choose between any address and a typed one, for this computer and for the name server.
 * readSettings copies an interface dictionary into the controls, and flushSettings writes them
 * back under the same keys. flushStoredForm derives those stored values straight from a
 * dictionary, applying the same defaults and line-edit length limit that a fresh sheet would.
 * Clicks and typing emit optionChanged at once. OK checks the enabled, non-empty address fields
 * before closing with kSheetOk, which then emits optionsConfirmed.
 */
#include "InterfaceOptionsSheet.h"

#include "QuickSheetSupport.h"
#include "adapters/Document.h"
#include "adapters/FieldInput.h"
#include "ui_InterfaceOptionsSheet.h"
#include "widgets/MessageBox.h"

#include <string_view>

namespace kw::app {

using namespace kw::keys;
using namespace kw::app::quick;

namespace {

// The extra-rule check boxes and their keys.
struct Box {
    // A pointer to a member of the generated UI class, so one table drives connecting, reading and
    // writing every box through m_options.get()->*box.
    QCheckBox* Ui::InterfaceOptionsSheet::*box;
    const char* key;
};
// flushSettings writes the box keys in this table's order.
constexpr Box kBoxes[] = {
    { &Ui::InterfaceOptionsSheet::allowICMP, kAdvAllowIcmp },
    { &Ui::InterfaceOptionsSheet::allowNTP, kAdvAllowNtp },
    { &Ui::InterfaceOptionsSheet::allowBOOTP, kAdvAllowBootp },
    { &Ui::InterfaceOptionsSheet::allowFTPData, kAdvAllowFtpData },
    { &Ui::InterfaceOptionsSheet::allowBroadcast, kAdvAllowBroadcast },
    { &Ui::InterfaceOptionsSheet::allowDNS, kAdvAllowDns },
    { &Ui::InterfaceOptionsSheet::allowRendezvousMulticast, kAdvAllowRendezvous },
    { &Ui::InterfaceOptionsSheet::denySourceRouted, kDenySourceRoute },
};

// Whether a box's extra rule is on in an interface: source routing is refused and multicast DNS
// allowed unless the setting says otherwise.
bool boxIsOn(const Value& interface, const char* key)
{
    const Value* value = interface.get(key);
    // Only these two keys count as on when missing, so an empty dictionary checks two boxes and
    // clears the other six. Any stored value of 0 or below turns a box off.
    const bool absentMeansOn =
        std::string_view(key) == kDenySourceRoute || std::string_view(key) == kAdvAllowRendezvous;
    return value == nullptr ? absentMeansOn : value->integerValue() > 0;
}

// A text as a line edit gives it back: it holds at most its default maximum length.
std::string lineEditText(const Value& record, const char* key)
{
    // 32767 is QLineEdit's default maxLength, so the truncated text equals what setText followed
    // by text() gives back.
    constexpr qsizetype kLineEditMaxLength = 32767;
    return textOf(record, key).left(kLineEditMaxLength).toStdString();
}

// The groups' first choices, as the constructor selects them.
constexpr std::int64_t kInitialIpAddressType = 0;
// Tag 0 is the "any" button of each group, as the constructor numbers them.
constexpr std::int64_t kInitialDnsType = 0;

} // namespace

InterfaceOptionsSheet::InterfaceOptionsSheet(QWidget* parent)
    : QDialog(parent)
    , m_options(std::make_unique<Ui::InterfaceOptionsSheet>())
    , m_ipAddressType(new QButtonGroup(this))
    , m_dnsTypeMatrix(new QButtonGroup(this))
{
    m_options->setupUi(this);
    setWindowModality(Qt::WindowModal);
    // Ids 0 and 1 are the tags that selectTag, checkedTag and selectedTag work with.
    m_ipAddressType->addButton(m_options->ipAddressAny, 0);
    m_ipAddressType->addButton(m_options->ipAddressThis, 1);
    m_dnsTypeMatrix->addButton(m_options->dnsAny, 0);
    m_dnsTypeMatrix->addButton(m_options->dnsThis, 1);
    selectTag(m_ipAddressType, kInitialIpAddressType);
    selectTag(m_dnsTypeMatrix, kInitialDnsType);

    connect(m_ipAddressType, &QButtonGroup::idClicked, this, &InterfaceOptionsSheet::addressTypeChanged);
    connect(m_dnsTypeMatrix, &QButtonGroup::idClicked, this, &InterfaceOptionsSheet::nameServerTypeChanged);
    connect(m_options->okButton, &QPushButton::clicked, this, [this] {
        // An empty or disabled field is accepted unchecked; the first bad field stops the loop.
        for (QLineEdit* field : { m_options->ipAddress, m_options->dnsIPAddress }) {
            if (field->isEnabled() && !field->text().isEmpty()) {
                if (const auto problem = addressProblem(field->text(), false)) {
                    MessageBox::warningSheet(this, tr("This address cannot be used"), *problem, tr("OK"));
                    // The sheet stays open with focus on the field to fix.
                    field->setFocus(Qt::OtherFocusReason);
                    return;
                }
            }
        }
        done(kSheetOk);
    });
    connect(this, &QDialog::finished, this, [this](int code) {
        // finished fires for every close, so Cancel or Escape emit nothing.
        if (code == kSheetOk) {
            emit optionsConfirmed();
        }
    });
    for (const Box& box : kBoxes) {
        // clicked and textEdited fire only on user action, so readSettings' setChecked and setText
        // calls do not emit optionChanged.
        connect(m_options.get()->*box.box, &QCheckBox::clicked, this, &InterfaceOptionsSheet::optionChanged);
    }
    connect(m_options->ipAddress, &QLineEdit::textEdited, this, &InterfaceOptionsSheet::optionChanged);
    connect(m_options->dnsIPAddress, &QLineEdit::textEdited, this, &InterfaceOptionsSheet::optionChanged);
}

InterfaceOptionsSheet::~InterfaceOptionsSheet() = default;

void InterfaceOptionsSheet::readSettings(const Value& interface)
{
    for (const Box& box : kBoxes) {
        (m_options.get()->*box.box)->setChecked(boxIsOn(interface, box.key));
    }
    // A stored type other than 0 or 1 matches no button, so the group keeps its previous choice.
    selectTag(m_dnsTypeMatrix, static_cast<int>(integerOf(interface, kAdvDnsType)));
    m_options->dnsIPAddress->setText(textOf(interface, kAdvDnsAddress));
    selectTag(m_ipAddressType, static_cast<int>(integerOf(interface, kIpHostAddressType)));
    m_options->ipAddress->setText(textOf(interface, kIpHostAddress));
}

void InterfaceOptionsSheet::flushSettings(Value& interface) const
{
    for (const Box& box : kBoxes) {
        // Boxes are stored as integers 1 or 0, which boxIsOn reads back with its > 0 test.
        interface.set(box.key, Value::integer((m_options.get()->*box.box)->isChecked() ? 1 : 0));
    }
    interface.set(kAdvDnsType, Value::integer(checkedTag(m_dnsTypeMatrix)));
    interface.set(kAdvDnsAddress, Value(m_options->dnsIPAddress->text().toStdString()));
    interface.set(kIpHostAddressType, Value::integer(checkedTag(m_ipAddressType)));
    interface.set(kIpHostAddress, Value(m_options->ipAddress->text().toStdString()));
}

void InterfaceOptionsSheet::flushStoredForm(const Value& interface, Value& stored)
{
    const auto tag = [&interface](const char* key) { return static_cast<int>(integerOf(interface, key)); };
    for (const Box& box : kBoxes) {
        stored.set(box.key, Value::integer(boxIsOn(interface, box.key) ? 1 : 0));
    }
    // Example: a stored type of 5 gives selectedTag(5, 0) = 0, the "any" choice a fresh sheet
    // keeps when selectTag finds no button 5.
    stored.set(kAdvDnsType, Value::integer(selectedTag(tag(kAdvDnsType), kInitialDnsType)));
    stored.set(kAdvDnsAddress, Value(lineEditText(interface, kAdvDnsAddress)));
    stored.set(kIpHostAddressType, Value::integer(selectedTag(tag(kIpHostAddressType), kInitialIpAddressType)));
    stored.set(kIpHostAddress, Value(lineEditText(interface, kIpHostAddress)));
}

QString InterfaceOptionsSheet::hostForMyComputer() const
{
    // Tag 0, which is also what checkedTag returns when nothing is checked, yields the literal
    // "any".
    return checkedTag(m_ipAddressType) == 0 ? QStringLiteral("any") : m_options->ipAddress->text();
}

void InterfaceOptionsSheet::enableAddressChoice(bool firewallOn)
{
    m_options->ipAddressAny->setEnabled(firewallOn);
    m_options->ipAddressThis->setEnabled(firewallOn);
    updateAddressField(firewallOn);
}

void InterfaceOptionsSheet::updateAddressField(bool firewallOn)
{
    // The field is editable only with the firewall on and the typed-address choice (tag 1)
    // checked.
    m_options->ipAddress->setEnabled(firewallOn && checkedTag(m_ipAddressType) != 0);
}

void InterfaceOptionsSheet::updateNameServerField()
{
    m_options->dnsIPAddress->setEnabled(checkedTag(m_dnsTypeMatrix) != 0);
}

void InterfaceOptionsSheet::showOptions()
{
    updateNameServerField();
    m_options->ipAddress->setEnabled(checkedTag(m_ipAddressType) != 0);
    // open() shows the sheet window-modal and returns at once; the outcome arrives later through
    // finished.
    open();
}

} // namespace kw::app
