/*
 * Tests for the IO settings widgets, each built straight onto a standalone VelmoraDocument with no
 * main window or instrument. The tests drive controls as a user would, with focus, arrow keys,
 * space and clicks, and check that the matching field of the document's block changes. They also
 * check the reverse: values set or assigned to a block show up in the controls without counting as
 * user changes. DAC and PWM widgets get a fresh dispatcher that was never connected, so their
 * immediate writes come back as a status result. Module presence is fed in through the document's
 * extension module block.
 */
#include "app/VelmoraIOADCWidget.h"
#include "app/VelmoraIODACWidget.h"
#include "app/VelmoraIOEventWidget.h"
#include "app/VelmoraIOPWMWidget.h"
#include "app/VelmoraIOQuadratureWidget.h"
#include "document/VelmoraDocument.h"
#include "stream/VelmoraRequestDispatcher.h"
#include "ui/UIUserInputRegister.h"

#include <QLabel>
#include <QSignalSpy>
#include <QtTest>

namespace {

using Mux = VelmoraDriverAnalogMUX;
using Dac = VelmoraDriverDAC;
using Pwm = VelmoraDriverPWM;
using Interface = VelmoraDriverInputInterface;

QStringList itemTexts(const QComboBox* box)
{
    // Item texts are collected in index order, so a whole list can be compared with one QCOMPARE.
    QStringList texts;
    for (int i = 0; i < box->count(); ++i)
        texts.append(box->itemText(i));
    return texts;
}

void setModules(VelmoraDocument& document, bool adc1, bool adc2)
{
    // One byte per ADC, 1 for a fitted module and 0 for none; assigning the block is what makes
    // the log-current entries appear or disappear.
    QByteArray bytes;
    bytes.append(char(adc1 ? 1 : 0));
    bytes.append(char(adc2 ? 1 : 0));
    document.extModule().assign(*VelmoraDriverExtModule::fromBytes(bytes));
}

// Picks the combo box item with the given text as a user does: focus and arrow keys.
void choose(QComboBox* box, const QString& text)
{
    const int target = box->findText(text);
    QVERIFY(target >= 0);
    box->setFocus();
    // Each key press moves one index, so every step is a separate user edit; going from index 0 to
    // 2 gives two changes, as the quadrature test counts.
    while (box->currentIndex() < target)
        QTest::keyClick(box, Qt::Key_Down);
    while (box->currentIndex() > target)
        QTest::keyClick(box, Qt::Key_Up);
}

} // namespace

class TestIOWidgets : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { Q_INIT_RESOURCE(velmora); }
    void adcCurrentFunctionsFollowTheModule();
    void adcBindings();
    void quadratureRegistersCountsPerRevolution();
    void eventBindings();
    void dacRowsFollowTheWaveform_data();
    void dacRowsFollowTheWaveform();
    void pwmRowsFollowTheSweep();
    void pwmFrequencyInKilohertz();
};

void TestIOWidgets::adcCurrentFunctionsFollowTheModule()
{
    VelmoraDocument document;
    // Index 1 selects ADC 2; with no module fitted, only the voltage entry is offered.
    VelmoraIOADCWidget adc2(nullptr, &document, 1);
    QSignalSpy changed(&adc2, &VelmoraIOADCWidget::settingsChanged);
    QCOMPARE(itemTexts(adc2.muxInput()), QStringList{"Voltage"});

    setModules(document, false, true);
    QCOMPARE(itemTexts(adc2.muxInput()),
             (QStringList{"Voltage", "Positive current (log)", "Negative current (log)"}));
    // Item data is the block value, not the index: the negative log entry sits at index 2 but
    // stores 3.
    QCOMPARE(adc2.muxInput()->itemData(2).toInt(), 3);
    // A module on the other channel changes nothing; the entries are not added twice.
    setModules(document, true, true);
    QCOMPARE(adc2.muxInput()->count(), 3);

    // The user picks the negative log current; removing the module takes the entries away
    // without touching what the block holds.
    choose(adc2.muxInput(), "Negative current (log)");
    QCOMPARE(document.analogMux().value(Mux::Adc2Mux).toInt(), 3);
    // The count is taken here so the module removal below can be shown to emit no settingsChanged.
    const int userChanges = changed.count();
    QVERIFY(userChanges > 0);
    setModules(document, true, false);
    QCOMPARE(itemTexts(adc2.muxInput()), QStringList{"Voltage"});
    // Entries removed by the program are not reported as a settings change.
    QCOMPARE(changed.count(), userChanges);

    // A widget made while the module is present offers the entries from the start.
    VelmoraDocument fitted;
    setModules(fitted, true, false);
    // The mux value is set before the widget exists, so construction itself must add the entries
    // and select the matching item.
    fitted.analogMux().setValue(Mux::Adc1Mux, 2);
    VelmoraIOADCWidget adc1(nullptr, &fitted, 0);
    QCOMPARE(adc1.muxInput()->count(), 3);
    QCOMPARE(adc1.muxInput()->currentText(), QString("Positive current (log)"));
}

