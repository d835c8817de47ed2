#include "VelmoraCliMeasure.h"

#include "VelmoraCliConnection.h"

#include "device/VelmoraDriverCommRequest.h"
#include "document/VelmoraConfigurationFile.h"
#include "document/VelmoraDocument.h"
#include "stream/PlotChannelBuffer.h"
#include "stream/PlotCsvExport.h"
#include "stream/PlotUSBDataStream.h"
#include "stream/VelmoraRequestDispatcher.h"
#include "stream/VelmoraStreamInterpreter.h"
#include "usb/USBPacketErrorEvent.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSaveFile>
#include <QTimer>

#include <cmath>

namespace VelmoraCli {

namespace {

struct Channel {
    const char* option;
    const char* name;
    int mask;
};

const Channel Channels[] = {
    {"adc1", "ADC 1", 1},         {"adc2", "ADC 2", 2},       {"quad1", "Quadrature 1", 4},
    {"quad2", "Quadrature 2", 8}, {"event1", "Events 1", 16}, {"event2", "Events 2", 32},
};

// Collects the points of one channel as a plot series would, counters unwrapped.
class Collector : public PlotUSBDataStream::IStreamClient
{
public:
    QString name;
    QVector<QPointF> points;

    void dataDelivered(PlotChannelBuffer& buffer) override { points += buffer.takePoints(); }
    void updated() override {}
    void streamGone() override {}
    QVector<QPointF> processedPoints() const override { return points; }
};

// Ends the event loop when the run is over; keeps the first stream failure.
class RunWatcher : public QObject, public PlotUSBDataStream::IStateObserver
{
public:
    QEventLoop loop;
    bool started = false;
    QString failure;

    void stateChanged(int state) override
    {
        if (state != PlotUSBDataStream::Stopped)
            started = true;
        else if (started)
            loop.quit();
    }
    void streamDestroyed(PlotUSBDataStream*) override {}

protected:
    void customEvent(QEvent* event) override
    {
        if (event->type() != USBPacketErrorEvent::EventType)
            return;
        if (failure.isEmpty())
            failure = static_cast<USBPacketErrorEvent*>(event)->result().text();
        loop.quit();
    }
};

// The instrument has four acquisition buffers, two of them for the ADCs: at most two of the
// quadrature and event channels fit into one run, the others would stay empty.
constexpr int CounterMask = 4 | 8 | 16 | 32;
constexpr int MaxCounterChannels = 2;

bool fitsOneRun(int channels)
{
    int counters = 0;
    for (int bit = 4; bit <= 32; bit <<= 1)
        counters += (channels & CounterMask & bit) ? 1 : 0;
    return counters <= MaxCounterChannels;
}

const char TooManyCounters[] = "at most two of quad1, quad2, event1, event2 can be acquired in "
                               "one run";

struct MeasureOptions {
    QString config;
    QString csv;
    int samples = -1;
    int period = -1;
    int trigger = -1;
    int channels = -1;
    double timeoutSeconds = -1;
};

bool parse(const QStringList& arguments, MeasureOptions* options, QString* error)
{
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments.at(i);
        if (i + 1 >= arguments.size()) {
            *error = QStringLiteral("%1 needs a value").arg(arg);
            return false;
        }
        const QString value = arguments.at(++i);
        bool ok = true;
        if (arg == QLatin1String("--config")) {
            options->config = value;
        } else if (arg == QLatin1String("--csv")) {
            options->csv = value;
        } else if (arg == QLatin1String("--samples")) {
            options->samples = value.toInt(&ok);
            ok = ok && options->samples >= 1 && options->samples <= 0xFFFF;
        } else if (arg == QLatin1String("--period")) {
            options->period = -1;
            for (int p = 0; p < VelmoraDriverSampling::PeriodCount; ++p) {
                if (VelmoraDriverSampling::periodLabelOf(p) == value)
                    options->period = p;
            }
            ok = options->period >= 0;
        } else if (arg == QLatin1String("--trigger")) {
            options->trigger = value == QLatin1String("manual")  ? 0
                               : value == QLatin1String("event") ? 1
                                                                 : -1;
            ok = options->trigger >= 0;
        } else if (arg == QLatin1String("--channels")) {
            options->channels = 0;
            for (const QString& name : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                const auto channel =
                    std::find_if(std::begin(Channels), std::end(Channels),
                                 [&](const Channel& c) { return name == QLatin1String(c.option); });
                if (channel == std::end(Channels))
                    ok = false;
                else
                    options->channels |= channel->mask;
            }
            ok = ok && options->channels != 0;
            if (ok && !fitsOneRun(options->channels)) {
                *error = QStringLiteral("bad value for %1: %2: %3")
                             .arg(arg, value, QLatin1String(TooManyCounters));
                return false;
            }
        } else if (arg == QLatin1String("--timeout")) {
            options->timeoutSeconds = value.toDouble(&ok);
            ok = ok && options->timeoutSeconds > 0;
        } else {
            *error = QStringLiteral("unknown option %1").arg(arg);
            return false;
        }
        if (!ok) {
            *error = QStringLiteral("bad value for %1: %2").arg(arg, value);
            return false;
        }
    }
    if (options->csv.isEmpty()) {
        *error = QStringLiteral("measure needs --csv FILE");
        return false;
    }
    return true;
}

} // namespace

