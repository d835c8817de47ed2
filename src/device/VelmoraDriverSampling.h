#pragma once

#include "Properties.h"
#include "device/VelmoraDriverBlockObserverSet.h"
#include "device/VelmoraDriverSamplingTraits.h"

#include <QByteArray>
#include <QString>

#include <optional>

class VelmoraDriverAnalogMUX;

// Sample count, sample period and trigger of an acquisition; its 4 bytes are the data of the
// start command. Two flags that the other blocks imply limit the shortest period (validate()).
class VelmoraDriverSampling : public VelmoraDriverSamplingTraits,
                              public Properties<VelmoraDriverSamplingTraits>
{
public:
    using ISamplingChangeObserver = VelmoraDriverIBlockObserver<VelmoraDriverSampling>;
    using IBlockObserver = ISamplingChangeObserver;

    static constexpr int ByteCount = 4;
    static constexpr qint32 BlockVersion = 1;

    VelmoraDriverSampling();
    VelmoraDriverSampling(const VelmoraDriverSampling& other) = default;
    ~VelmoraDriverSampling() override;

    // Decodes an instrument reply; nothing when it does not have the block's length. The limit
    // flags start cleared: the instrument does not keep them.
    static std::optional<VelmoraDriverSampling> fromBytes(const QByteArray& data);
    QByteArray toBytes() const;

    // Label and length of the stored period. An index outside the table (an instrument or a file
    // may hold one) uses the nearest period.
    QString periodLabel() const;
    double periodSeconds() const;
    // Sample count times period, in seconds.
    double duration() const;
    // What the channel (0 ADC 1, 1 ADC 2) can follow at this period, given its MUX mode.
    QString signalFrequencyHint(const VelmoraDriverAnalogMUX& mux, int channel) const;

    // The period table itself, with the same clamping.
    static QString periodLabelOf(int periodIndex);
    static double periodSecondsOf(int periodIndex);
    static int clampedPeriod(int periodIndex);

    // Raises a period that is shorter than the limit flags allow, and reports it.
    Adjustments validate() override;

    using Properties::assign;
    // Block assignment: every value as assign() does, then blockChanged once.
    void assign(const VelmoraDriverSampling& other);

    void write(QDataStream& out) const override;
    void read(QDataStream& in) override;

    void addBlockObserver(IBlockObserver* observer);
    void removeBlockObserver(IBlockObserver* observer);

protected:
    void propertySet(int key, bool bulk) override;

private:
    VelmoraDriverBlockObserverSet<VelmoraDriverSampling> m_blockObservers;
};
