/*
 * Qt Test cases for the instrument's parameter blocks: their default values, byte layouts in each
 * direction, derived quantities such as voltage ranges, sample periods and zero offsets, length
 * checks on decoding, observer notifications and stream serialization. Most checks are
 * table-driven. A _data slot adds columns and rows, and its partner slot fetches them; the layout
 * slots with data rows all share checkLayout and its three columns. Values travel as maps from
 * property key to QVariant and are compared through dumpValues, so a stored type counts as well as
 * its value. withBlock turns a block name into a type so one generic lambda can run per block, and
 * recording observers append labelled lines to a QStringList that each test compares in order.
 */
#include "RecordingObservers.h"
#include "device/VelmoraDriverAnalogMUX.h"
#include "device/VelmoraDriverAnalogVoltageRange.h"
#include "device/VelmoraDriverDAC.h"
#include "device/VelmoraDriverEBITest.h"
#include "device/VelmoraDriverExtModule.h"
#include "device/VelmoraDriverInputInterface.h"
#include "device/VelmoraDriverPWM.h"
#include "device/VelmoraDriverSampling.h"
#include "device/VelmoraDriverUserData.h"

#include <QtTest>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

namespace {

using ValueMap = QMap<int, QVariant>;

// Bit flags for the direction column. checkLayout tests encoding when bit 1 is set and decoding
// when bit 2 is set, so Both (3) runs both halves on the same row. Rows marked one way hold values
// or bytes that do not survive the return trip.
enum Direction { Encode = 1, Decode = 2, Both = Encode | Decode };

// Takes the map by value and inserts each change into that copy, so the shared const defaults stay
// as they are. insert replaces an existing key, so a change overrides the default under that key,
// and a later change for one key wins over an earlier one.
ValueMap with(ValueMap values, std::initializer_list<std::pair<int, QVariant>> changes)
{
    for (const auto& change : changes)
        values.insert(change.first, change.second);
    return values;
}

// QByteArray::fromHex skips characters that are not hex digits, so the spaces in the test rows
// only group the fields and add no bytes.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// Builds the list form that the function-code properties hold, one int QVariant per element, so a
// list decoded from bytes can match a row's list under dumpValues.
QVariantList ints(std::initializer_list<int> values)
{
    QVariantList list;
    for (int value : values)
        list.append(value);
    return list;
}

// The defaults as described, with the types a configuration file stores.
const ValueMap InputInterfaceDefaults = {{0, false},
                                         {1, ints({0, 0, 0, 0})},
                                         {2, ints({0, 0, 0, 0})},
                                         {3, 0},
                                         {4, 0},
                                         {5, 200},
                                         {6, 0},
                                         {7, 0},
                                         {8, 200},
                                         {9, 0},
                                         {10, 0},
                                         {11, 0},
                                         {12, 0},
                                         {13, 0}};
const ValueMap VoltageRangeDefaults = {{0, 0}, {1, 0}};
const ValueMap MuxDefaults = {{0, 1}, {1, 1}, {2, 1}, {3, 1}};
// Sampling and ExtModule have no key 0, and DAC and PWM have no key 1. defaults() compares whole
// maps, so values() holds no entry under those keys.
const ValueMap SamplingDefaults = {{1, 5000}, {2, 10}, {3, 0}, {4, false}, {5, false}};
const ValueMap DacDefaults = {{0, 2}, {2, 1000.0}, {3, 1.0}, {4, 0.0}, {5, 0.0}, {6, 10.0}};
const ValueMap PwmDefaults = {{0, 10000}, {2, 50},    {3, 50}, {4, 50},
                              {5, 50},    {6, false}, {7, 0},  {8, 100}};
const ValueMap ExtModuleDefaults = {{1, false}, {2, false}};

// Columns read by checkLayout; direction is an int column, so rows convert their Direction value
// with int().
void addLayoutColumns()
{
    QTest::addColumn<ValueMap>("values");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("direction");
}

// Encode: a default block given the row's values must produce the row's bytes. Decode: the row's
// bytes must give exactly the row's values, types included.
template <class Block> void checkLayout()
{
    QFETCH(ValueMap, values);
    QFETCH(QByteArray, bytes);
    QFETCH(int, direction);
    if (direction & Encode) {
        // A fresh default block is used, so keys the row leaves out keep their defaults; QMap
        // iterates in key order, so setValue is applied in ascending key order.
        Block block;
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            block.setValue(it.key(), it.value());
        // Comparing hex text with spaces makes a failure show which byte differs.
        QCOMPARE(block.toBytes().toHex(' '), bytes.toHex(' '));
    }
    if (direction & Decode) {
        // fromBytes returns an empty optional when it refuses the bytes, as with a wrong length,
        // so a refused decode fails here.
        const std::optional<Block> block = Block::fromBytes(bytes);
        QVERIFY(block.has_value());
        // dumpValues on both sides makes QVariant types part of the comparison, which is why an
        // int 1000 and a double 1000.0 need separate rows.
        QCOMPARE(dumpValues(block->values()), dumpValues(values));
    }
}

// Declared but never defined, and used only inside decltype. There a const Block* converts to its
// Properties<Traits> base pointer, which deduces Traits; ChangeObserverOf then names the
// per-property observer type that fits that block.
template <class Traits> Traits traitsOf(const Properties<Traits>*);
template <class Block>
using ChangeObserverOf =
    RecordingChangeObserver<decltype(traitsOf(static_cast<const Block*>(nullptr)))>;

// What reading bytes into block did: "ok", "unexpected", or "version <file> <line> <version>".
template <class Block> QString readOutcome(Block& block, const QByteArray& bytes)
{
    // QDataStream over a const QByteArray only reads from it. The two stream exceptions are turned
    // into text so that one QCOMPARE checks which exception came and the file, line and version it
    // carries. Any other exception passes through.
    QDataStream in(bytes);
    try {
        block.read(in);
    } catch (const StreamableUnexpectedContentsException&) {
        return QStringLiteral("unexpected");
    } catch (const StreamableVersionException& e) {
        return QStringLiteral("version %1 %2 %3")
            .arg(e.sourceFile())
            .arg(e.line())
            .arg(e.version());
    }
    return QStringLiteral("ok");
}

// Carries a block type inside a value, so a generic lambda taking auto can recover it with
// decltype(tag)::Type.
template <class T> struct Tag {
    using Type = T;
};

// Calls f once with the Tag for the named block. EBITest is not among the names, so callers that
// test it handle it themselves. An unknown name records a failure, and QFAIL returns from
// withBlock without calling f.
template <class F> void withBlock(const QString& name, F&& f)
{
    if (name == QLatin1String("InputInterface"))
        f(Tag<VelmoraDriverInputInterface>());
    else if (name == QLatin1String("AnalogVoltageRange"))
        f(Tag<VelmoraDriverAnalogVoltageRange>());
    else if (name == QLatin1String("AnalogMUX"))
        f(Tag<VelmoraDriverAnalogMUX>());
    else if (name == QLatin1String("Sampling"))
        f(Tag<VelmoraDriverSampling>());
    else if (name == QLatin1String("DAC"))
        f(Tag<VelmoraDriverDAC>());
    else if (name == QLatin1String("PWM"))
        f(Tag<VelmoraDriverPWM>());
    else if (name == QLatin1String("UserData"))
        f(Tag<VelmoraDriverUserData>());
    else if (name == QLatin1String("ExtModule"))
        f(Tag<VelmoraDriverExtModule>());
    else
        QFAIL("unknown block");
}

// Offset of one user-data entry in the 300-byte area.
int userDataOffset(int periodIndex, int range, int table, int channel)
{
    // Period indices 0, 1 and 2 have their own slots, and later indices move down one. The helper
    // is only called with 0, 1, 2, 4 and 5, which fill five slots of seven ranges each. Example:
    // period 4, range 2, table 0, channel 1 gives 1 + (3 × 7 + 2) × 8 + 0 + 2 = 187.
    const int periodPosition = periodIndex < 3 ? periodIndex : periodIndex - 1;
    // After the one marker byte, each slot of period and range holds 8 bytes: two tables of two
    // channels of 16 bits each. The 35 slots end at byte 281.
    return 1 + (periodPosition * 7 + range) * 8 + table * 4 + channel * 2;
}

// Writes the value little-endian, low byte first, keeping only its low 16 bits, so a negative
// value such as -30000 goes out as its 16-bit two's complement.
void putInt16(QByteArray& bytes, int offset, int value)
{
    bytes[offset] = char(value & 0xFF);
    bytes[offset + 1] = char((value >> 8) & 0xFF);
}

// Builds the 300-byte area that a default block encodes to: the marker byte, then 35 groups of 8
// bytes (1 + 280 = 281), then 19 reserved zero bytes. In each group the first 4 bytes are the
// zero-offset table for both channels, all zero, and the last 4 are the second table.
QByteArray defaultUserDataBytes()
{
    QByteArray bytes = hex("58");
    for (int group = 0; group < 35; ++group)
        bytes += hex("00000000 1213 6202"); // 4882 and 610
    bytes += QByteArray(19, '\0');
    return bytes;
}

} // namespace