QString measureUsage()
{
    QStringList periods;
    for (int p = 0; p < VelmoraDriverSampling::PeriodCount; ++p)
        periods.append(QLatin1Char('"') + VelmoraDriverSampling::periodLabelOf(p) +
                       QLatin1Char('"'));
    return QStringLiteral(
               "  measure [--config FILE.vmc] [--samples N] [--period LABEL]\n"
               "          [--trigger manual|event] [--channels "
               "adc1,adc2,quad1,quad2,event1,event2]\n"
               "          [--timeout SECONDS] --csv FILE\n"
               "          runs one acquisition and writes the points in the plot's CSV layout;\n"
               "          what is not given comes from the file or the instrument; at most two\n"
               "          of quad1, quad2, event1, event2 in one run. Periods: %1\n")
        .arg(periods.join(QLatin1String(", ")));
}

int measure(const QStringList& arguments, const QString& device, QTextStream& out, QTextStream& err)
{
    MeasureOptions options;
    QString error;
    if (!parse(arguments, &options, &error)) {
        err << "velmora-cli: " << error << '\n';
        return 2;
    }

    Connection connection;
    if (!connection.open(device, err))
        return 1;
    VelmoraDocument document;
    USBResult result;
    if (!options.config.isEmpty()) {
        error = VelmoraConfigurationFile::load(
            VelmoraConfigurationFile::withExtension(options.config), &document);
        if (!error.isEmpty()) {
            err << error << '\n';
            return 1;
        }
        result = connection.upload(document);
    } else {
        result = connection.readBack(document);
    }
    if (!result.isSuccess()) {
        err << "velmora-cli: " << result.text() << '\n';
        return 1;
    }

    // The sampling block travels with the start; the acquired channels live in the input
    // interface, which has to reach the instrument first.
    VelmoraDriverSampling& sampling = document.sampling();
    if (options.samples > 0)
        sampling.setValue(VelmoraDriverSampling::SampleCount, options.samples);
    if (options.period >= 0)
        sampling.setValue(VelmoraDriverSampling::SamplePeriod, options.period);
    if (options.trigger >= 0)
        sampling.setValue(VelmoraDriverSampling::Trigger, options.trigger);
    for (const auto& adjustment : sampling.validate())
        err << "velmora-cli: " << adjustment.first << '\n';
    if (options.channels > 0) {
        document.inputInterface().setValue(VelmoraDriverInputInterface::AcquisitionChannels,
                                           options.channels);
        auto write = std::make_shared<VelmoraDriverCommRequest>(
            VelmoraDriverCommRequest::WriteInputInterface);
        write->setData(document.inputInterface().toBytes());
        result = connection.driver().sendRequest(write);
        if (!result.isSuccess()) {
            err << "velmora-cli: " << result.text() << '\n';
            return 1;
        }
    }

    const int acquired =
        document.inputInterface().value(VelmoraDriverInputInterface::AcquisitionChannels).toInt();
    if (!fitsOneRun(acquired)) {
        // The configuration came from a file or the instrument: not a usage error.
        err << "velmora-cli: the configuration acquires too many channels: " << TooManyCounters
            << " (use --channels)\n";
        return 1;
    }
    std::vector<std::unique_ptr<Collector>> collectors;
    auto dispatcher = std::make_shared<VelmoraRequestDispatcher>();
    dispatcher->setContext(&document, &connection.state());
    auto interpreter = std::make_shared<VelmoraStreamInterpreter>();
    interpreter->setConfiguration(document.inputInterface(), document.analogMux(), sampling,
                                  document.voltageRange(), document.userData());
    PlotUSBDataStream stream;
    stream.setDispatcher(dispatcher);
    stream.setInterpreter(interpreter);
    RunWatcher watcher;
    stream.setFailureReporter([&watcher](const USBResult& failure) {
        if (watcher.failure.isEmpty())
            watcher.failure = failure.text();
        watcher.loop.quit();
    });
    stream.addStateObserver(&watcher);
    for (const Channel& channel : Channels) {
        if (!(acquired & channel.mask))
            continue;
        auto collector = std::make_unique<Collector>();
        collector->name = QString::fromLatin1(channel.name);
        stream.addClient(collector.get(), channel.mask, channel.mask >= 4);
        collectors.push_back(std::move(collector));
    }
    if (collectors.empty()) {
        err << "velmora-cli: no channel is acquired (use --channels)\n";
        return 1;
    }
    connection.state().registerStreamReceiver(0, &stream);
    connection.state().setErrorReceiver(&watcher);

    // Long enough for the samples to be taken and to cross the link (about 45 kB/s), with margin.
    const int samples = sampling.value(VelmoraDriverSampling::SampleCount).toInt();
    const double sampleTime = samples * sampling.periodSeconds();
    const double linkTime = samples * double(collectors.size()) * 4 / 45000.0;
    const double timeout = options.timeoutSeconds > 0 ? options.timeoutSeconds
                                                      : 1.5 * qMax(sampleTime, linkTime) + 10.0;

    QTimer progress;
    QObject::connect(&progress, &QTimer::timeout, [&] {
        err << "\rmeasuring: " << collectors.front()->points.size() << '/' << samples << " samples"
            << flush;
    });
    progress.start(250);
    QTimer deadline;
    deadline.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(&deadline, &QTimer::timeout, [&] {
        timedOut = true;
        watcher.loop.quit();
    });
    deadline.start(int(std::min(timeout * 1000.0, 2.0e9)));

    stream.start(1);
    watcher.loop.exec();
    progress.stop();
    err << "\rmeasuring: " << collectors.front()->points.size() << '/' << samples << " samples\n";
    if (stream.state() != PlotUSBDataStream::Stopped) {
        // The stop must reach the instrument before the connection closes and drops whatever is
        // still queued; else it goes on acquiring. The stream ends the run on the instrument's
        // answer (or on its own grace time), so the wait is bounded.
        watcher.started = true;
        QTimer stopDeadline;
        stopDeadline.setSingleShot(true);
        QObject::connect(&stopDeadline, &QTimer::timeout, &watcher.loop, &QEventLoop::quit);
        stopDeadline.start(3000);
        stream.stop();
        if (stream.state() != PlotUSBDataStream::Stopped)
            watcher.loop.exec();
    }
    connection.state().unregisterStreamReceiver(0);
    connection.state().setErrorReceiver(nullptr);
    for (const auto& collector : collectors)
        stream.removeClient(collector.get());
    stream.removeStateObserver(&watcher);

    if (!watcher.failure.isEmpty()) {
        err << "velmora-cli: " << watcher.failure << '\n';
        return 1;
    }
    if (timedOut) {
        err << "velmora-cli: the measurement did not finish within " << timeout << " s\n";
        return 1;
    }

    QVector<PlotCsvExport::Series> series;
    for (const auto& collector : collectors)
        series.append({collector->name, collector->points});
    QSaveFile file(options.csv);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        err << "velmora-cli: Unable to save CSV file to " << options.csv << '\n';
        return 1;
    }
    QTextStream csv(&file);
    PlotCsvExport::write(csv, series);
    csv.flush();
    if (csv.status() != QTextStream::Ok || !file.commit()) {
        err << "velmora-cli: Unable to save CSV file to " << options.csv << '\n';
        return 1;
    }
    out << collectors.front()->points.size() << " samples per channel on " << collectors.size()
        << " channels written to " << options.csv << '\n';
    return 0;
}

} // namespace VelmoraCli