void TestIOWidgets::adcBindings()
{
    VelmoraDocument document;
    VelmoraIOADCWidget adc1(nullptr, &document, 0);
    QCOMPARE(itemTexts(adc1.modeInput()), (QStringList{"Absolute", "Peak-peak"}));
    choose(adc1.modeInput(), "Peak-peak");
    QCOMPARE(document.analogMux().value(Mux::Adc1Mode).toInt(), 2);
    // Choosing Peak-peak stores 2 in ADC 1's mode only; ADC 2's mode keeps 1.
    QCOMPARE(document.analogMux().value(Mux::Adc2Mode).toInt(), 1);
    // A read-back shows up in the controls.
    document.analogMux().assign(*Mux::fromBytes(QByteArray::fromHex("01010101")));
    // The assigned block holds mode 1 for ADC 1, so the combo goes back to Absolute without a user
    // action.
    QCOMPARE(adc1.modeInput()->currentText(), QString("Absolute"));
}

void TestIOWidgets::quadratureRegistersCountsPerRevolution()
{
    VelmoraDocument document;
    UIUserInputRegister inputs;
    VelmoraIOQuadratureWidget first(nullptr, &document, 0, &inputs);
    VelmoraIOQuadratureWidget second(nullptr, &document, 1, &inputs);
    // Each quadrature widget registers its counts-per-revolution box under a name with its 1-based
    // number, in the order the widgets were built.
    QCOMPARE(inputs.names(), (QStringList{"Quadrature1CPR", "Quadrature2CPR"}));
    QCOMPARE(inputs.input("Quadrature2CPR"),
             static_cast<UIIUserInput*>(second.countsPerRevolutionInput()));
    QCOMPARE(second.countsPerRevolutionInput()->minimum(), 1);
    QCOMPARE(second.countsPerRevolutionInput()->maximum(), 15000);
    QCOMPARE(itemTexts(first.pullInputB()), (QStringList{"High-Z", "Pull-up", "Pull-down"}));

    QSignalSpy changed(&second, &VelmoraIOQuadratureWidget::inputInterfaceChanged);
    second.countsPerRevolutionInput()->setFocus();
    QTest::keyClick(second.countsPerRevolutionInput(), Qt::Key_Up);
    // The block starts at 200, so one Up key stores 201.
    QCOMPARE(document.inputInterface().value(Interface::Quadrature2CountsPerRevolution).toInt(),
             201);
    // The register hands back the box itself, so it reads the same 201.
    QCOMPARE(inputs.input("Quadrature2CPR")->value().toInt(), 201);
    choose(second.pullInputA(), "Pull-down");
    QCOMPARE(document.inputInterface().value(Interface::Quadrature2PullA).toInt(), 2);
    QCOMPARE(document.inputInterface().value(Interface::Quadrature1PullA).toInt(), 0);
    // One step up, two steps down the list.
    QCOMPARE(changed.count(), 3);

    // Values the program sets are no user change.
    document.inputInterface().setValue(Interface::Quadrature2PullB, 1);
    // The combo follows a value the program sets, and the spy below stays at 3.
    QCOMPARE(second.pullInputB()->currentText(), QString("Pull-up"));
    QCOMPARE(changed.count(), 3);
}

void TestIOWidgets::eventBindings()
{
    VelmoraDocument document;
    VelmoraIOEventWidget event2(nullptr, &document, 1);
    QCOMPARE(itemTexts(event2.edgeInput()), (QStringList{"Rising", "Falling"}));
    choose(event2.edgeInput(), "Falling");
    choose(event2.pullInput(), "Pull-up");
    QCOMPARE(document.inputInterface().value(Interface::Event2Edge).toInt(), 1);
    QCOMPARE(document.inputInterface().value(Interface::Event2Pull).toInt(), 1);
    // Only event 2's fields change; event 1's edge keeps 0.
    QCOMPARE(document.inputInterface().value(Interface::Event1Edge).toInt(), 0);
}

void TestIOWidgets::dacRowsFollowTheWaveform_data()
{
    QTest::addColumn<QString>("waveform");
    QTest::addColumn<bool>("generator");
    QTest::newRow("sweep") << "Sweep (measurement X-axis)" << false;
    QTest::newRow("ramp") << "Ramp" << true;
    QTest::newRow("sine") << "Sinusoidal" << true;
}