// Each private slot is a test function that QTest runs in declaration order; a slot named X_data
// fills the rows that slot X is run once for.
class tst_Blocks : public QObject
{
    Q_OBJECT

private slots:
    void defaults();

    void inputInterfaceLayout_data();
    void inputInterfaceLayout();
    void inputInterfaceSingleWrites();
    void voltageRangeLayout_data();
    void voltageRangeLayout();
    void voltageRangeTable_data();
    void voltageRangeTable();
    void muxLayout_data();
    void muxLayout();
    void muxDescribe_data();
    void muxDescribe();
    void samplingLayout_data();
    void samplingLayout();
    void samplingPeriods_data();
    void samplingPeriods();
    void samplingValidate_data();
    void samplingValidate();
    void samplingFrequencyHint_data();
    void samplingFrequencyHint();
    void dacLayout_data();
    void dacLayout();
    void dacReadBackUploadsUnchanged();
    void pwmLayout_data();
    void pwmLayout();
    void userDataLayout();
    void userDataZeroOffset_data();
    void userDataZeroOffset();
    void userDataSetZeroOffset_data();
    void userDataSetZeroOffset();
    void userDataResetAndAssign();
    void extModuleLayout_data();
    void extModuleLayout();
    void ebiTestRecord();

    void wrongLengthIsRejected_data();
    void wrongLengthIsRejected();
    void blockNotifications_data();
    void blockNotifications();
    void streams_data();
    void streams();
};

// Every block's default-constructed values() must equal the file-shaped maps above exactly, types
// included. UserData has no keyed values; its contents are reached only through its tables and
// toBytes.
void tst_Blocks::defaults()
{
    QCOMPARE(dumpValues(VelmoraDriverInputInterface().values()),
             dumpValues(InputInterfaceDefaults));
    QCOMPARE(dumpValues(VelmoraDriverAnalogVoltageRange().values()),
             dumpValues(VoltageRangeDefaults));
    QCOMPARE(dumpValues(VelmoraDriverAnalogMUX().values()), dumpValues(MuxDefaults));
    QCOMPARE(dumpValues(VelmoraDriverSampling().values()), dumpValues(SamplingDefaults));
    QCOMPARE(dumpValues(VelmoraDriverDAC().values()), dumpValues(DacDefaults));
    QCOMPARE(dumpValues(VelmoraDriverPWM().values()), dumpValues(PwmDefaults));
    QCOMPARE(dumpValues(VelmoraDriverExtModule().values()), dumpValues(ExtModuleDefaults));
    QVERIFY(VelmoraDriverUserData().values().isEmpty());
}

void tst_Blocks::inputInterfaceLayout_data()
{
    addLayoutColumns();
    using I = VelmoraDriverInputInterface;
    // 22 bytes: a flag, four DI codes, four DIO codes, four quadrature pulls, two 16-bit
    // little-endian counts (200 is c8 00), four event bytes and the acquisition mask.
    QTest::newRow("defaults") << InputInterfaceDefaults
                              << hex("00 00000000 00000000 00 00 00 00 c800 c800 0000000000")
                              << int(Both);
    // Distinct values everywhere show each field's offset; note the pulls grouped A, A, B, B.
    QTest::newRow("every field") << with(InputInterfaceDefaults,
                                         {{I::Channel2IsDac, true},
                                          {I::DigitalInputFunctions, ints({16, 17, 32, 33})},
                                          {I::DigitalIOFunctions, ints({49, 0, 0, 52})},
                                          {I::Quadrature1PullA, 0x11},
                                          {I::Quadrature2PullA, 0x12},
                                          {I::Quadrature1PullB, 0x13},
                                          {I::Quadrature2PullB, 0x14},
                                          {I::Quadrature1CountsPerRevolution, 15000},
                                          {I::Quadrature2CountsPerRevolution, 0x1234},
                                          {I::Event1Pull, 0x21},
                                          {I::Event2Pull, 0x22},
                                          {I::Event1Edge, 0x23},
                                          {I::Event2Edge, 0x24},
                                          {I::AcquisitionChannels, 0x3f}})
                                 << hex("01 10112021 30000030 11121314 983a 3412 21222324 3f")
                                 << int(Both);
    // Codes 49 to 52 all go out as 30 in their DIO byte. Decoding 30 at position p (counting from
    // 0) gives 49 + p back, which the Both direction checks for 49, 51 and 52.
    QTest::newRow("PWM outputs on DIO 1, 3, 4")
        << with(InputInterfaceDefaults, {{I::DigitalIOFunctions, ints({49, 0, 51, 52})}})
        << hex("00 00000000 30003030 00000000 c800 c800 0000000000") << int(Both);
    // The position, not the stored code, names the PWM output.
    QTest::newRow("PWM 2 stored on DIO 1")
        << with(InputInterfaceDefaults, {{I::DigitalIOFunctions, ints({50, 0, 0, 0})}})
        << hex("00 00000000 30000000 00000000 c800 c800 0000000000") << int(Encode);
    // Decode only: a flag byte of 02 must read as false, the row's default.
    QTest::newRow("flag byte 2 is not true")
        << InputInterfaceDefaults << hex("02 00000000 00000000 00000000 c800 c800 0000000000")
        << int(Decode);
    // 70000 is 0x11170. Its low 16 bits, 0x1170, go out as 70 11, so this count is cut to 16 bits
    // rather than held at 65535.
    QTest::newRow("counts above 16 bits")
        << with(InputInterfaceDefaults, {{I::Quadrature1CountsPerRevolution, 70000}})
        << hex("00 00000000 00000000 00000000 7011 c800 0000000000") << int(Encode);
    // Text is converted before encoding: "15 000", inner space included, becomes 15000 (98 3a),
    // and "3" becomes the mask byte 03.
    QTest::newRow("values typed as text")
        << with(InputInterfaceDefaults,
                {{I::Quadrature2CountsPerRevolution, "15 000"}, {I::AcquisitionChannels, "3"}})
        << hex("00 00000000 00000000 00000000 c800 983a 0000000003") << int(Encode);
    // A damaged configuration file may hold anything here; it must still give 22 bytes.
    QTest::newRow("lists of the wrong shape")
        << with(InputInterfaceDefaults, {{I::DigitalInputFunctions, ints({16})},
                                         {I::DigitalIOFunctions, QStringLiteral("not a list")}})
        << hex("00 10000000 00000000 00000000 c800 c800 0000000000") << int(Encode);
}

