/*
 * Exercises Properties, an int-keyed map of QVariant values that tells observers of each write,
 * calls a per-write hook and reads and writes a versioned stream format. The recording observers
 * write their notifications into a string log. HookedProperties appends its hook calls to the same
 * log, so a test can check the order of observer and hook calls for each key. The stream tests
 * build the expected bytes with QDataStream directly and compare hex dumps. They also feed cut and
 * corrupted streams to read(), expecting one of the two stream exceptions and the contents left
 * untouched. The last groups check the free conversion functions under a temporarily changed
 * default locale.
 */
#include "Properties.h"
#include "RecordingObservers.h"
#include "StreamableUnexpectedContentsException.h"
#include "StreamableVariantReader.h"
#include "StreamableVersionException.h"

#include <QDate>
#include <QtTest>

#include <cmath>
#include <limits>

namespace {

// An empty traits class; it serves only to instantiate Properties and the recording observer for
// these tests.
class TestTraits
{
};

using ValueMap = QMap<int, QVariant>;
using Observer = RecordingChangeObserver<TestTraits>;

// Logs every call of the per-write hook next to the observers' notifications.
class HookedProperties : public Properties<TestTraits>
{
public:
    explicit HookedProperties(QStringList* pLog)
        : m_pLog(pLog)
    {
    }

protected:
    // Runs after the observers of each written key have been told. bulk is set for writes made by
    // assign and clear for writes made by setValue.
    void propertySet(int key, bool bulk) override
    {
        m_pLog->append(QStringLiteral("set %1 %2").arg(key).arg(bulk ? "bulk" : "single"));
    }

private:
    // Not owned; the caller's log must outlive this object.
    QStringList* m_pLog;
};

// Serializes a container through its own write() into a fresh buffer, using QDataStream's default
// version and big-endian byte order.
QByteArray written(const Properties<TestTraits>& properties)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    properties.write(out);
    return bytes;
}

// Yields the bytes Qt writes for a QVariant, a type header followed by the value, so that single
// values can be spliced into hand-built streams.
QByteArray encoded(const QVariant& value)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << value;
    return bytes;
}

// A container stream (version 1, one entry under key 1) whose value is the given raw encoding.
QByteArray streamWithValue(const QByteArray& rawValue)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // Writes the version, the entry count and the key, in that order.
    out << qint32(1) << quint32(1) << qint32(1);
    // writeRawData adds no length prefix, so the value bytes sit exactly where read() expects the
    // entry's QVariant.
    out.writeRawData(rawValue.constData(), rawValue.size());
    return bytes;
}

// Big-endian 32-bit value, QDataStream's default order; used to write keys by hand.
QByteArray be32(quint32 value)
{
    QByteArray bytes;
    QDataStream(&bytes, QIODevice::WriteOnly) << value;
    return bytes;
}

// One value of each kind a configuration may hold, with gaps between the keys and an invalid
// QVariant under key 9.
ValueMap sampleValues()
{
    ValueMap values;
    values.insert(0, true);
    values.insert(1, QVariantList{49, 0, 51, 52});
    values.insert(2, 1000.0);
    values.insert(5, QStringLiteral("C:\\configs\\bench.vmc"));
    values.insert(7, QDate(2000, 1, 1));
    values.insert(9, QVariant());
    return values;
}

// Names which exception a damaged-stream row expects; the table stores it in an int column.
enum Failure { Unexpected, Version };

} // namespace

class tst_Properties : public QObject
{
    Q_OBJECT

private slots:
    void setValueNotifiesEveryWrite();
    void observersMayUnregisterDuringNotification();
    void assignNotifiesEveryKeyOfBothSides();
    void destructionAndCopies();

    void writeReadRoundTrip_data();
    void writeReadRoundTrip();
    void readRejectsDamagedStreams_data();
    void readRejectsDamagedStreams();
    void repeatedKeyKeepsTheLaterValue();

    void propertyToInt_data();
    void propertyToInt();
    void propertyToDouble_data();
    void propertyToDouble();
};

