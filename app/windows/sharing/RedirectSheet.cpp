/*
 * Edits one port map of a gateway. The service menu is filled from kRedirectServices, with each
 * entry's index as its tag, and it decides whether the protocol and public port are fixed or
 * typed. showPortMap loads a record and then applies the menu's rules through serviceChanged, and
 * writePortMap copies the fields back. confirm checks the host address, the two ports and the
 * protocol before ending with kSheetOk.
 */
#include "RedirectSheet.h"

#include "SharingRecords.h"
#include "adapters/FieldInput.h"
#include "ui_RedirectSheet.h"
#include "widgets/MessageBox.h"

namespace kw::app {

using namespace kw::keys;
using sharing::textOf;

namespace {

// The fixed services of the sheet: title, public port (tag 5: typed by the user).
struct RedirectService {
    const char* title;
    int port;
};
constexpr RedirectService kRedirectServices[] = {
    { "Web (HTTP)", 80 },   { "Mail (SMTP)", 25 },         { "Mail (POP3)", 110 },
    { "Mail (IMAP)", 143 }, { "File Transfer (FTP)", 21 }, { "Other Service", 0 },
};
constexpr int kCustomServiceTag = 5;

} // namespace

RedirectSheet::RedirectSheet(QWidget* parent)
    : QDialog(parent)
    , m_ui(std::make_unique<Ui::RedirectSheet>())
{
    m_ui->setupUi(this);
    setWindowModality(Qt::WindowModal);
    // The item data is the array index, which serviceChanged reads back as the tag; the menu's
    // signal is connected only after this loop, so filling the menu calls no serviceChanged.
    for (int tag = 0; tag <= kCustomServiceTag; ++tag) {
        m_ui->redirectedServiceMenu->addItem(QString::fromLatin1(kRedirectServices[tag].title), tag);
    }
    connect(m_ui->redirectedServiceMenu, &QComboBox::currentIndexChanged, this, &RedirectSheet::serviceChanged);
    connect(m_ui->okButton, &QPushButton::clicked, this, &RedirectSheet::confirm);
    connect(m_ui->cancelButton, &QPushButton::clicked, this, [this] { done(0); });
}

RedirectSheet::~RedirectSheet() = default;

void RedirectSheet::serviceChanged()
{
    // Both fields start disabled and only the custom tag enables them again, so a fixed service's
    // values cannot be typed over.
    m_ui->protoCombo->setEnabled(false);
    m_ui->portField->setEnabled(false);
    const int tag = m_ui->redirectedServiceMenu->currentData().toInt();
    if (tag >= 0 && tag < kCustomServiceTag) {
        m_ui->protoCombo->setCurrentText(QStringLiteral("tcp"));
        // For example tag 2, "Mail (POP3)", sets tcp and port 110.
        m_ui->portField->setText(QString::number(kRedirectServices[tag].port));
    } else if (tag == kCustomServiceTag) {
        m_ui->protoCombo->setEnabled(true);
        m_ui->portField->setEnabled(true);
    }
}

void RedirectSheet::showPortMap(const Value::Dictionary& portMap)
{
    m_ui->protoCombo->setCurrentText(textOf(portMap, kPortmapProtocol));
    m_ui->redirectIPField->setText(textOf(portMap, kPortmapIp));
    m_ui->redirectPort->setText(textOf(portMap, kPortmapPort));
    // The service is found by its title, which is the same text writePortMap stores as the label;
    // an unknown label leaves the menu where it was.
    const int service = m_ui->redirectedServiceMenu->findText(textOf(portMap, kPortmapLabel));
    if (service >= 0) {
        m_ui->redirectedServiceMenu->setCurrentIndex(service);
    }
    m_ui->portField->setText(textOf(portMap, kPortmapInPort));
    // Runs last, so for a fixed service the stored protocol and public port are replaced by tcp
    // and that service's port, while "Other Service" keeps the stored values and unlocks them.
    serviceChanged();
}

void RedirectSheet::writePortMap(Value& portMap) const
{
    portMap.set(kPortmapProtocol, Value(m_ui->protoCombo->currentText().trimmed().toStdString()));
    portMap.set(kPortmapIp, Value(m_ui->redirectIPField->text().trimmed().toStdString()));
    portMap.set(kPortmapPort, Value::integer(leadingInteger(m_ui->redirectPort->text().toStdString())));
    portMap.set(kPortmapLabel, Value(m_ui->redirectedServiceMenu->currentText().toStdString()));
    portMap.set(kPortmapInPort, Value::integer(leadingInteger(m_ui->portField->text().toStdString())));
}

void RedirectSheet::confirm()
{
    const auto hostPort = portNumber(m_ui->redirectPort->text().trimmed());
    const auto publicPort = portNumber(m_ui->portField->text().trimmed());
    const QString proto = m_ui->protoCombo->currentText().trimmed();
    QString problem;
    // The checks run in this order and only the first problem is shown: host address, then both
    // ports, then the protocol.
    if (const auto bad = addressProblem(m_ui->redirectIPField->text().trimmed(), false)) {
        problem = *bad;
    } else if (!hostPort || !publicPort) {
        problem = tr("Ports are numbers from 1 to 65535.");
    } else if (proto != QLatin1String("tcp") && proto != QLatin1String("udp")) {
        problem = tr("The protocol is tcp or udp.");
    }
    if (!problem.isEmpty()) {
        MessageBox::warningSheet(this, tr("Invalid Port Map"), problem, tr("OK"));
        return;
    }
    done(kSheetOk);
}

} // namespace kw::app