void tst_Blocks::inputInterfaceLayout()
{
    checkLayout<VelmoraDriverInputInterface>();
}

void tst_Blocks::inputInterfaceSingleWrites()
{
    using I = VelmoraDriverInputInterface;
    QStringList log;
    // A block observer reports whole-block changes under the label given here, so each of its log
    // lines reads "b blockChanged".
    RecordingBlockObserver<I> observer(&log, "b");
    I block;
    block.addBlockObserver(&observer);

    // Only the DI functions and the acquisition mask change what the I/O diagram draws.
    block.setValue(I::DigitalIOFunctions, ints({49, 0, 0, 0}));
    block.setValue(I::Quadrature1PullA, int(I::PullUp));
    QVERIFY(log.isEmpty());
    block.setValue(I::DigitalInputFunctions, ints({16, 0, 0, 0}));
    QCOMPARE(log, QStringList{"b blockChanged"});
    block.setValue(I::AcquisitionChannels, int(I::AcquireAdc1));
    // Each of the two writes adds exactly one line, so one setValue raises one blockChanged.
    QCOMPARE(log, (QStringList{"b blockChanged", "b blockChanged"}));
    // The observer records which block changed, here the block itself.
    QCOMPARE(observer.m_pChanged, &block);
}

void tst_Blocks::voltageRangeLayout_data()
{
    addLayoutColumns();
    // Two bytes, one range index per ADC in key order.
    QTest::newRow("defaults") << VoltageRangeDefaults << hex("0000") << int(Both);
    QTest::newRow("ranges 3 and 6") << ValueMap{{0, 3}, {1, 6}} << hex("0306") << int(Both);
    // Out of the table: stored, scaled and sent as the nearest range.
    QTest::newRow("out of table, set") << ValueMap{{0, 200}, {1, 7}} << hex("0606") << int(Encode);
    // Decoding clamps too: c8 (200) and 07 both read back as range 6, the last in the table, so
    // this row cannot run Both.
    QTest::newRow("out of table, read back")
        << ValueMap{{0, 6}, {1, 6}} << hex("c807") << int(Decode);
}

void tst_Blocks::voltageRangeLayout()
{
    checkLayout<VelmoraDriverAnalogVoltageRange>();
}

void tst_Blocks::voltageRangeTable_data()
{
    QTest::addColumn<QVariant>("range");
    QTest::addColumn<double>("fullScale");
    QTest::addColumn<double>("voltsPerCount");

    // Each row sets only the second ADC's range and expects its full scale in volts and the volts
    // of one count.
    QTest::newRow("0") << QVariant(0) << 10.0 << 0.01;
    QTest::newRow("1") << QVariant(1) << 5.0 << 0.0025;
    QTest::newRow("2") << QVariant(2) << 2.0 << 0.00125;
    QTest::newRow("3") << QVariant(3) << 1.0 << 0.0005;
    QTest::newRow("6") << QVariant(6) << 0.1 << 6.25e-5;
    // An instrument or a file may report a range outside the table: use the nearest one.
    QTest::newRow("7 from the instrument") << QVariant(7) << 0.1 << 6.25e-5;
    QTest::newRow("255 from the instrument") << QVariant(255) << 0.1 << 6.25e-5;
    // Below the table the first range is used: -1 reads as range 0, which is 10 V.
    QTest::newRow("-1 from a file") << QVariant(-1) << 10.0 << 0.01;
    // A string is converted first, so "4" selects range 4.
    QTest::newRow("text from a file") << QVariant("4") << 0.5 << 0.00025;
}

void tst_Blocks::voltageRangeTable()
{
    QFETCH(QVariant, range);
    QFETCH(double, fullScale);
    QFETCH(double, voltsPerCount);
    VelmoraDriverAnalogVoltageRange block;
    block.setValue(VelmoraDriverAnalogVoltageRange::Adc2Range, range);
    QCOMPARE(block.fullScale(VelmoraDriverAnalogVoltageRange::Adc2Range), fullScale);
    QCOMPARE(block.voltsPerCount(VelmoraDriverAnalogVoltageRange::Adc2Range), voltsPerCount);
    // What is sent is the range the samples are scaled with, and what is stored.
    const int sent = quint8(block.toBytes().at(1));
    QCOMPARE(VelmoraDriverAnalogVoltageRange::voltsPerCountOfRange(sent), voltsPerCount);
    // The stored value equals the byte sent, so a clamped range replaces the out-of-table value in
    // the block itself and not only in the bytes.
    QCOMPARE(propertyToInt(block.value(VelmoraDriverAnalogVoltageRange::Adc2Range)), sent);
    // The other channel keeps its own range.
    QCOMPARE(block.fullScale(VelmoraDriverAnalogVoltageRange::Adc1Range), 10.0);
}

void tst_Blocks::muxLayout_data()
{
    addLayoutColumns();
    // One byte per key: the two channels' functions first, then their two modes.
    QTest::newRow("defaults") << MuxDefaults << hex("01010101") << int(Both);
    QTest::newRow("currents, peak-peak on ADC 2")
        << ValueMap{{0, 2}, {1, 3}, {2, 1}, {3, 2}} << hex("02030102") << int(Both);
}

void tst_Blocks::muxLayout()
{
    checkLayout<VelmoraDriverAnalogMUX>();
}

void tst_Blocks::muxDescribe_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("channel");
    QTest::addColumn<QString>("text");

    // describe(channel) reads byte channel for the function word and byte 2 + channel for the mode
    // word. In 02 03 01 02, channel 1 pairs 03 with 02, which gives the peak-peak log current
    // text.
    QTest::newRow("defaults") << hex("01010101") << 0 << "Mux: absolute voltage";
    QTest::newRow("ADC 1 positive current") << hex("02030102") << 0 << "Mux: absolute log current";
    QTest::newRow("ADC 2 negative current") << hex("02030102") << 1 << "Mux: peak-peak log current";
    // Codes outside the tables come from the instrument: their word is left out.
    QTest::newRow("unknown mode") << hex("01010701") << 0 << "Mux: voltage";
    QTest::newRow("unknown function") << hex("01090102") << 1 << "Mux: peak-peak";
    // With both codes unknown, only the prefix is left.
    QTest::newRow("nothing known") << hex("00000000") << 1 << "Mux:";
    // A channel beyond the two gives the prefix alone.
    QTest::newRow("no such channel") << hex("01010101") << 2 << "Mux:";
}

void tst_Blocks::muxDescribe()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, channel);
    QFETCH(QString, text);
    const auto mux = VelmoraDriverAnalogMUX::fromBytes(reply);
    QVERIFY(mux.has_value());
    QCOMPARE(mux->describe(channel), text);
}

