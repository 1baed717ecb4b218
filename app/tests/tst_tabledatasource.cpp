// The table data source and the key-value list operations under it: insertion rules, matching
// by value, sorting with missing keys, drag reordering within one table, delegate values.
#include "models/ArrayTableDataSource.h"
#include "models/KeyValueSorting.h"

#include <QAbstractItemModelTester>
#include <QMimeData>
#include <QSignalSpy>
#include <QTableView>
#include <QtTest>

#include <memory>

using namespace kw;
using namespace kw::app;

namespace {

// Builds a record whose ServiceName is set in every case and whose ServicePort is set only when a
// port is given, so portless rows can test how sorting and matching treat a missing key.
Value record(const char* name, std::optional<std::int64_t> port = std::nullopt)
{
    Value r;
    r.set("ServiceName", Value(name));
    if (port) {
        r.set("ServicePort", Value::integer(*port));
    }
    return r;
}

// Reads ServiceName from each row in row order and dereferences get's result without a check, so
// every row passed in must carry that key.
QStringList names(const Value::Array& rows)
{
    QStringList out;
    for (const Value& row : rows) {
        out << QString::fromStdString(row.get("ServiceName")->stringValue());
    }
    return out;
}

// Delegate that claims only the "Description" column, builds its text from the row's ServicePort,
// and keeps the last edited object so the test can see what setData handed over.
class PortDescriber : public ArrayDataSourceDelegate {
public:
    bool useCustomValueForColumnName(ArrayTableDataSource&, const QString& column) override
    {
        return column == QLatin1String("Description");
    }
    QVariant customValueForColumnName(ArrayTableDataSource& source, const QString&, int row) override
    {
        // ServicePort is dereferenced unchecked, so this works only for rows built with a port.
        // For the row ("http", 80) it yields "port 80".
        return QStringLiteral("port %1").arg(source.objectAtRow(row).get("ServicePort")->integerValue());
    }
    void objectEdited(ArrayTableDataSource&, const Value& edited) override { lastEdited = edited; }
    Value lastEdited;
};

} // namespace

class TableDataSourceTest : public QObject {
    Q_OBJECT

private slots:
    void insertionRules()
    {
        ArrayTableDataSource source;
        source.setObjectArray({ record("a"), record("b"), record("c") });
        source.insertObject(record("zero"), 0); // index 0 appends
        // Index 1 puts "one" before the second row, giving a, one, b, c, zero.
        source.insertObject(record("one"), 1);
        // An index past the end, 99 with six rows, is appended rather than rejected.
        source.insertObject(record("far"), 99);
        QCOMPARE(names(source.rows()), (QStringList { "a", "one", "b", "c", "zero", "far" }));
        // The argument is a new record equal in value to the inserted one, so removal matches by
        // value; the count drops from 6 to 5.
        source.removeObject(record("one"));
        QCOMPARE(source.count(), 5);
        // With five rows, row 5 is one past the end and objectAtRow throws std::invalid_argument.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, source.objectAtRow(5));
    }

    void matchingBySortingAndRemoval()
    {
        Value two = record("two");
        // "two" gets a real 2.0 port and "Two" gets none, so the lookup below shows that integer 2
        // matches real 2.0.
        two.set("ServicePort", Value::real(2.0));
        Value::Array rows { record("a", 1), two, record("Two"), record("none") };
        // Of the four rows only "two" matches integer 2: "a" has port 1 and the others have no
        // port. The returned pointer is dereferenced into a one-row array for names.
        QCOMPARE(names({ *KeyValueSorting::objectWithValue(rows, Value::integer(2), "ServicePort") }),
                 QStringList { "two" });
        QVERIFY(KeyValueSorting::objectWithValue(rows, Value("two"), "ServiceName") != nullptr);
        // String matching is case sensitive: "TWO" finds nothing, even though both "two" and "Two"
        // exist.
        QVERIFY(KeyValueSorting::objectWithValue(rows, Value("TWO"), "ServiceName") == nullptr);
        QCOMPARE(names(KeyValueSorting::objectsWithoutValue(rows, Value("a"), "ServiceName")),
                 (QStringList { "two", "Two", "none" }));

        // Ascending by port puts c (3) before b (9), and x, which has no port, comes after both.
        QCOMPARE(
            names(KeyValueSorting::sortedArrayWithKey({ record("x"), record("b", 9), record("c", 3) }, "ServicePort")),
            (QStringList { "c", "b", "x" }));
        // Descending puts the portless x first, then b (9), then c (3), so a missing key sorts at
        // the opposite end to ascending.
        QCOMPARE(names(KeyValueSorting::sortedArrayDescWithKey({ record("x"), record("b", 9), record("c", 3) },
                                                               "ServicePort")),
                 (QStringList { "x", "b", "c" }));

        Value::Array twice { record("dup", 5), record("other", 6), record("dup", 5) };
        // Both rows with port 5 are removed, not only the first one found.
        KeyValueSorting::removeObjectWithValue(twice, Value::integer(5), "ServicePort");
        QCOMPARE(names(twice), QStringList { "other" });

        Value::Array updated { record("a", 1) };
        QVERIFY(!KeyValueSorting::updateExistingObject(updated, record("b", 2), Value::integer(2), "ServicePort"));
        // updateObject appends b when no row has port 2; the next call finds the row with port 1
        // and replaces it in place with a2, so the order stays a2, b.
        KeyValueSorting::updateObject(updated, record("b", 2), Value::integer(2), "ServicePort");
        KeyValueSorting::updateObject(updated, record("a2", 1), Value::integer(1), "ServicePort");
        QCOMPARE(names(updated), (QStringList { "a2", "b" }));
    }