void tst_Properties::setValueNotifiesEveryWrite()
{
    // Observers outlive the container they watch.
    QStringList log;
    Observer first(&log, "a");
    Observer second(&log, "b");
    HookedProperties properties(&log);
    properties.addObserver(&first);
    properties.addObserver(&second);
    // The observer order is unspecified, which is why each log pass below checks only the first
    // two entries and does so as a set.
    properties.addObserver(&first); // held once

    properties.setValue(3, 7);
    const QStringList firstWrite = log;
    log.clear();
    properties.setValue(3, 7); // the same value still counts as a write

    // Both writes must log the same way: the two observers in either order, then the hook last.
    for (const QStringList& pass : {firstWrite, log}) {
        QCOMPARE(pass.size(), 3);
        QCOMPARE(QSet<QString>(pass.cbegin(), pass.cbegin() + 2),
                 (QSet<QString>{"a changed 3 QVariant(int, 7)", "b changed 3 QVariant(int, 7)"}));
        QCOMPARE(pass.last(), QStringLiteral("set 3 single"));
    }

    // Reading an absent key neither inserts it nor notifies.
    log.clear();
    // value() on a missing key returns an invalid QVariant, and values() still holds only key 3.
    QVERIFY(!properties.value(4).isValid());
    QCOMPARE(properties.values().keys(), QList<int>{3});
    QVERIFY(log.isEmpty());
}

void tst_Properties::observersMayUnregisterDuringNotification()
{
    QStringList log;
    Observer selfRemoving(&log, "self");
    Observer steady(&log, "steady");
    Observer late(&log, "late");
    // Each removes the other: whichever runs first must keep the other from being called.
    Observer left(&log, "left");
    Observer right(&log, "right");
    Properties<TestTraits> properties;
    // Removes itself and registers late while the notification loop is still running.
    selfRemoving.m_onChanged = [&](int) {
        properties.removeObserver(&selfRemoving);
        properties.addObserver(&late);
    };
    left.m_onChanged = [&](int) { properties.removeObserver(&right); };
    right.m_onChanged = [&](int) { properties.removeObserver(&left); };
    for (Observer* observer : {&selfRemoving, &steady, &left, &right})
        properties.addObserver(observer);

    properties.setValue(1, 1);
    QCOMPARE(log.count("self changed 1 QVariant(int, 1)"), 1);
    QCOMPARE(log.count("steady changed 1 QVariant(int, 1)"), 1);
    // Exactly one of left and right is called; which one depends on the order in which the
    // observers are visited.
    QCOMPARE(log.count("left changed 1 QVariant(int, 1)") +
                 log.count("right changed 1 QVariant(int, 1)"),
             1);
    QVERIFY(!log.join('\n').contains("late")); // registered during the pass: from the next one on

    log.clear();
    properties.setValue(1, 2);
    // self removed itself during the first pass, so the second write no longer reaches it.
    QVERIFY(!log.join('\n').contains("self"));
    QCOMPARE(log.count("steady changed 1 QVariant(int, 2)"), 1);
    QCOMPARE(log.count("late changed 1 QVariant(int, 2)"), 1);
}

void tst_Properties::assignNotifiesEveryKeyOfBothSides()
{
    QStringList log;
    Observer observer(&log, "o");
    HookedProperties target(&log);
    target.setValue(1, QStringLiteral("only here"));
    target.setValue(2, 20);
    Properties<TestTraits> source;
    source.setValue(2, 21);
    source.setValue(3, 2.5);
    target.addObserver(&observer);
    log.clear();

    // assign covers the keys of both containers and writes each one through the bulk path, so the
    // observers and the hook fire once per key.
    target.assign(source);

    // Key 1 vanished from the source: it stays, invalid, and its observers are told so.
    ValueMap expected;
    expected.insert(1, QVariant());
    expected.insert(2, 21);
    expected.insert(3, 2.5);
    QCOMPARE(dumpValues(target.values()), dumpValues(expected));
    // Three keys with two log lines each: one observer notice and one hook call.
    QCOMPARE(log.size(), 6);
    // Each key's hook runs right after that key's observers, marked as a bulk write.
    QStringList perKey;
    // Keys may arrive in any order, but each key's two lines stay adjacent. Pairing them and
    // sorting the pairs makes the comparison independent of that order.
    for (int i = 0; i < log.size(); i += 2)
        perKey << log.at(i) + " / " + log.at(i + 1);
    perKey.sort();
    QCOMPARE(perKey, (QStringList{"o changed 1 QVariant(Invalid) / set 1 bulk",
                                  "o changed 2 QVariant(int, 21) / set 2 bulk",
                                  "o changed 3 QVariant(double, 2.5) / set 3 bulk"}));
}