void tst_Blocks::samplingLayout_data()
{
    addLayoutColumns();
    // Four bytes: the period index, the sample count little-endian (5000 is 88 13), and the key 3
    // byte.
    QTest::newRow("defaults") << SamplingDefaults << hex("0a881300") << int(Both);
    QTest::newRow("2 s, 15000 samples, on event")
        << with(SamplingDefaults, {{1, 15000}, {2, 18}, {3, 1}}) << hex("12983a01") << int(Both);
    // The limit flags stay in the program; a decoded block starts with both cleared.
    QTest::newRow("flags are not sent")
        << with(SamplingDefaults, {{4, true}, {5, true}}) << hex("0a881300") << int(Encode);
    // Beyond the table or the field: the nearest period, the largest count, never wrapped.
    QTest::newRow("period beyond the table")
        << with(SamplingDefaults, {{2, 25}}) << hex("12881300") << int(Encode);
    // Decoding an index beyond the table clamps it as well: ff reads back as 18 (0x12), the last
    // period.
    QTest::newRow("period from the instrument beyond the table")
        << with(SamplingDefaults, {{2, 18}}) << hex("ff881300") << int(Decode);
    // 70000 saturates to ff ff here, where the input interface's counts keep only their low 16
    // bits.
    QTest::newRow("count beyond 16 bits")
        << with(SamplingDefaults, {{1, 70000}}) << hex("0affff00") << int(Encode);
}

void tst_Blocks::samplingLayout()
{
    checkLayout<VelmoraDriverSampling>();
}

void tst_Blocks::samplingPeriods_data()
{
    QTest::addColumn<QVariant>("period");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("label");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<double>("duration");

    // Each row gives the period index, the count, the label, one period in seconds and the run
    // length, which is count × period: 5000 × 0.005 s = 25 s.
    QTest::newRow("defaults") << QVariant(10) << 5000 << "5 ms" << 0.005 << 25.0;
    QTest::newRow("shortest") << QVariant(0) << 100 << "2 us" << 0.000002 << 0.0002;
    QTest::newRow("sweep minimum") << QVariant(7) << 1000 << "500 us" << 0.0005 << 0.5;
    QTest::newRow("peak-peak minimum") << QVariant(11) << 1000 << "10 ms" << 0.01 << 10.0;
    QTest::newRow("longest") << QVariant(18) << 25000 << "2 s" << 2.0 << 50000.0;
    // Out of the table (instrument reply or file): the nearest period.
    QTest::newRow("19") << QVariant(19) << 10 << "2 s" << 2.0 << 20.0;
    QTest::newRow("255") << QVariant(255) << 10 << "2 s" << 2.0 << 20.0;
    // Below the table the first period is used: -3 reads as index 0, which is 2 us.
    QTest::newRow("-3") << QVariant(-3) << 10 << "2 us" << 0.000002 << 0.00002;
    // A string index is converted, so "12" names the 20 ms period.
    QTest::newRow("text") << QVariant("12") << 10 << "20 ms" << 0.02 << 0.2;
    // The count field has 16 bits: the run is as long as the count that is sent.
    QTest::newRow("count beyond 16 bits") << QVariant(10) << 70000 << "5 ms" << 0.005 << 327.675;
}

void tst_Blocks::samplingPeriods()
{
    QFETCH(QVariant, period);
    QFETCH(int, count);
    QFETCH(QString, label);
    QFETCH(double, seconds);
    QFETCH(double, duration);
    VelmoraDriverSampling block;
    block.setValue(VelmoraDriverSampling::SamplePeriod, period);
    block.setValue(VelmoraDriverSampling::SampleCount, count);
    QCOMPARE(block.periodLabel(), label);
    QCOMPARE(block.periodSeconds(), seconds);
    QCOMPARE(block.duration(), duration);
    // The bytes sent say what the label and the duration say; the stored index is in the table.
    const QByteArray bytes = block.toBytes();
    QCOMPARE(VelmoraDriverSampling::periodLabelOf(quint8(bytes.at(0))), label);
    // The count is rebuilt little-endian from bytes 1 and 2; << binds tighter than |, so byte 2 is
    // shifted before the OR. For the 70000 row the bytes hold 65535, and 65535 × 0.005 = 327.675
    // s.
    QCOMPARE((quint8(bytes.at(1)) | quint8(bytes.at(2)) << 8) * seconds, duration);
    QCOMPARE(VelmoraDriverSampling::periodLabelOf(
                 propertyToInt(block.value(VelmoraDriverSampling::SamplePeriod))),
             label);
    // The stored index itself is clamped into the table, not only its label and its bytes.
    QVERIFY(propertyToInt(block.value(VelmoraDriverSampling::SamplePeriod)) >= 0);
    QVERIFY(propertyToInt(block.value(VelmoraDriverSampling::SamplePeriod)) <
            VelmoraDriverSampling::PeriodCount);
}

void tst_Blocks::samplingValidate_data()
{
    QTest::addColumn<QVariant>("period");
    QTest::addColumn<bool>("sweep");
    QTest::addColumn<bool>("peakPeak");
    QTest::addColumn<int>("expectedPeriod");
    QTest::addColumn<QString>("message");

    // Sweep raises the period to at least index 7 (500 us), and peak-peak raises it to at least
    // index 11 (10 ms). When both are set the higher limit applies, and a period already at or
    // above its limit stays.
    QTest::newRow("peak-peak raises 0")
        << QVariant(0) << false << true << 11 << "The minimum sample period is limited to 10 ms.";
    QTest::newRow("sweep keeps 9") << QVariant(9) << true << false << 9 << QString();
    QTest::newRow("sweep raises 3")
        << QVariant(3) << true << false << 7 << "The minimum sample period is limited to 500 us.";
    QTest::newRow("peak-peak wins over sweep")
        << QVariant(8) << true << true << 11 << "The minimum sample period is limited to 10 ms.";
    QTest::newRow("exactly the limit") << QVariant(11) << false << true << 11 << QString();
    QTest::newRow("no flags keep 0") << QVariant(0) << false << false << 0 << QString();
    // The text "5" is converted and then compared with the sweep limit, so it is raised to 7.
    QTest::newRow("text from a file")
        << QVariant("5") << true << false << 7 << "The minimum sample period is limited to 500 us.";
}

void tst_Blocks::samplingValidate()
{
    QFETCH(QVariant, period);
    QFETCH(bool, sweep);
    QFETCH(bool, peakPeak);
    QFETCH(int, expectedPeriod);
    QFETCH(QString, message);
    using S = VelmoraDriverSampling;
    QStringList log;
    ChangeObserverOf<S> observer(&log, "o");
    S block;
    block.setValue(S::SamplePeriod, period);
    block.setValue(S::SweepActive, sweep);
    block.setValue(S::PeakPeakActive, peakPeak);
    // The observer is added only after the three writes, so the log holds only what validate
    // itself changes.
    block.addObserver(&observer);

    const S::Adjustments adjustments = block.validate();

    if (message.isEmpty()) {
        QVERIFY(adjustments.isEmpty());
        QVERIFY(log.isEmpty());
        QCOMPARE(block.value(S::SamplePeriod), period);
        return;
    }
    // Each adjustment pairs the message with the key it changed, here key 2, the sample period.
    QCOMPARE(adjustments, (S::Adjustments{qMakePair(message, 2)}));
    // The corrected period is stored as an int, as the logged QVariant(int, ...) shows.
    QCOMPARE(block.value(S::SamplePeriod), QVariant(expectedPeriod));
    // The new value first, then why it was corrected.
    QCOMPARE(log, (QStringList{QStringLiteral("o changed 2 QVariant(int, %1)").arg(expectedPeriod),
                               "o adjusted 2 " + message}));
}

