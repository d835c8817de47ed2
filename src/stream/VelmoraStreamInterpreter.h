#pragma once

#include "device/VelmoraDriverAnalogMUX.h"
#include "device/VelmoraDriverAnalogVoltageRange.h"
#include "device/VelmoraDriverInputInterface.h"
#include "device/VelmoraDriverSampling.h"
#include "device/VelmoraDriverUserData.h"
#include "stream/PlotUSBDataStream.h"

#include <QByteArray>
#include <QVector>
#include <QtGlobal>

// Decodes the instrument's acquisition blocks into volts, amperes and counts, with the
// configuration the acquisition was started with (kept as private copies of the blocks).
//
// Block (little-endian): uint8 size (16-bit words in the sample area), uint8 samples per section,
// uint8 finished, uint8 period index, uint16 N (each raw ADC sample sums N conversions), uint8
// section count (1 to 4), four section descriptors (bits 0-6 channel mask, bit 7 32-bit samples),
// then the sections one after another. The payload is exactly 11 + 2 x size bytes.
class VelmoraStreamInterpreter : public PlotUSBDataStream::IStreamInterpreter
{
public:
    static constexpr int HeaderSize = 11;
    static constexpr int MaxSections = 4;

    // The conversion of one raw sample.
    class IOperator
    {
    public:
        virtual ~IOperator() = default;
        virtual double convert16(quint16 raw) const = 0;
        virtual double convert32(quint32 raw) const = 0;
    };

    // Counters: the raw value as it is.
    class UnsignedOperator : public IOperator
    {
    public:
        double convert16(quint16 raw) const override;
        double convert32(quint32 raw) const override;
    };

    // Voltage: (signed raw x a - b) x c, for instance (sum / N - zero offset) x volts per count.
    class ScaleSignedOperator : public IOperator
    {
    public:
        ScaleSignedOperator(double a, double b, double c);
        double convert16(quint16 raw) const override;
        double convert32(quint32 raw) const override;

    private:
        double m_a;
        double m_b;
        double m_c;
    };

    // Peak-peak voltage: a 32-bit sample holds the highest reading in its low half and the lowest
    // in its high half, both signed. There is no 16-bit form.
    class ScaleSignedDiffOperator : public IOperator
    {
    public:
        explicit ScaleSignedDiffOperator(double a);
        double convert16(quint16 raw) const override;
        double convert32(quint32 raw) const override;

    private:
        double m_a;
    };

    // Logarithmic current: the module's output covers 10 mA down to 1 nA at 500 counts per
    // decade; a is 1 / N.
    class LogCurrentOperator : public IOperator
    {
    public:
        explicit LogCurrentOperator(double a);
        double convert16(quint16 raw) const override;
        double convert32(quint32 raw) const override;

    private:
        double m_a;
    };

    // Peak-peak logarithmic current: the current of the high half minus that of the low half.
    // There is no 16-bit form.
    class LogCurrentDiffOperator : public IOperator
    {
    public:
        explicit LogCurrentDiffOperator(double a);
        double convert16(quint16 raw) const override;
        double convert32(quint32 raw) const override;

    private:
        double m_a;
    };

    // Receives the averaged raw samples of each 16-bit ADC section (the zero-offset calibration).
    class ICalibrator
    {
    public:
        virtual ~ICalibrator() = default;
        // channelIndex 0 is ADC 1, 1 is ADC 2; values are raw / N in sample order (empty for a
        // 32-bit section).
        virtual void rawAdcValues(int channelIndex, const QVector<double>& values) = 0;
    };

    VelmoraStreamInterpreter();
    ~VelmoraStreamInterpreter() override;

    void setConfiguration(const VelmoraDriverInputInterface& inputInterface,
                          const VelmoraDriverAnalogMUX& analogMux,
                          const VelmoraDriverSampling& sampling,
                          const VelmoraDriverAnalogVoltageRange& voltageRange,
                          const VelmoraDriverUserData& userData);
    // Null removes it. Not owned.
    void setCalibrator(ICalibrator* calibrator);

    // A block that fails a check comes back with its error set and no channel data; it is never
    // read beyond its end.
    PlotDecodedBlock interpret(const QByteArray& payload, double startTime) override;

private:
    // Kept with the others; decoding does not depend on it.
    VelmoraDriverInputInterface m_inputInterface;
    VelmoraDriverAnalogMUX m_analogMux;
    VelmoraDriverSampling m_sampling;
    VelmoraDriverAnalogVoltageRange m_voltageRange;
    VelmoraDriverUserData m_userData;
    ICalibrator* m_pCalibrator = nullptr;
};