void TestIOWidgets::dacRowsFollowTheWaveform()
{
    QFETCH(QString, waveform);
    QFETCH(bool, generator);
    VelmoraDocument document;
    // Not connected: the immediate update reports that no device is open.
    auto dispatcher = std::make_shared<VelmoraRequestDispatcher>();
    VelmoraIODACWidget dac(nullptr, &document, dispatcher);
    QStringList status;
    connect(&dac, &VelmoraIODACWidget::statusMessage, this,
            [&](const USBResult& result) { status.append(result.text()); });
    QCOMPARE(itemTexts(dac.waveformInput()),
             (QStringList{"Sinusoidal", "Ramp", "Sweep (measurement X-axis)"}));
    QCOMPARE(dac.amplitudeInput()->decimals(), 3);
    QCOMPARE(dac.offsetInput()->minimum(), -10.0);
    QCOMPARE(dac.frequencyInput()->maximum(), 25000);

    // Start from the other kind, so that each row really switches.
    document.dac().setValue(Dac::DacWaveform, generator ? 100 : 2);
    choose(dac.waveformInput(), waveform);
    // The values are compared as strings, so the check holds whatever variant type the block
    // stores.
    QCOMPARE(document.dac().value(Dac::DacWaveform).toString(),
             QString::number(dac.waveformInput()->currentData().toInt()));
    for (QWidget* row :
         {static_cast<QWidget*>(dac.frequencyInput()), static_cast<QWidget*>(dac.amplitudeInput()),
          static_cast<QWidget*>(dac.offsetInput())}) {
        QCOMPARE(row->isEnabled(), generator);
        // The label attached to the amplitude box is enabled and disabled with the generator rows.
        QCOMPARE(dac.amplitudeInput()->buddy()->isEnabled(), generator);
    }
    QCOMPARE(dac.sweepStartInput()->isEnabled(), !generator);
    QCOMPARE(dac.sweepEndInput()->isEnabled(), !generator);
    // Choosing a waveform starts an immediate write; with no device open, the dispatcher answers
    // through statusMessage.
    QVERIFY(!status.isEmpty());
    QCOMPARE(status.last(), QString("No device is open"));
}

void TestIOWidgets::pwmRowsFollowTheSweep()
{
    VelmoraDocument document;
    VelmoraIOPWMWidget pwm(nullptr, &document, std::make_shared<VelmoraRequestDispatcher>());
    pwm.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pwm));
    QVERIFY(pwm.dutyCycleInput(1)->isEnabled());
    QVERIFY(!pwm.sweepStartInput()->isEnabled());
    QVERIFY(!pwm.sweepEndInput()->isEnabled());

    // The click goes to a small rectangle near the leading edge, mirrored by visualRect for
    // right-to-left layouts, so it lands on the check box indicator.
    QTest::mouseClick(
        pwm.sweepInput(), Qt::LeftButton, {},
        QStyle::visualRect(pwm.layoutDirection(), pwm.sweepInput()->rect(), QRect(2, 2, 10, 10))
            .center());
    QVERIFY(document.pwm().value(Pwm::PwmSweep).toBool());
    QVERIFY(!pwm.dutyCycleInput(1)->isEnabled());
    QVERIFY(pwm.sweepStartInput()->isEnabled());
    QVERIFY(pwm.sweepEndInput()->isEnabled());
    // In sweep mode duty cycle 1 is disabled, while duty cycle 2 stays editable.
    QVERIFY(pwm.dutyCycleInput(2)->isEnabled());

    pwm.sweepInput()->setFocus();
    // Space toggles a focused check box, so this leaves sweep mode through the keyboard.
    QTest::keyClick(pwm.sweepInput(), Qt::Key_Space);
    QVERIFY(!document.pwm().value(Pwm::PwmSweep).toBool());
    QVERIFY(pwm.dutyCycleInput(1)->isEnabled());
    QVERIFY(!pwm.sweepStartInput()->isEnabled());
}

void TestIOWidgets::pwmFrequencyInKilohertz()
{
    VelmoraDocument document;
    VelmoraIOPWMWidget pwm(nullptr, &document, std::make_shared<VelmoraRequestDispatcher>());
    // The qualified QSpinBox::value() reads the kHz number the spin box shows.
    UIWidgetFor<QSpinBox>* box = pwm.frequencyInput();
    QCOMPARE(box->minimum(), 1);
    QCOMPARE(box->maximum(), 65);
    // The default 10000 Hz shows as 10 kHz.
    QCOMPARE(box->QSpinBox::value(), 10);

    // Not whole kHz, or beyond the box: shown rounded or clamped, and the block keeps its value.
    for (int hz : {2500, 65535, 0}) {
        document.pwm().setValue(Pwm::PwmFrequency, hz);
        // Worked: 2500 Hz gives qRound(2.5) = 3; 65535 gives 66, clamped to 65; 0 is clamped up to
        // 1. The block still holds the exact Hz each time.
        QCOMPARE(box->QSpinBox::value(), qBound(1, qRound(hz / 1000.0), 65));
        QCOMPARE(document.pwm().value(Pwm::PwmFrequency).toInt(), hz);
    }
    document.pwm().assign(*Pwm::fromBytes(QByteArray::fromHex("d007 19324b0a 00 0a5a")));
    // The frequency in the assigned block reads as 2 kHz in the box.
    QCOMPARE(box->QSpinBox::value(), 2);

    // A user change is stored in Hz.
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Up);
    // Up from 2 kHz gives 3, and it is stored multiplied back to 3000 Hz.
    QCOMPARE(document.pwm().value(Pwm::PwmFrequency).toInt(), 3000);
    // 3000 is 0x0BB8, written low byte first as b8 0b in the first two bytes of the block.
    QCOMPARE(document.pwm().toBytes().left(2), QByteArray::fromHex("b80b"));
}

QTEST_MAIN(TestIOWidgets)
#include "test_io_widgets.moc"