void tst_Blocks::samplingFrequencyHint_data()
{
    QTest::addColumn<int>("period");
    QTest::addColumn<QByteArray>("mux");
    QTest::addColumn<int>("channel");
    QTest::addColumn<QString>("hint");

    // In these rows each hint is one fifth of the sample rate: 2 us gives 100 kHz, 100 us gives 2
    // kHz, and 5 ms gives 40 Hz.
    QTest::newRow("2 us absolute")
        << 0 << hex("01010101") << 0 << "Maximum signal frequency: 100 kHz";
    QTest::newRow("100 us absolute")
        << 5 << hex("01010101") << 1 << "Maximum signal frequency: 2 kHz";
    QTest::newRow("5 ms absolute")
        << 10 << hex("01010101") << 0 << "Maximum signal frequency: 40 Hz";
    QTest::newRow("1 ms absolute, just below 1 kHz")
        << 8 << hex("01010101") << 0 << "Maximum signal frequency: 200 Hz";
    // Peak-peak mode on the requested channel (byte 3 is 02 for channel 1) gives a frequency range
    // instead of a maximum.
    QTest::newRow("10 ms peak-peak on ADC 2")
        << 11 << hex("01010102") << 1 << "Peak-peak frequency: 100 Hz to 1 kHz";
    // Channel 0 reads its own mode byte, byte 2 (01), so the same block gives the plain maximum:
    // 10 ms gives 20 Hz.
    QTest::newRow("ADC 1 mode is read for channel 0")
        << 11 << hex("01010102") << 0 << "Maximum signal frequency: 20 Hz";
    // Index 40 is clamped to the longest period when it is set, as samplingPeriods checks, and the
    // hint expected for it is 0 Hz.
    QTest::newRow("period beyond the table")
        << 40 << hex("01010101") << 0 << "Maximum signal frequency: 0 Hz";
}

void tst_Blocks::samplingFrequencyHint()
{
    QFETCH(int, period);
    QFETCH(QByteArray, mux);
    QFETCH(int, channel);
    QFETCH(QString, hint);
    VelmoraDriverSampling block;
    block.setValue(VelmoraDriverSampling::SamplePeriod, period);
    const auto muxBlock = VelmoraDriverAnalogMUX::fromBytes(mux);
    QVERIFY(muxBlock.has_value());
    // The hint depends on the sampling period and on the mux mode of the channel asked for.
    QCOMPARE(block.signalFrequencyHint(*muxBlock, channel), hint);
}

void tst_Blocks::dacLayout_data()
{
    addLayoutColumns();
    using D = VelmoraDriverDAC;
    // Eleven bytes: the waveform, then little-endian 16-bit fields for frequency in Hz, amplitude,
    // offset, sweep start and sweep end, with voltages in millivolts. 1.0 V is 1000 (e8 03) and 10
    // V is 10000 (10 27).
    const QByteArray defaultBytes = hex("02 e803 e803 0000 0000 1027");
    QTest::newRow("defaults") << DacDefaults << defaultBytes << int(Encode);
    // Decoded, the frequency is an int; both encode alike.
    QTest::newRow("defaults decoded")
        << with(DacDefaults, {{D::DacFrequency, 1000}}) << defaultBytes << int(Both);
    // The offset is signed: -1.5 V is -1500 mV, which is 0xfa24, sent as 24 fa.
    QTest::newRow("offset -1.5 V")
        << with(DacDefaults, {{D::DacFrequency, 1000}, {D::DacOffset, -1.5}})
        << hex("02 e803 e803 24fa 0000 1027") << int(Both);
    // The amplitude field holds no sign, so -2 V goes out as 0.
    QTest::newRow("negative amplitude") << with(DacDefaults, {{D::DacAmplitude, -2.0}})
                                        << hex("02 e803 0000 0000 0000 1027") << int(Encode);
    // Millivolts drop their fraction toward zero: 1.2345 V gives 1234 (d2 04), and -1.2345 V gives
    // -1234 (2e fb).
    QTest::newRow("millivolts are truncated")
        << with(DacDefaults, {{D::DacOffset, 1.2345}, {D::DacSweepStart, -1.2345}})
        << hex("02 e803 e803 d204 2efb 1027") << int(Encode);
    // 1.005 is 1.00499999... as a double: still 1005 mV, both ways.
    QTest::newRow("1.005 V keeps its millivolts")
        << with(DacDefaults, {{D::DacFrequency, 1000},
                              {D::DacAmplitude, 1.005},
                              {D::DacOffset, 1.005},
                              {D::DacSweepStart, -1.005},
                              {D::DacSweepEnd, 4.35}})
        << hex("02 e803 ed03 ed03 13fc fe10") << int(Both);
    // 100000 Hz does not fit in 16 bits and goes out as ff ff, the largest value.
    QTest::newRow("frequency saturates") << with(DacDefaults, {{D::DacFrequency, 100000}})
                                         << hex("02 ffff e803 0000 0000 1027") << int(Encode);
    // These are the ends of each field: an amplitude of 65.535 V is ff ff, and sweep ends of
    // -32.768 V and 32.767 V are 00 80 and ff 7f. The frequency 25000 is a8 61, and the waveform
    // byte carries 100 as 64.
    QTest::newRow("sweep with every field")
        << ValueMap{{D::DacWaveform, 100}, {D::DacFrequency, 25000},    {D::DacAmplitude, 65.535},
                    {D::DacOffset, -10.0}, {D::DacSweepStart, -32.768}, {D::DacSweepEnd, 32.767}}
        << hex("64 a861 ffff f0d8 0080 ff7f") << int(Both);
    // Text is converted first: "2 500" becomes 2500 (c4 09), and " -0.25" becomes -250 mV (06 ff).
    QTest::newRow("values typed as text")
        << with(DacDefaults, {{D::DacFrequency, "2 500"}, {D::DacOffset, " -0.25"}})
        << hex("02 c409 e803 06ff 0000 1027") << int(Encode);
    // Beyond a field's range a voltage goes out as the nearest end, never with its sign flipped.
    QTest::newRow("voltages beyond the fields")
        << with(DacDefaults, {{D::DacAmplitude, 70.0},
                              {D::DacOffset, -40.0},
                              {D::DacSweepStart, std::numeric_limits<double>::quiet_NaN()},
                              {D::DacSweepEnd, std::numeric_limits<double>::infinity()}})
        << hex("02 e803 ffff 0080 0000 ff7f") << int(Encode);
}

void tst_Blocks::dacLayout()
{
    checkLayout<VelmoraDriverDAC>();
}

// Decodes every 16-bit pattern placed in all four voltage fields at once, and requires toBytes to
// give the reply back unchanged. The millivolt-to-volt conversion and back must therefore lose
// nothing, for signed and unsigned fields alike.
void tst_Blocks::dacReadBackUploadsUnchanged()
{
    // Every field value the instrument can report goes back as the same bytes.
    QByteArray reply = hex("02 e803 0000 0000 0000 0000");
    // 65536 patterns. Offsets 3, 5, 7 and 9 are the amplitude, offset and two sweep ends, which
    // follow the waveform byte and the frequency.
    for (int field = 0; field <= 0xFFFF; ++field) {
        for (int offset : {3, 5, 7, 9})
            putInt16(reply, offset, field);
        const std::optional<VelmoraDriverDAC> block = VelmoraDriverDAC::fromBytes(reply);
        QVERIFY(block.has_value());
        // QFAIL stops at the first pattern that differs and reports it with the bytes produced.
        if (block->toBytes() != reply)
            QFAIL(qPrintable(QStringLiteral("field %1 came back as %2")
                                 .arg(field)
                                 .arg(QString::fromLatin1(block->toBytes().toHex(' ')))));
    }
}