void tst_Properties::destructionAndCopies()
{
    QStringList log;
    Observer stays(&log, "stays");
    Observer leaves(&log, "leaves");
    // Allocated on the heap so that the test can delete it and check the destruction notice.
    auto* pOriginal = new Properties<TestTraits>;
    pOriginal->setValue(1, 5);
    pOriginal->addObserver(&stays);
    pOriginal->addObserver(&leaves);

    {
        // A temporary copy has the values but none of the observers: writing to it or dropping it
        // must not reach the original's observers.
        Properties<TestTraits> copy(*pOriginal);
        QCOMPARE(copy.value(1), QVariant(5));
        copy.setValue(1, 6);
    }
    QVERIFY(log.isEmpty());
    QCOMPARE(pOriginal->value(1), QVariant(5));

    // Only observers still registered when the container is destroyed receive the notice.
    pOriginal->removeObserver(&leaves);
    // The address is saved before delete and used only for comparison, never dereferenced.
    Properties<TestTraits>* const pExpected = pOriginal;
    delete pOriginal;
    QCOMPARE(log, QStringList{"stays destroyed"});
    // The observer stores the container pointer that came with the destruction notice.
    QCOMPARE(stays.m_pDestroyed, pExpected);
}

void tst_Properties::writeReadRoundTrip_data()
{
    QTest::addColumn<ValueMap>("values");

    QTest::newRow("configuration types") << sampleValues();
    QTest::newRow("empty") << ValueMap();
    ValueMap unusual;
    unusual.insert(-5, QVariant(QVariant::Int)); // a null int keeps its null flag
    unusual.insert(0, QString());
    unusual.insert(1, QString(""));
    unusual.insert(2, QStringList{"a", "", "c"});
    unusual.insert(3, QVariantMap{{"x", 1}, {"y", QVariantList{QVariantList{2.5}}}});
    unusual.insert(4, QByteArray("\x00\xff", 2));
    // -2^40, outside the int range, checks that a qlonglong keeps its type.
    unusual.insert(5, qlonglong(-1099511627776));
    // NaN never compares equal to itself; the byte comparison below still requires its exact bits
    // to come back.
    unusual.insert(6, std::numeric_limits<double>::quiet_NaN());
    // A key of 1 << 30 checks that large keys survive, and the UTC QDateTime must keep its time
    // spec through the stream.
    unusual.insert(1 << 30, QDateTime(QDate(2017, 2, 14), QTime(12, 30), Qt::UTC));
    QTest::newRow("unusual values") << unusual;
}

void tst_Properties::writeReadRoundTrip()
{
    QFETCH(ValueMap, values);
    Properties<TestTraits> original;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        original.setValue(it.key(), it.value());

    const QByteArray bytes = written(original);
    // Format version 1, then exactly Qt's own map encoding (count, then highest key first).
    QByteArray expected;
    QDataStream(&expected, QIODevice::WriteOnly) << qint32(1) << values;
    QCOMPARE(bytes.toHex(' '), expected.toHex(' '));
    QVERIFY(bytes.startsWith(QByteArray::fromHex("00000001")));

    QStringList log;
    Observer observer(&log, "o");
    Properties<TestTraits> restored;
    // A key absent from the stream: read() replaces the whole contents, so key 100 must be gone
    // afterwards.
    restored.setValue(100, QStringLiteral("replaced by the stream"));
    restored.addObserver(&observer);
    QDataStream in(bytes);
    restored.read(in);
    QCOMPARE(in.status(), QDataStream::Ok);
    // atEnd shows that read() consumed exactly the bytes it was given, no more and no fewer.
    QVERIFY(in.atEnd());
    QVERIFY(log.isEmpty()); // reading does not notify
    QCOMPARE(dumpValues(restored.values()), dumpValues(values));
    // Byte-identical when written again: types and null flags survived.
    QCOMPARE(written(restored).toHex(' '), bytes.toHex(' '));
}

