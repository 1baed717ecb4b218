/*
 * Two monitor table models. RuleTableModel shows one parsed RuleRow per row, with column c showing
 * the row's text for kColumnKeys[c]. DynamicRuleModel shows the dynamic rule lines in a single
 * column. Each model is replaced as a whole through setRows or setLines inside a model reset. Both
 * use rowBackground, so their rows alternate alike.
 */
#include "RuleTableModel.h"

#include "adapters/Resources.h"
#include "models/RowStyle.h"

#include <QFontDatabase>

namespace kw::app {

namespace {

// data and headerData index this table by column number, so its order is the column order.
constexpr RuleKey kColumnKeys[] = {
    RuleKey::OrderItem,   RuleKey::Action,    RuleKey::Direction, RuleKey::Proto,    RuleKey::Source,
    RuleKey::Destination, RuleKey::Interface, RuleKey::Traffic,   RuleKey::DateItem, RuleKey::ExpertOpts,
};
static_assert(std::size(kColumnKeys) == RuleTableModel::ColumnCount);

// English titles in the same column order, passed with each column's key name to
// Resources::localizedString.
const char* const kColumnTitles[] = {
    "Rule", "Action", "Dir", "Protocol", "Source", "Destination", "Interface", "Traffic", "Last Match", "Options",
};

QFont systemFont(int points)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSize(points);
    return font;
}

} // namespace

RuleTableModel::RuleTableModel(QObject* parent)
    : QAbstractTableModel(parent)
    , m_font(systemFont(11))
    , m_optionsFont(systemFont(10))
{}

RuleKey RuleTableModel::keyOfColumn(int column)
{
    // Out-of-range columns give RuleKey::Count.
    return column >= 0 && column < ColumnCount ? kColumnKeys[column] : RuleKey::Count;
}

void RuleTableModel::setRows(std::vector<RuleRow> rows)
{
    // The whole list is replaced at once, so the model is reset rather than updated row by row.
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

const RuleRow* RuleTableModel::rowAt(int row) const
{
    // Out-of-range rows give nullptr, which data turns into an empty value.
    return row >= 0 && static_cast<std::size_t>(row) < m_rows.size() ? &m_rows[static_cast<std::size_t>(row)] : nullptr;
}

int RuleTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int RuleTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

// A missing or unknown action shows the deny image; divert shows the arrow.
QString RuleTableModel::actionImage(const RuleRow& row)
{
    const std::string* action = row.string(RuleKey::Action);
    if (action == nullptr) {
        return QStringLiteral("deny");
    }
    if (*action == "allow") {
        return QStringLiteral("allow");
    }
    if (*action == "divert") {
        return QStringLiteral("arrow");
    }
    if (*action == "unreach") {
        return QStringLiteral("unreach_host");
    }
    return QStringLiteral("deny");
}

QString RuleTableModel::directionImage(const RuleRow& row)
{
    const std::string* direction = row.string(RuleKey::Direction);
    if (direction != nullptr && *direction == "in") {
        return QStringLiteral("in");
    }
    if (direction != nullptr && *direction == "out") {
        return QStringLiteral("out");
    }
    // Anything other than "in" or "out", a missing direction included, shows "all".
    return QStringLiteral("all");
}

QColor RuleTableModel::rowBackground(int row)
{
    // Even rows are tinted and odd rows white: row 0 is blue-grey.
    return row % 2 == 0 ? QColor(237, 243, 254) : QColor(Qt::white);
}

QVariant RuleTableModel::data(const QModelIndex& index, int role) const
{
    const RuleRow* row = index.isValid() ? rowAt(index.row()) : nullptr;
    if (row == nullptr) {
        return {};
    }
    const int column = index.column();
    // The Action and Direction cells show only an image, never text.
    const bool imageColumn = column == Action || column == Direction;
    switch (role) {
    case Qt::DisplayRole: {
        if (imageColumn) {
            return {};
        }
        QString text = QString::fromStdString(row->text(keyOfColumn(column)));
        // One packet is no "packets".
        if (column == Traffic && row->number(RuleKey::PacketItem).value_or(0) == 1 &&
            text.startsWith(QLatin1String("1 packets"))) {
            text.replace(0, 9, QStringLiteral("1 packet"));
        }
        return text;
    }
    case Qt::DecorationRole:
        if (column == Action) {
            return Resources::image(actionImage(*row));
        }
        if (column == Direction) {
            return Resources::image(directionImage(*row));
        }
        return {};
    case Qt::ToolTipRole:
        // Every cell's tool tip is the rule's full filter text.
        return QString::fromStdString(row->text(RuleKey::FilterItem));
    case Qt::BackgroundRole:
        return rowBackground(index.row());
    case Qt::ForegroundRole:
        return QColor(Qt::black);
    case Qt::FontRole:
        // The Options column uses the 10-point font; every other column uses 11 points.
        return column == ExpertOpts ? m_optionsFont : m_font;
    case Qt::TextAlignmentRole:
        if (column == Order) {
            return int(Qt::AlignRight | Qt::AlignVCenter);
        }
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    // The raw column text, given even for the image columns, whose display is empty, and without
    // the one-packet change.
    case Qt::UserRole:
        return QString::fromStdString(row->text(keyOfColumn(column)));
    default:
        return {};
    }
}

QVariant RuleTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Vertical headers and out-of-range sections go to the base class.
    if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount) {
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    // The key's name doubles as the localization key and as the UserRole value.
    const QString identifier = QString::fromLatin1(ruleKeyName(kColumnKeys[section]));
    if (role == Qt::DisplayRole) {
        return Resources::localizedString(QStringLiteral("FirewallLabels"), identifier,
                                          QString::fromLatin1(kColumnTitles[section]));
    }
    if (role == Qt::UserRole) {
        return identifier;
    }
    return {};
}

DynamicRuleModel::DynamicRuleModel(QObject* parent)
    : QAbstractTableModel(parent)
    , m_font(systemFont(11))
{}

void DynamicRuleModel::setLines(std::vector<std::string> lines)
{
    beginResetModel();
    m_lines = std::move(lines);
    endResetModel();
}

void DynamicRuleModel::setHeaderText(const QString& text)
{
    // Only section 0 exists, so only its header is reported as changed.
    m_header = text;
    emit headerDataChanged(Qt::Horizontal, 0, 0);
}

int DynamicRuleModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_lines.size());
}

int DynamicRuleModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 1;
}

QVariant DynamicRuleModel::data(const QModelIndex& index, int role) const
{
    // A negative row turns into a huge unsigned value and is rejected by the same check.
    if (!index.isValid() || static_cast<std::size_t>(index.row()) >= m_lines.size()) {
        return {};
    }
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return QString::fromStdString(m_lines[static_cast<std::size_t>(index.row())]);
    default:
        // Background, text colour and font come from rowStyleData, with the same alternating
        // background as the rule rows.
        return rowStyleData(role, RuleTableModel::rowBackground(index.row()), m_font);
    }
}

QVariant DynamicRuleModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && section == 0) {
        if (role == Qt::DisplayRole) {
            return m_header;
        }
        if (role == Qt::UserRole) {
            // A fixed identifier, the counterpart of the key names that RuleTableModel returns for
            // UserRole.
            return QStringLiteral("DYNAMIC");
        }
        return {};
    }
    return QAbstractTableModel::headerData(section, orientation, role);
}

} // namespace kw::app