void tst_Blocks::pwmLayout_data()
{
    addLayoutColumns();
    using P = VelmoraDriverPWM;
    // Nine bytes: the frequency little-endian (10000 is 10 27), four duty cycles in percent (50 is
    // 32), the sweep flag, then the sweep start and end (100 is 64).
    const QByteArray defaultBytes = hex("1027 32 32 32 32 00 00 64");
    QTest::newRow("defaults") << PwmDefaults << defaultBytes << int(Both);
    // 65000 Hz is 0xfde8, sent as e8 fd; each later byte carries its value directly.
    QTest::newRow("every field") << ValueMap{{P::PwmFrequency, 65000}, {P::Pwm1DutyCycle, 1},
                                             {P::Pwm2DutyCycle, 2},    {P::Pwm3DutyCycle, 3},
                                             {P::Pwm4DutyCycle, 4},    {P::PwmSweep, true},
                                             {P::PwmSweepStart, 5},    {P::PwmSweepEnd, 95}}
                                 << hex("e8fd 01 02 03 04 01 05 5f") << int(Both);
    // 16 bits carry at most 65535 Hz; more saturates instead of wrapping (100000 -> 34464).
    QTest::newRow("100000 Hz saturated") << with(PwmDefaults, {{P::PwmFrequency, 100000}})
                                         << hex("ffff 32 32 32 32 00 00 64") << int(Encode);
    // 65535 is the largest frequency that round-trips.
    QTest::newRow("65535 Hz") << with(PwmDefaults, {{P::PwmFrequency, 65535}})
                              << hex("ffff 32 32 32 32 00 00 64") << int(Both);
    // A negative frequency is held at 0.
    QTest::newRow("negative frequency") << with(PwmDefaults, {{P::PwmFrequency, -5}})
                                        << hex("0000 32 32 32 32 00 00 64") << int(Encode);
    // Duty and sweep values are held to 0 to 100: 300 and 256 go out as 64 (100), and -1 as 00.
    QTest::newRow("duty cycles beyond 0 to 100 %")
        << with(PwmDefaults,
                {{P::Pwm1DutyCycle, 300}, {P::Pwm2DutyCycle, -1}, {P::PwmSweepEnd, 256}})
        << hex("1027 64 00 32 32 00 00 64") << int(Encode);
    // Only bit 0 of the sweep byte is the flag.
    QTest::newRow("sweep byte 0xFE")
        << PwmDefaults << hex("1027 32 32 32 32 fe 00 64") << int(Decode);
    QTest::newRow("sweep byte 0x03") << with(PwmDefaults, {{P::PwmSweep, true}})
                                     << hex("1027 32 32 32 32 03 00 64") << int(Decode);
}

void tst_Blocks::pwmLayout()
{
    checkLayout<VelmoraDriverPWM>();
}

void tst_Blocks::userDataLayout()
{
    const QByteArray defaults = defaultUserDataBytes();
    // 1 + 35 × 8 + 19 = 300.
    QCOMPARE(defaults.size(), 300);
    QCOMPARE(VelmoraDriverUserData().toBytes().toHex(' '), defaults.toHex(' '));

    // An area without the marker was never calibrated: the defaults, not an error.
    QByteArray unmarked(300, '\x5a');
    // Byte 0 is not 0x58, the marker that the default bytes start with.
    unmarked[0] = '\0';
    const auto decoded = VelmoraDriverUserData::fromBytes(unmarked);
    QVERIFY(decoded.has_value());
    QCOMPARE(decoded->toBytes().toHex(' '), defaults.toHex(' '));
    // The zero offset of an uncalibrated block is 0.
    QCOMPARE(decoded->zeroOffset(1, 6, 5), 0.0);

    // Distinct values in every entry survive decoding and encoding; the reserved tail goes back
    // as zeros whatever the instrument had there.
    QByteArray reply(300, '\x7e');
    reply[0] = '\x58';
    // 140 entries, 35 groups of four. The values run from -30000 to 25183 (139 × 397 - 30000), all
    // distinct and all within signed 16 bits.
    for (int entry = 0; entry < 140; ++entry)
        putInt16(reply, 1 + 2 * entry, entry * 397 - 30000);
    const auto calibrated = VelmoraDriverUserData::fromBytes(reply);
    QVERIFY(calibrated.has_value());
    // The first 281 bytes are the marker and the 280 entry bytes; the 0x7e tail comes back as 19
    // zero bytes.
    QByteArray expected = reply.left(281);
    expected += QByteArray(19, '\0');
    QCOMPARE(calibrated->toBytes().toHex(' '), expected.toHex(' '));

    // The order of the entries: period, then range, then table, then channel.
    const auto entryAt = [&reply](int offset) {
        return qint16(quint8(reply.at(offset)) | (quint8(reply.at(offset + 1)) << 8));
    };
    // zeroOffsetTable is indexed by channel, then range, then period index, and holds the raw
    // table-0 entries; period index 4 sits in slot 3 of the bytes.
    QCOMPARE(calibrated->zeroOffsetTable().value(1).value(2).value(4),
             entryAt(userDataOffset(4, 2, 0, 1)));
    // secondTable is indexed the same way over the table-1 entries.
    QCOMPARE(calibrated->secondTable().value(0).value(6).value(5),
             entryAt(userDataOffset(5, 6, 1, 0)));
    // zeroOffset takes channel, range and period index and returns the entry divided by 10.
    QCOMPARE(calibrated->zeroOffset(0, 3, 1), entryAt(userDataOffset(1, 3, 0, 0)) / 10.0);
}

void tst_Blocks::userDataZeroOffset_data()
{
    QTest::addColumn<int>("periodIndex");
    QTest::addColumn<double>("offset");

    // Channel 1, range 3 holds 10, 15, 20, 41 and -55 tenths at periods 0, 1, 2, 4 and 5.
    QTest::newRow("0") << 0 << 1.0;
    QTest::newRow("2") << 2 << 2.0;
    // Period 3 has no entry and takes the mean of periods 2 and 4: (20 + 41) / 2 = 30.5 tenths,
    // which is 3.05.
    QTest::newRow("3 between 2 and 4") << 3 << 3.05;
    QTest::newRow("4") << 4 << 4.1;
    QTest::newRow("5") << 5 << -5.5;
    // Periods above 5 use the entry of period 5.
    QTest::newRow("9 shares 5") << 9 << -5.5;
    QTest::newRow("18 shares 5") << 18 << -5.5;
    // A negative period index finds no entry and gives 0.
    QTest::newRow("-1 has no entry") << -1 << 0.0;
}

void tst_Blocks::userDataZeroOffset()
{
    QFETCH(int, periodIndex);
    QFETCH(double, offset);
    QByteArray reply = defaultUserDataBytes();
    // Pairs of period index and raw tenths, all written to table 0, channel 1, range 3 of the
    // default bytes.
    const QList<QPair<int, int>> entries = {{0, 10}, {1, 15}, {2, 20}, {4, 41}, {5, -55}};
    for (const auto& entry : entries)
        putInt16(reply, userDataOffset(entry.first, 3, 0, 1), entry.second);
    const auto userData = VelmoraDriverUserData::fromBytes(reply);
    QVERIFY(userData.has_value());
    QCOMPARE(userData->zeroOffset(1, 3, periodIndex), offset);
    // The other channel and range keep their own (zero) offsets.
    QCOMPARE(userData->zeroOffset(0, 3, periodIndex), 0.0);
    QCOMPARE(userData->zeroOffset(1, 2, periodIndex), 0.0);
}