void tst_Properties::readRejectsDamagedStreams_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("failure");
    QTest::addColumn<int>("version");

    Properties<TestTraits> sample;
    const ValueMap values = sampleValues();
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        sample.setValue(it.key(), it.value());
    const QByteArray complete = written(sample);
    // Every cut, including the empty stream and one cut inside the version.
    for (int length = 0; length < complete.size(); ++length) {
        // Every prefix, from 0 bytes up to one byte short of the full stream, must raise the
        // unexpected-contents exception. The version column is not checked for these rows.
        QTest::addRow("cut at %d", length) << complete.left(length) << int(Unexpected) << 0;
    }

    // A version other than 1 is refused with the version exception, which carries the value read;
    // 2 and -1 test one value above 1 and one below.
    QTest::newRow("container version 2")
        << QByteArray::fromHex("00000002 00000000") << int(Version) << 2;
    QTest::newRow("container version -1") << QByteArray::fromHex("ffffffff") << int(Version) << -1;

    // Counts and lengths that promise far more than the stream holds must fail without first
    // allocating for them.
    QTest::newRow("hostile entry count")
        << QByteArray::fromHex("00000001 7ffffff0 00000001") + encoded(1) << int(Unexpected) << 0;
    QTest::newRow("hostile list count")
        << streamWithValue(QByteArray::fromHex("00000009 00 7ffffff0") + encoded(1))
        << int(Unexpected) << 0;
    QTest::newRow("hostile string list count")
        << streamWithValue(QByteArray::fromHex("0000000b 00 fffffffe")) << int(Unexpected) << 0;
    QTest::newRow("hostile map count")
        << streamWithValue(QByteArray::fromHex("00000008 00 7ffffff0")) << int(Unexpected) << 0;
    QTest::newRow("hostile string length")
        << streamWithValue(QByteArray::fromHex("0000000a 00 fffffffe 0041")) << int(Unexpected)
        << 0;
    QTest::newRow("hostile byte array length")
        << streamWithValue(QByteArray::fromHex("0000000c 00 fffffff0 41")) << int(Unexpected) << 0;
    // An odd length is rejected even though enough bytes follow it.
    QTest::newRow("odd string length")
        << streamWithValue(QByteArray::fromHex("0000000a 00 00000003 004100")) << int(Unexpected)
        << 0;

    // Nesting deep enough to exhaust the stack if followed without limit.
    QByteArray nested;
    // 100000 levels, each a one-element list around the next; read() must give up with the
    // unexpected-contents exception rather than follow every level.
    for (int depth = 0; depth < 100000; ++depth)
        nested += QByteArray::fromHex("00000009 00 00000001");
    QTest::newRow("deeply nested lists") << streamWithValue(nested) << int(Unexpected) << 0;

    // A user type identified by its type name string; read() must refuse it.
    QByteArray userType = QByteArray::fromHex("00000400 00");
    {
        QDataStream out(&userType, QIODevice::Append);
        out << QByteArray("QObject*");
    }
    QTest::newRow("user type") << streamWithValue(userType) << int(Unexpected) << 0;
    QTest::newRow("unknown type id")
        << streamWithValue(QByteArray::fromHex("0000270f 00 00000000")) << int(Unexpected) << 0;
}

void tst_Properties::readRejectsDamagedStreams()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, failure);
    QFETCH(int, version);

    // Starts from non-empty contents so that the test can see a failed read change nothing.
    Properties<TestTraits> target;
    target.setValue(1, QStringLiteral("before"));
    target.setValue(4, 4.5);
    const ValueMap before = target.values();

    QDataStream in(bytes);
    bool thrown = false;
    try {
        // Only the two stream exceptions are caught here; if read() returns normally, thrown stays
        // false and the test fails.
        target.read(in);
    } catch (const StreamableUnexpectedContentsException& e) {
        thrown = true;
        QCOMPARE(failure, int(Unexpected));
        QVERIFY(!e.message().isEmpty());
    } catch (const StreamableVersionException& e) {
        thrown = true;
        QCOMPARE(failure, int(Version));
        // The version exception records where it was thrown and the version it read.
        QCOMPARE(e.sourceFile(), QStringLiteral("..\\..\\utils\\core\\include\\Properties"));
        QCOMPARE(e.line(), 112);
        QCOMPARE(e.version(), version);
    }
    QVERIFY(thrown);
    // A rejected stream leaves the values as they were.
    QCOMPARE(dumpValues(target.values()), dumpValues(before));
}

