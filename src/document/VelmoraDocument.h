#pragma once

#include "device/VelmoraDriverAnalogMUX.h"
#include "device/VelmoraDriverAnalogVoltageRange.h"
#include "device/VelmoraDriverDAC.h"
#include "device/VelmoraDriverExtModule.h"
#include "device/VelmoraDriverInputInterface.h"
#include "device/VelmoraDriverPWM.h"
#include "device/VelmoraDriverSampling.h"
#include "device/VelmoraDriverUserData.h"
#include "document/VelmoraGlobalSettings.h"
#include "document/VelmoraPlotSettings.h"
#include "usb/USBResult.h"

#include <QDataStream>
#include <QObject>
#include <QString>
#include <QVector>

#include <memory>

class VelmoraDriverCommRequest;
class VelmoraRequestDispatcher;

// The whole configuration the program works on: the user's preferences, every instrument block
// and the plot settings. Saved to and loaded from configuration files (*.vmc), copied between
// documents, sent to the instrument and read back from it.
class VelmoraDocument : public QObject
{
public:
    // The file starts with this string and format version.
    static QString headerString() { return QStringLiteral("1E0D33F5-E160-49E6-9923-8D5FE4FD09C2"); }
    static constexpr qint32 FormatVersion = 1;

    explicit VelmoraDocument(QObject* parent = nullptr);
    ~VelmoraDocument() override;

    VelmoraGlobalSettings& globalSettings() { return m_globalSettings; }
    VelmoraDriverInputInterface& inputInterface() { return m_inputInterface; }
    VelmoraDriverAnalogVoltageRange& voltageRange() { return m_voltageRange; }
    VelmoraDriverSampling& sampling() { return m_sampling; }
    VelmoraDriverAnalogMUX& analogMux() { return m_analogMux; }
    VelmoraDriverPWM& pwm() { return m_pwm; }
    VelmoraDriverDAC& dac() { return m_dac; }
    VelmoraPlotSettings& plotSettings() { return m_plotSettings; }
    VelmoraDriverUserData& userData() { return m_userData; }
    VelmoraDriverExtModule& extModule() { return m_extModule; }
    const VelmoraDriverInputInterface& inputInterface() const { return m_inputInterface; }
    const VelmoraDriverAnalogVoltageRange& voltageRange() const { return m_voltageRange; }
    const VelmoraDriverSampling& sampling() const { return m_sampling; }
    const VelmoraDriverAnalogMUX& analogMux() const { return m_analogMux; }
    const VelmoraDriverPWM& pwm() const { return m_pwm; }
    const VelmoraDriverDAC& dac() const { return m_dac; }
    const VelmoraPlotSettings& plotSettings() const { return m_plotSettings; }
    const VelmoraDriverUserData& userData() const { return m_userData; }
    const VelmoraDriverExtModule& extModule() const { return m_extModule; }

    // The configuration file format: header, format version, then the input interface, voltage
    // ranges, MUX, sampling, PWM, DAC and plot-settings blocks.
    void write(QDataStream& out) const;
    // Throws StreamableUnexpectedContentsException or StreamableVersionException, also for a
    // well-formed block that lacks a key or holds a value of the wrong shape; read into a fresh
    // document and assignConfiguration() it, so a file that fails part-way changes nothing.
    void read(QDataStream& in);

    // Takes the preferences, the plot settings and the six instrument blocks of other; the user
    // data and the extension modules belong to the instrument and stay.
    void assign(const VelmoraDocument& other);
    // Takes only what a configuration file holds: the six instrument blocks and the plot settings.
    // Loading a file uses this, so it never changes the preferences.
    void assignConfiguration(const VelmoraDocument& other);

    // The five write instructions that send this configuration, in the order they go out.
    QVector<std::shared_ptr<VelmoraDriverCommRequest>> uploadRequests() const;
    // The read instructions of a read-back, in the order they go out.
    static QVector<int> readBackInstructions();

    enum ReadBackScope { AllBlocks, WithoutSampling };

    // Sends the five write instructions, then reads every block back but the sampling, which
    // travels with a start and so stays as the document has it. Returns the first failure
    // to hand a request to the instrument (none open, it went away), after which nothing more is
    // sent. The result of each write reaches writeOriginator, if given, through the dispatcher
    // (a USBRequestEvent); give a fresh object per upload, since the dispatcher holds back a
    // command that an originator already has in flight.
    USBResult upload(VelmoraRequestDispatcher& dispatcher, QObject* writeOriginator = nullptr);
    // Asks the instrument for every block; the replies replace the blocks as they arrive. Returns
    // the first failure to hand a request over, as upload does.
    USBResult readBack(VelmoraRequestDispatcher& dispatcher, ReadBackScope scope = AllBlocks);

private:
    VelmoraGlobalSettings m_globalSettings;
    VelmoraDriverInputInterface m_inputInterface;
    VelmoraDriverAnalogVoltageRange m_voltageRange;
    VelmoraDriverSampling m_sampling;
    VelmoraDriverAnalogMUX m_analogMux;
    VelmoraDriverPWM m_pwm;
    VelmoraDriverDAC m_dac;
    VelmoraPlotSettings m_plotSettings;
    VelmoraDriverUserData m_userData;
    VelmoraDriverExtModule m_extModule;
};

inline QDataStream& operator<<(QDataStream& out, const VelmoraDocument& document)
{
    document.write(out);
    return out;
}

inline QDataStream& operator>>(QDataStream& in, VelmoraDocument& document)
{
    document.read(in);
    return in;
}