void tst_Blocks::userDataSetZeroOffset_data()
{
    QTest::addColumn<double>("counts");
    QTest::addColumn<int>("stored");

    // The stored value is ten times the argument with its fraction dropped toward zero: -1.27
    // gives -12.7, stored as -12.
    QTest::newRow("-1.27") << -1.27 << -12;
    QTest::newRow("3.05") << 3.05 << 30;
    QTest::newRow("largest") << 3276.7 << 32767;
    // Beyond 16 bits the offset saturates instead of wrapping to the other sign.
    QTest::newRow("too large") << 5000.0 << 32767;
    // -1e9 is held at -32768, the lowest signed 16-bit value.
    QTest::newRow("too small") << -1e9 << -32768;
    // NaN is stored as 0.
    QTest::newRow("NaN") << std::nan("") << 0;
}

void tst_Blocks::userDataSetZeroOffset()
{
    QFETCH(double, counts);
    QFETCH(int, stored);
    VelmoraDriverUserData userData;
    userData.setZeroOffset(0, 2, 1, counts);
    QCOMPARE(int(userData.zeroOffsetTable().value(0).value(2).value(1)), stored);
    QCOMPARE(userData.zeroOffset(0, 2, 1), stored / 10.0);
    const QByteArray bytes = userData.toBytes();
    // Period index 1, range 2, table 0, channel 0 gives 1 + (1 × 7 + 2) × 8 = 73.
    const int offset = userDataOffset(1, 2, 0, 0);
    // The bytes hold the same stored value, read back as signed 16 bits.
    QCOMPARE(qint16(quint8(bytes.at(offset)) | (quint8(bytes.at(offset + 1)) << 8)),
             qint16(stored));
}

void tst_Blocks::userDataResetAndAssign()
{
    VelmoraDriverUserData calibrated;
    calibrated.setZeroOffset(1, 6, 5, 12.5);
    QStringList log;
    RecordingBlockObserver<VelmoraDriverUserData> observer(&log, "b");
    VelmoraDriverUserData target;
    target.addBlockObserver(&observer);

    // assign copies the other block's tables and raises a single blockChanged.
    target.assign(calibrated);
    QCOMPARE(log, QStringList{"b blockChanged"});
    QCOMPARE(target.zeroOffset(1, 6, 5), 12.5);
    QCOMPARE(target.toBytes(), calibrated.toBytes());

    // resetZeroOffsets gives the default area back, second table included. The source of the
    // earlier assign keeps its offset, so assign left the two blocks independent.
    target.resetZeroOffsets();
    QCOMPARE(target.toBytes().toHex(' '), defaultUserDataBytes().toHex(' '));
    QCOMPARE(calibrated.zeroOffset(1, 6, 5), 12.5);
}

void tst_Blocks::extModuleLayout_data()
{
    addLayoutColumns();
    // Two bytes, one per module: key 1 is byte 0 and key 2 is byte 1, and a set key encodes as 01.
    QTest::newRow("none") << ExtModuleDefaults << hex("0000") << int(Both);
    // Any nonzero byte reads as present, such as 05 here and ff and 80 in the last row, so those
    // rows are decode only.
    QTest::newRow("ADC 2 only") << ValueMap{{1, false}, {2, true}} << hex("0005") << int(Decode);
    QTest::newRow("ADC 1 only") << ValueMap{{1, true}, {2, false}} << hex("0100") << int(Both);
    QTest::newRow("both") << ValueMap{{1, true}, {2, true}} << hex("ff80") << int(Decode);
}

void tst_Blocks::extModuleLayout()
{
    checkLayout<VelmoraDriverExtModule>();
    // After the layout check the row is fetched again to test isModulePresent. Index 0 follows key
    // 1, index 1 follows key 2, and indices outside 0 and 1 report false.
    QFETCH(ValueMap, values);
    QFETCH(QByteArray, bytes);
    const auto block = VelmoraDriverExtModule::fromBytes(bytes);
    QVERIFY(block.has_value());
    QCOMPARE(block->isModulePresent(0), values.value(1).toBool());
    QCOMPARE(block->isModulePresent(1), values.value(2).toBool());
    QVERIFY(!block->isModulePresent(2));
    QVERIFY(!block->isModulePresent(-1));
}