void tst_Properties::repeatedKeyKeepsTheLaterValue()
{
    // Qt's own reader would keep both entries in a multi-map and write both out again.
    QByteArray bytes = QByteArray::fromHex("00000001 00000002");
    // Two entries under key 3, with the values 1 and then 2.
    bytes += be32(3) + encoded(1) + be32(3) + encoded(2);
    Properties<TestTraits> target;
    QDataStream in(bytes);
    target.read(in);
    // read() keeps one entry per key, and the later value wins.
    QCOMPARE(target.values().size(), 1);
    QCOMPARE(target.value(3), QVariant(2));
}

void tst_Properties::propertyToInt_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<int>("expected");

    // Spaces inside and after the digits are ignored, and so are a no-break space and a tab. Under
    // de_DE a dot is taken as a group separator, so "1.000" gives 1000.
    QTest::newRow("digits with a space") << "C" << QVariant("1 000") << 1000;
    QTest::newRow("no-break space and tab")
        << "C" << QVariant(QString::fromUtf8("-2\u00a0500\t")) << -2500;
    QTest::newRow("locale grouping") << "de_DE" << QVariant("1.000") << 1000;
    QTest::newRow("not a number") << "C" << QVariant("ten") << 0;
    // A string with a fraction gives 0, while a double is truncated toward zero: 2.9 gives 2 and
    // -2.9 gives -2.
    QTest::newRow("fraction in a string") << "C" << QVariant("2.9") << 0;
    QTest::newRow("empty string") << "C" << QVariant(QString()) << 0;
    QTest::newRow("2.9") << "C" << QVariant(2.9) << 2;
    QTest::newRow("-2.9") << "C" << QVariant(-2.9) << -2;
    QTest::newRow("int") << "C" << QVariant(70000) << 70000;
    QTest::newRow("bool") << "C" << QVariant(true) << 1;
    // Invalid values, lists and NaN give 0. Doubles out of range clamp to the int limits: 1e20
    // gives INT_MAX and minus infinity gives INT_MIN.
    QTest::newRow("invalid") << "C" << QVariant() << 0;
    QTest::newRow("list") << "C" << QVariant(QVariantList{5}) << 0;
    QTest::newRow("NaN") << "C" << QVariant(std::nan("")) << 0;
    QTest::newRow("huge") << "C" << QVariant(1e20) << std::numeric_limits<int>::max();
    QTest::newRow("-inf") << "C" << QVariant(-std::numeric_limits<double>::infinity())
                          << std::numeric_limits<int>::min();
}

void tst_Properties::propertyToInt()
{
    QFETCH(QString, locale);
    QFETCH(QVariant, value);
    QFETCH(int, expected);
    // QLocale::setDefault affects the whole process, so it is reset right after the call and
    // before QCOMPARE can return early from the slot.
    QLocale::setDefault(QLocale(locale));
    const int result = ::propertyToInt(value);
    QLocale::setDefault(QLocale::c());
    QCOMPARE(result, expected);
}

void tst_Properties::propertyToDouble_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<double>("expected");

    // Surrounding spaces are accepted, de_DE reads the comma as the decimal point, and text that
    // cannot be parsed gives 0.0.
    QTest::newRow("C decimal point") << "C" << QVariant(" -1.5 ") << -1.5;
    QTest::newRow("German decimal comma") << "de_DE" << QVariant("1,2345") << 1.2345;
    QTest::newRow("not a number") << "C" << QVariant("volts") << 0.0;
    QTest::newRow("double") << "C" << QVariant(10.0) << 10.0;
    QTest::newRow("int") << "C" << QVariant(3) << 3.0;
}

void tst_Properties::propertyToDouble()
{
    QFETCH(QString, locale);
    QFETCH(QVariant, value);
    QFETCH(double, expected);
    QLocale::setDefault(QLocale(locale));
    const double result = ::propertyToDouble(value);
    QLocale::setDefault(QLocale::c());
    QCOMPARE(result, expected);
}

QTEST_GUILESS_MAIN(tst_Properties)
#include "tst_properties.moc"
