#include "support/TestBus.h"

#include "app/VelmoraHomeTab.h"
#include "app/VelmoraMainWindow.h"
#include "device/VelmoraDriverCommRequest.h"
#include "sim/VirtualStrovakFirmware.h"
#include "stream/VelmoraRequestDispatcher.h"
#include "ui/UIPropertyBinding.h"
#include "ui/UIWidgetFor.h"

#include <QComboBox>
#include <QPushButton>
#include <QtTest>

// A control bound to the document, fed by a read-back from the virtual instrument through the
// real stack, never writes back a value it cannot show.
class TestUIReadBack : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { Q_INIT_RESOURCE(velmora); }
    void muxComboKeepsLogCurrentUntilItsEntryAppears();
};

void TestUIReadBack::muxComboKeepsLogCurrentUntilItsEntryAppears()
{
    using Firmware = sim::VirtualStrovakFirmware;
    using Mux = VelmoraDriverAnalogMUX;
    TestBus bus;
    auto instrument = bus.plug();
    // ADC 2 measures log current on the instrument (its module is fitted).
    const QByteArray logCurrentOnAdc2 = QByteArray::fromHex("01020101");
    QVERIFY(Firmware::withFirmware(*instrument, [&](Firmware& f) {
        QVERIFY(f.setBlock(Firmware::Block::AnalogMux, logCurrentOnAdc2));
    }));
    auto instrumentMux = [&] {
        QByteArray bytes;
        Firmware::withFirmware(*instrument,
                               [&](Firmware& f) { bytes = f.block(Firmware::Block::AnalogMux); });
        return bytes;
    };

    VelmoraMainWindow window;
    window.show();
    VelmoraDocument& document = window.document();
    // The box offers the current functions only once the modules are known.
    auto* function = new UIWidgetFor<QComboBox>(&window);
    function->addItem("Voltage", int(Mux::Voltage));
    UIPropertyBinding<VelmoraDriverAnalogMUXTraits>::bind(function, &document.analogMux(),
                                                          Mux::Adc2Mux);
    auto settled = [&] {
        return window.dispatcher()->canSend(&document, VelmoraDriverCommRequest::ReadExtModules);
    };

    window.connectionState().onTimeout();
    window.homeTab()->deviceList()->setCurrentIndex(0);
    QTest::mouseClick(window.homeTab()->connectButton(), Qt::LeftButton);
    QVERIFY(window.connectionState().isOpen());
    QTRY_VERIFY(settled());

    const QVariant logCurrent(int(Mux::PositiveCurrentLog));
    QCOMPARE(document.analogMux().value(Mux::Adc2Mux), logCurrent);
    QCOMPARE(function->currentIndex(), -1);
    QCOMPARE(function->value(), logCurrent);

    // Sending the document now leaves the instrument as it was.
    QVERIFY(document.upload(*window.dispatcher()).isSuccess());
    QTRY_VERIFY(settled());
    QCOMPARE(instrumentMux(), logCurrentOnAdc2);
    QCOMPARE(document.analogMux().value(Mux::Adc2Mux), logCurrent);

    // The module's entry appears: the box shows the instrument's function.
    QVERIFY(document.extModule().value(VelmoraDriverExtModule::Adc2ModulePresent).toBool());
    function->addItem("Positive current (log)", int(Mux::PositiveCurrentLog));
    QCOMPARE(function->currentText(), QString("Positive current (log)"));
    QCOMPARE(document.analogMux().value(Mux::Adc2Mux), logCurrent);

    // The user's choice goes to the instrument.
    function->setFocus();
    QTest::keyClick(function, Qt::Key_Up);
    QCOMPARE(document.analogMux().value(Mux::Adc2Mux), QVariant(int(Mux::Voltage)));
    QVERIFY(document.upload(*window.dispatcher()).isSuccess());
    QTRY_VERIFY(settled());
    QCOMPARE(instrumentMux(), QByteArray::fromHex("01010101"));
}

QTEST_MAIN(TestUIReadBack)
#include "test_ui_readback.moc"