    void cellsDelegateAndEditing()
    {
        ArrayTableDataSource source;
        // From here on the tester checks the model's signals and counts, so the later
        // setObjectArray and setData calls are held to QAbstractItemModel's rules.
        QAbstractItemModelTester tester(&source, QAbstractItemModelTester::FailureReportingMode::QtTest);
        PortDescriber describer;
        source.setDelegate(&describer);
        source.setColumns({ "ServiceName", "Description" });
        source.setEditableColumns({ "ServiceName" });
        source.setObjectArray({ record("ssh", 22), record("http", 80) });
        QCOMPARE(source.data(source.index(0, 0)).toString(), QStringLiteral("ssh"));
        QCOMPARE(source.data(source.index(1, 1)).toString(), QStringLiteral("port 80"));
        // Row 0 gets the tint QColor(128, 255, 255) and row 1 white, so the background alternates
        // by row.
        QCOMPARE(source.data(source.index(0, 0), Qt::BackgroundRole).value<QColor>(), QColor(128, 255, 255));
        QCOMPARE(source.data(source.index(1, 0), Qt::BackgroundRole).value<QColor>(), QColor(Qt::white));
        QVERIFY(source.flags(source.index(0, 0)) & Qt::ItemIsEditable);
        QVERIFY(!(source.flags(source.index(0, 1)) & Qt::ItemIsEditable));

        QSignalSpy changed(&source, &ArrayTableDataSource::valueChanged);
        // Editing row 1, column 0, passes the edited object to the delegate's objectEdited with
        // ServiceName "www" and emits valueChanged once.
        QVERIFY(source.setData(source.index(1, 0), QStringLiteral("www")));
        QCOMPARE(QString::fromStdString(describer.lastEdited.get("ServiceName")->stringValue()), QStringLiteral("www"));
        QCOMPARE(changed.count(), 1);
    }

    void dragReorderingWithinOneTable()
    {
        ArrayTableDataSource source;
        source.setColumns({ "ServiceName" });
        source.setObjectArray({ record("r0"), record("r1"), record("r2"), record("r3") });
        // dragData takes row indexes and returns a QMimeData the caller owns. With no drag flavour
        // set, it carries only the internal kInvalidFlavor format, which marks a drag within this
        // table.
        std::unique_ptr<QMimeData> drag(source.dragData({ 1 }));
        QVERIFY(drag->hasFormat(QLatin1String(ArrayTableDataSource::kInvalidFlavor)));
        // Drops are refused until accepted.
        QVERIFY(!source.acceptDrop(drag.get(), 3));
        source.setAcceptDrops(true);
        QSignalSpy changed(&source, &ArrayTableDataSource::valueChanged);
        QVERIFY(source.acceptDrop(drag.get(), 3)); // row 1 dropped above row 3 lands at index 3
        QCOMPARE(names(source.rows()), (QStringList { "r0", "r2", "r3", "r1" }));
        QCOMPARE(changed.count(), 1);

        std::unique_ptr<QMimeData> last(source.dragData({ 3 }));
        // Row 3 (r1) dropped after the last row stays where it is: acceptDrop still returns true,
        // but the order is unchanged.
        QVERIFY(source.acceptDrop(last.get(), 4)); // after the last row: unchanged
        QCOMPARE(names(source.rows()), (QStringList { "r0", "r2", "r3", "r1" }));

        std::unique_ptr<QMimeData> several(source.dragData({ 0, 2 }));
        QVERIFY(source.acceptDrop(several.get(), 0)); // only the last dragged row moves
        // Rows 0 and 2 were dragged; only row 2, r3, moves to the top.
        QCOMPARE(names(source.rows()), (QStringList { "r3", "r0", "r2", "r1" }));

        // A drag from another table changes nothing here.
        ArrayTableDataSource other;
        other.setObjectArray({ record("x") });
        std::unique_ptr<QMimeData> foreign(other.dragData({ 0 }));
        // The other table's drag is refused, and the row count stays at 4.
        QVERIFY(!source.acceptDrop(foreign.get(), 0));
        QCOMPARE(source.count(), 4);

        // The public flavour carries the records exactly.
        source.setDragFlavor(QStringLiteral("application/x-keepwall-filters"));
        std::unique_ptr<QMimeData> records(source.dragData({ 2 }));
        const QByteArray xml = records->data(QStringLiteral("application/x-keepwall-filters"));
        // The XML bytes are parsed back with valueFromXml; QByteArray's signed size is cast to
        // std::size_t for the view.
        const auto back = valueFromXml(std::string_view(xml.constData(), static_cast<std::size_t>(xml.size())));
        QVERIFY(back && back->array() && back->array()->size() == 1);
        // The payload is an array of exactly one record, equal to row 2 (r2).
        QCOMPARE(back->array()->front(), source.objectAtRow(2));
        source.setDragFlavor(QString());
        // With an empty flavour, dragData gives no data at all.
        QVERIFY(source.dragData({ 0 }) == nullptr);
    }
};

QTEST_MAIN(TableDataSourceTest)
#include "tst_tabledatasource.moc"
