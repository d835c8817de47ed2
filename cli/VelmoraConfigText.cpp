/*
 * Turns a document's configuration blocks into text lines of the form block.key = value. valueText
 * renders one QVariant, recursing into lists, and describeBlock walks one block's values and names
 * each integer key from a table indexed by key number. describe calls describeBlock for seven
 * blocks in a fixed order, so two equal configurations give identical lines.
 */
#include "VelmoraConfigText.h"

#include "document/VelmoraDocument.h"

#include <QDate>
#include <QVariant>

namespace VelmoraConfigText {

namespace {

QString valueText(const QVariant& value)
{
    // Each type gets a fixed spelling so that the output stays comparable: an invalid variant
    // prints (none), booleans print true or false, and dates print in ISO form.
    switch (value.userType()) {
    case QMetaType::UnknownType:
        return QStringLiteral("(none)");
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Double:
    case QMetaType::Float:
        // Uses the 'g' format with 12 significant digits, so 0.1 prints as 0.1 rather than a long
        // binary expansion, while 1e-07 keeps its exponent form.
        return QString::number(value.toDouble(), 'g', 12);
    case QMetaType::QDate:
        return value.toDate().toString(Qt::ISODate);
    case QMetaType::QVariantList: {
        QStringList items;
        const QVariantList list = value.toList();
        for (const QVariant& item : list)
            items.append(valueText(item));
        // A list holding 1 and true becomes [1, true]; nested lists are rendered by the same
        // recursion.
        return QLatin1Char('[') + items.join(QLatin1String(", ")) + QLatin1Char(']');
    }
    default:
        return value.toString();
    }
}

template <class Block>
void describeBlock(QStringList& lines, const QString& blockName, const Block& block,
                   const QStringList& keyNames)
{
    const auto& values = block.values();
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        // A key outside the name table, or one whose slot is empty, prints as its number. For
        // example, key 0 of sampling prints as sampling.0.
        const QString key =
            it.key() >= 0 && it.key() < keyNames.size() && !keyNames.at(it.key()).isEmpty()
                ? keyNames.at(it.key())
                : QString::number(it.key());
        // One line is produced per stored value, for example voltage_range.Adc1Range = 3. Keys the
        // block does not hold produce no line.
        lines.append(QStringLiteral("%1.%2 = %3").arg(blockName, key, valueText(it.value())));
    }
}

} // namespace

QStringList describe(const VelmoraDocument& document)
{
    QStringList lines;
    // Each name's position in the table must equal the key it names. Inserting or removing an
    // entry renames every later key in that block.
    describeBlock(lines, QStringLiteral("input_interface"), document.inputInterface(),
                  {"Channel2IsDac", "DigitalInputFunctions", "DigitalIOFunctions",
                   "Quadrature1PullA", "Quadrature1PullB", "Quadrature1CountsPerRevolution",
                   "Quadrature2PullA", "Quadrature2PullB", "Quadrature2CountsPerRevolution",
                   "Event1Pull", "Event2Pull", "Event1Edge", "Event2Edge", "AcquisitionChannels"});
    describeBlock(lines, QStringLiteral("voltage_range"), document.voltageRange(),
                  {"Adc1Range", "Adc2Range"});
    describeBlock(lines, QStringLiteral("analog_mux"), document.analogMux(),
                  {"Adc1Mux", "Adc2Mux", "Adc1Mode", "Adc2Mode"});
    describeBlock(lines, QStringLiteral("sampling"), document.sampling(),
                  {"", "SampleCount", "SamplePeriod", "Trigger", "SweepActive", "PeakPeakActive"});
    describeBlock(lines, QStringLiteral("pwm"), document.pwm(),
                  {"PwmFrequency", "", "Pwm1DutyCycle", "Pwm2DutyCycle", "Pwm3DutyCycle",
                   "Pwm4DutyCycle", "PwmSweep", "PwmSweepStart", "PwmSweepEnd"});
    describeBlock(lines, QStringLiteral("dac"), document.dac(),
                  {"DacWaveform", "", "DacFrequency", "DacAmplitude", "DacOffset", "DacSweepStart",
                   "DacSweepEnd"});
    describeBlock(
        lines, QStringLiteral("plot"), document.plotSettings(),
        {"ADC1Filter",          "ADC1Invert",        "ADC1Offset",        "ADC1Factor",
         "ADC2Filter",          "ADC2Invert",        "ADC2Offset",        "ADC2Factor",
         "Quadrature1AsPhasor", "Quadrature1Invert", "Quadrature1Offset", "Quadrature1Factor",
         "Quadrature2AsPhasor", "Quadrature2Invert", "Quadrature2Offset", "Quadrature2Factor",
         "Event1Invert",        "Event1Offset",      "Event1Factor",      "Event2Invert",
         "Event2Offset",        "Event2Factor",      "ShowCursor1",       "ShowCursor2"});
    return lines;
}

} // namespace VelmoraConfigText