void tst_Blocks::ebiTestRecord()
{
    // Four bytes of result, little-endian (78 56 34 12 is 0x12345678), then 20 bytes of text.
    // Passing a size to QByteArray keeps the embedded zeros.
    QByteArray reply = hex("78563412");
    reply += QByteArray("bus ok\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20);
    auto record = VelmoraDriverEBITest::fromBytes(reply);
    QVERIFY(record.has_value());
    QCOMPARE(record->result(), quint32(0x12345678));
    // The text ends at its first zero byte.
    QCOMPARE(record->text(), QStringLiteral("bus ok"));
    // Encoding restores the zero padding and gives all 24 bytes back.
    QCOMPARE(record->toBytes(), reply);

    // No terminating zero, and bytes above 0x7F: the text keeps every byte.
    reply = hex("ffffffff") + QByteArray(19, 'A') + hex("e9");
    record = VelmoraDriverEBITest::fromBytes(reply);
    QVERIFY(record.has_value());
    QCOMPARE(record->result(), quint32(0xFFFFFFFF));
    QCOMPARE(record->text().size(), 20);
    // Each byte becomes one character that toLatin1 turns back into the same byte, 0xe9 included.
    QCOMPARE(record->text().toLatin1(), QByteArray(19, 'A') + hex("e9"));
}

void tst_Blocks::wrongLengthIsRejected_data()
{
    QTest::addColumn<QString>("block");
    QTest::addColumn<int>("size");
    const QList<QPair<QString, int>> blocks = {{"InputInterface", 22},
                                               {"AnalogVoltageRange", 2},
                                               {"AnalogMUX", 4},
                                               {"Sampling", 4},
                                               {"DAC", 11},
                                               {"PWM", 9},
                                               {"UserData", 300},
                                               {"ExtModule", 2},
                                               {"EBITest", 24}};
    for (const auto& block : blocks)
        QTest::addRow("%s", qPrintable(block.first)) << block.first << block.second;
}

void tst_Blocks::wrongLengthIsRejected()
{
    QFETCH(QString, block);
    QFETCH(int, size);
    // Each length is decoded from a buffer of exactly that size, so any read past it is caught
    // by the sanitizer build.
    const auto decodes = [&block](const QByteArray& data) {
        // EBITest is decoded directly because withBlock does not name it.
        if (block == QLatin1String("EBITest"))
            return VelmoraDriverEBITest::fromBytes(data).has_value();
        bool result = false;
        withBlock(block,
                  [&](auto tag) { result = decltype(tag)::Type::fromBytes(data).has_value(); });
        return result;
    };
    // An all-0x01 buffer of the right length must decode for every block. For UserData, byte 0 is
    // then not the marker, which still decodes as the defaults.
    QVERIFY(decodes(QByteArray(size, '\x01')));
    // For the two-byte blocks, size - 1 and 1 are the same length, so that length is checked
    // twice.
    for (int length : {0, 1, size - 1, size + 1, 2 * size}) {
        if (length != size)
            QVERIFY2(!decodes(QByteArray(length, '\x01')), qPrintable(QString::number(length)));
    }
}

void tst_Blocks::blockNotifications_data()
{
    QTest::addColumn<QString>("block");
    for (const char* name : {"InputInterface", "AnalogVoltageRange", "AnalogMUX", "Sampling", "DAC",
                             "PWM", "UserData", "ExtModule"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void tst_Blocks::blockNotifications()
{
    QFETCH(QString, block);
    withBlock(block, [](auto tag) {
        using Block = typename decltype(tag)::Type;
        QStringList log;
        // The block lives on the heap so it can be deleted while both observers, locals declared
        // after it, are still alive to log its destruction.
        auto* pBlock = new Block;
        RecordingBlockObserver<Block> blockObserver(&log, "b");
        ChangeObserverOf<Block> changeObserver(&log, "p");
        pBlock->addBlockObserver(&blockObserver);
        pBlock->addObserver(&changeObserver);

        // A copy (a dialog's working copy, a decoded reply) has no observers of its own.
        {
            // The copy is built from the observed block and then assigned to itself; neither step
            // may reach the original's observers.
            Block copy(*pBlock);
            QCOMPARE(dumpValues(copy.values()), dumpValues(pBlock->values()));
            copy.assign(copy);
        }
        QVERIFY(log.isEmpty());

        // Block assignment: every key to the property observers, then one blockChanged.
        const Block other;
        pBlock->assign(other);
        // The property observer gets as many lines as the source block has keys, followed by one
        // blockChanged. For UserData, which has no keys, only the blockChanged arrives.
        QCOMPARE(log.size(), other.values().size() + 1);
        QCOMPARE(log.last(), QStringLiteral("b blockChanged"));
        QCOMPARE(blockObserver.m_pChanged, pBlock);
        QCOMPARE(log.filter("blockChanged").size(), 1);

        // Going away: the block's observers first, then the container's.
        log.clear();
        delete pBlock;
        QCOMPARE(log, (QStringList{"b blockDestroyed", "p destroyed"}));
        // Only the pointer value is compared; the block it named is already gone.
        QCOMPARE(blockObserver.m_pDestroyed, pBlock);
    });
}

void tst_Blocks::streams_data()
{
    QTest::addColumn<QString>("block");
    QTest::addColumn<QString>("sourceFile");
    QTest::addColumn<int>("line");
    QTest::addColumn<ValueMap>("changes");

    // Each row names the block, the source file and line its own version exception reports, and
    // the changes made before streaming.
    QTest::newRow("InputInterface")
        << "InputInterface"
        << "src\\VelmoraDriverInputInterface" << 205
        << ValueMap{{1, ints({16, 0, 0, 33})}, {2, ints({49, 0, 0, 52})}, {13, 3}};
    QTest::newRow("AnalogVoltageRange")
        << "AnalogVoltageRange"
        << "src\\VelmoraDriverAnalogVoltageRange" << 39 << ValueMap{{1, 6}};
    QTest::newRow("AnalogMUX") << "AnalogMUX"
                               << "src\\VelmoraDriverAnalogMUX" << 30 << ValueMap{{3, 2}};
    QTest::newRow("Sampling") << "Sampling"
                              << "src\\VelmoraDriverSampling" << 230
                              << ValueMap{{2, 11}, {5, true}};
    QTest::newRow("DAC") << "DAC"
                         << "src\\VelmoraDriverDAC" << 24 << ValueMap{{4, -1.5}};
    QTest::newRow("PWM") << "PWM"
                         << "src\\VelmoraDriverPWM" << 123 << ValueMap{{0, 20000}};
    // Without a block version of their own.
    QTest::newRow("UserData") << "UserData" << QString() << 0 << ValueMap();
    QTest::newRow("ExtModule") << "ExtModule" << QString() << 0 << ValueMap{{2, true}};
}

void tst_Blocks::streams()
{
    QFETCH(QString, block);
    QFETCH(QString, sourceFile);
    QFETCH(int, line);
    QFETCH(ValueMap, changes);
    // An empty source file marks blocks whose stream starts with the properties version alone.
    const bool versioned = !sourceFile.isEmpty();

    withBlock(block, [&](auto tag) {
        using Block = typename decltype(tag)::Type;
        Block original;
        for (auto it = changes.cbegin(); it != changes.cend(); ++it)
            original.setValue(it.key(), it.value());
        QByteArray bytes;
        {
            // The stream is closed at the end of this scope, before bytes is read.
            QDataStream out(&bytes, QIODevice::WriteOnly);
            original.write(out);
        }
        QByteArray expected;
        {
            QDataStream out(&expected, QIODevice::WriteOnly);
            // QDataStream writes the qint32 big-endian, so each version 1 appears as 00 00 00 01.
            if (versioned)
                out << qint32(1);
            // The expected stream is the versions followed by the whole values map, so write must
            // add nothing else.
            out << qint32(1) << original.values();
        }
        QCOMPARE(bytes.toHex(' '), expected.toHex(' '));
        QVERIFY(bytes.startsWith(hex(versioned ? "00000001 00000001" : "00000001")));

        QStringList log;
        RecordingBlockObserver<Block> blockObserver(&log, "b");
        ChangeObserverOf<Block> changeObserver(&log, "p");
        Block restored;
        restored.addBlockObserver(&blockObserver);
        restored.addObserver(&changeObserver);
        // A snapshot of the defaults, used later to show that rejected reads changed nothing.
        const ValueMap defaults = restored.values();

        // Rejected streams leave the block untouched and tell nobody.
        const QString propertiesVersion =
            QStringLiteral("version ..\\..\\utils\\core\\include\\Properties 112 2");
        // Byte 3 is the low byte of the first qint32, so the first version read becomes 2. That is
        // the block version for versioned blocks and the properties version for the others.
        QByteArray wrong = bytes;
        wrong[3] = 2;
        QCOMPARE(readOutcome(restored, wrong),
                 versioned ? QStringLiteral("version %1 %2 2").arg(sourceFile).arg(line)
                           : propertiesVersion);
        if (versioned) {
            wrong = bytes;
            // Byte 7 is the low byte of the properties version that follows the block version.
            wrong[7] = 2;
            QCOMPARE(readOutcome(restored, wrong), propertiesVersion);
        }
        // Dropping the last byte cuts the values map short.
        QCOMPARE(readOutcome(restored, bytes.left(bytes.size() - 1)), QStringLiteral("unexpected"));
        // An empty stream is reported as unexpected contents, not as a version mismatch.
        QCOMPARE(readOutcome(restored, QByteArray()), QStringLiteral("unexpected"));
        QCOMPARE(dumpValues(restored.values()), dumpValues(defaults));
        QVERIFY(log.isEmpty());

        // The complete stream reads back every value that was written.
        QCOMPARE(readOutcome(restored, bytes), QStringLiteral("ok"));
        QCOMPARE(dumpValues(restored.values()), dumpValues(original.values()));
        // A device block with a version of its own tells its block observers once; the property
        // observers hear nothing from a read.
        QCOMPARE(log, versioned ? QStringList{"b blockChanged"} : QStringList());
    });
}

// Supplies a main that runs the tests under a QCoreApplication. The moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_Blocks)
#include "tst_blocks.moc"
