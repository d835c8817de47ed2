/*
 * Carries the measure and record commands. Both parse their options, then build a Session. The
 * Session opens the instrument, takes its configuration from a file or from the instrument,
 * applies the overrides, and routes the instrument's stream and errors to a PlotUSBDataStream and
 * a RunWatcher. measure starts one acquisition, gathers each channel's points in a Collector and
 * writes them in one go to a CSV file, optionally with statistics. record drives a
 * PlotRunSequencer and a PlotStreamRecorder that appends as data arrives, with per-run deadlines,
 * Ctrl-C handling and optional waiting for a lost instrument. In both, every way of ending quits
 * the watcher's single event loop; the reasons are checked after it returns.
 */
#include "VelmoraCliMeasure.h"

#include "VelmoraCliConnection.h"

#include "device/VelmoraApplicationTraits.h"
#include "device/VelmoraDriverCommRequest.h"
#include "document/VelmoraConfigurationFile.h"
#include "document/VelmoraDocument.h"
#include "stream/PlotChannelBuffer.h"
#include "stream/PlotCsvExport.h"
#include "stream/PlotRunSequencer.h"
#include "stream/PlotStatistics.h"
#include "stream/PlotStreamRecorder.h"
#include "stream/PlotUSBDataStream.h"
#include "stream/VelmoraRequestDispatcher.h"
#include "stream/VelmoraStreamInterpreter.h"
#include "usb/USBConnectionState.h"
#include "usb/USBPacketErrorEvent.h"
#include "usb/USBReconnector.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSaveFile>
#include <QTimer>

#include <cmath>
#include <csignal>
#include <functional>

namespace VelmoraCli {

namespace {

// option is the name taken by --channels, name labels the CSV series, and mask is the bit in the
// acquisition channels value. Masks 4 and above are the quadrature and event channels, which
// fitsOneRun counts and which addClient and the recorder get flagged.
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
    // Points are appended in delivery order, so after the run they hold the whole channel;
    // processedPoints hands back all of them.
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
    // The one loop every wait in this file runs; the run's end, failures, deadlines and the stop
    // all end it through quit.
    QEventLoop loop;
    bool started = false;
    // Off for a sequence of runs, which ends when the sequencer says so.
    bool quitWhenStopped = true;
    QString failure;
    // A broken link that this says is a lost instrument (handled elsewhere) ends nothing here.
    std::function<bool()> instrumentLost;

    // Stopped ends the loop only after some other state was seen, so a Stopped reported before the
    // run gets going is ignored.
    void stateChanged(int state) override
    {
        if (state != PlotUSBDataStream::Stopped)
            started = true;
        else if (started && quitWhenStopped)
            loop.quit();
    }
    void streamDestroyed(PlotUSBDataStream*) override {}

protected:
    void customEvent(QEvent* event) override
    {
        if (event->type() != USBPacketErrorEvent::EventType)
            return;
        // When instrumentLost answers yes, the error is left to the reconnect path. Otherwise only
        // the first error's text is kept, and the loop ends.
        if (instrumentLost && instrumentLost())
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

// Counts the set bits among 4, 8, 16 and 32; the ADC bits never count. For example, quad1,event1
// (4|16) counts 2 and fits, while quad1,quad2,event1 (4|8|16) counts 3 and does not.
bool fitsOneRun(int channels)
{
    int counters = 0;
    for (int bit = 4; bit <= 32; bit <<= 1)
        counters += (channels & CounterMask & bit) ? 1 : 0;
    return counters <= MaxCounterChannels;
}

// NAME\tmin=…\tmax=…\tmean=…\trms=…\tpp=…\tfrequency=…, the frequency empty without one.
QString statisticsLine(const QString& name, const PlotStatistics::Result& result)
{
    // Non-finite values become empty fields, which is how a missing frequency shows up in the
    // line.
    const auto number = [](double value) {
        return std::isfinite(value) ? QString::number(value, 'g', 7) : QString();
    };
    return QStringLiteral("%1\tmin=%2\tmax=%3\tmean=%4\trms=%5\tpp=%6\tfrequency=%7")
        .arg(name, number(result.minimum), number(result.maximum), number(result.mean),
             number(result.rms), number(result.peakToPeak()), number(result.frequency));
}

const char TooManyCounters[] = "at most two of quad1, quad2, event1, event2 can be acquired in "
                               "one run";

// The negative defaults, and zero runs or duration, mean the option was not given; prepare then
// leaves that value to the file or the instrument. command decides which command-only flags are
// accepted.
struct MeasureOptions {
    QString command = QStringLiteral("measure");
    bool reconnect = false;
    // measure: the automatic measurements of each channel after the run.
    bool stats = false;
    QString config;
    QString csv;
    int runs = 0;
    double durationSeconds = 0;
    int samples = -1;
    int period = -1;
    int trigger = -1;
    int channels = -1;
    double timeoutSeconds = -1;
};

bool parse(const QStringList& arguments, MeasureOptions* options, QString* error)
{
    // --reconnect is a bare flag only for record and --stats only for measure. Every other
    // argument takes the next one as its value. So for measure, --reconnect is reported as needing
    // a value, or as an unknown option.
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments.at(i);
        if (options->command == QLatin1String("record") && arg == QLatin1String("--reconnect")) {
            options->reconnect = true;
            continue;
        }
        if (options->command == QLatin1String("measure") && arg == QLatin1String("--stats")) {
            options->stats = true;
            continue;
        }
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
            // The sample count must lie in 1..65535.
            ok = ok && options->samples >= 1 && options->samples <= 0xFFFF;
        } else if (arg == QLatin1String("--period")) {
            options->period = -1;
            // The label must equal one of the period labels exactly; its index is what
            // SamplePeriod stores.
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
            // Empty items are skipped, so "adc1,,adc2" is accepted, and a repeated name just sets
            // the same bit again. An unknown name, or a list that names nothing, fails.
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
            // A well-formed list that needs too many counter channels gets its own message, giving
            // the reason.
            if (ok && !fitsOneRun(options->channels)) {
                *error = QStringLiteral("bad value for %1: %2: %3")
                             .arg(arg, value, QLatin1String(TooManyCounters));
                return false;
            }
        } else if (arg == QLatin1String("--timeout")) {
            options->timeoutSeconds = value.toDouble(&ok);
            ok = ok && options->timeoutSeconds > 0;
        } else if (options->command == QLatin1String("record") && arg == QLatin1String("--runs")) {
            options->runs = value.toInt(&ok);
            ok = ok && options->runs >= 1;
        } else if (options->command == QLatin1String("record") &&
                   arg == QLatin1String("--duration")) {
            options->durationSeconds = value.toDouble(&ok);
            ok = ok && options->durationSeconds > 0 && std::isfinite(options->durationSeconds);
        } else {
            *error = QStringLiteral("unknown option %1").arg(arg);
            return false;
        }
        if (!ok) {
            *error = QStringLiteral("bad value for %1: %2").arg(arg, value);
            return false;
        }
    }
    // Both commands write a CSV file, so --csv is required whatever else is given.
    if (options->csv.isEmpty()) {
        *error = QStringLiteral("%1 needs --csv FILE").arg(options->command);
        return false;
    }
    if (options->runs > 0 && options->durationSeconds > 0) {
        *error = QStringLiteral("record takes --runs or --duration, not both");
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
               "          [--timeout SECONDS] [--stats] --csv FILE\n"
               "          runs one acquisition and writes the points in the plot's CSV layout;\n"
               "          --stats prints each channel's min, max, mean, RMS, peak-to-peak and\n"
               "          frequency (Hz, empty without a whole period) after the run;\n"
               "          what is not given comes from the file or the instrument; at most two\n"
               "          of quad1, quad2, event1, event2 in one run. Periods: %1\n")
        .arg(periods.join(QLatin1String(", ")));
}

namespace {

// Set through setInteractiveProgress; progressLine uses it to choose between a redrawn line and
// whole lines.
bool s_interactiveProgress = false;

// What measure and record share: the instrument opened and configured as the options say, a
// data stream routed from it, and the acquired channels.
class Session
{
public:
    Connection connection;
    VelmoraDocument document;
    std::shared_ptr<VelmoraRequestDispatcher> dispatcher =
        std::make_shared<VelmoraRequestDispatcher>();
    std::shared_ptr<VelmoraStreamInterpreter> interpreter =
        std::make_shared<VelmoraStreamInterpreter>();
    PlotUSBDataStream stream;
    RunWatcher watcher;
    QVector<const Channel*> channels;

    // Undoes the routing only if prepare got that far, so the connection state is not left
    // pointing at the stream and watcher when they go.
    ~Session()
    {
        if (m_routed) {
            connection.state().unregisterStreamReceiver(0);
            connection.state().setErrorReceiver(nullptr);
        }
        stream.removeStateObserver(&watcher);
    }

    // Opens and configures the instrument; 0 or the exit code of the failure (told on err).
    int prepare(const MeasureOptions& options, const QString& device, QTextStream& err)
    {
        // Every failure in prepare returns 1, keeping 2 for usage errors found by parse.
        if (!connection.open(device, err))
            return 1;
        USBResult result;
        // The document starts either from the file, sent to the instrument with upload, or from
        // what the instrument already holds. The overrides below then apply on top of it.
        if (!options.config.isEmpty()) {
            const QString error = VelmoraConfigurationFile::load(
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
        // The overrides only change the document's sampling block. validate reports each value it
        // had to adjust on err, without failing.
        if (options.samples > 0)
            sampling.setValue(VelmoraDriverSampling::SampleCount, options.samples);
        if (options.period >= 0)
            sampling.setValue(VelmoraDriverSampling::SamplePeriod, options.period);
        if (options.trigger >= 0)
            sampling.setValue(VelmoraDriverSampling::Trigger, options.trigger);
        for (const auto& adjustment : sampling.validate())
            err << "velmora-cli: " << adjustment.first << '\n';
        // Only the input interface is sent here, in a write request of its own; the rest of the
        // configuration is not sent again.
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

        // This is checked again on the value really in force, because without --channels the set
        // comes from the file or the instrument, which parse never saw.
        const int acquired = document.inputInterface()
                                 .value(VelmoraDriverInputInterface::AcquisitionChannels)
                                 .toInt();
        if (!fitsOneRun(acquired)) {
            // The configuration came from a file or the instrument: not a usage error.
            err << "velmora-cli: the configuration acquires too many channels: " << TooManyCounters
                << " (use --channels)\n";
            return 1;
        }
        // Channels are taken in table order, ADCs first, and this order is used for the
        // collectors, the CSV columns and the statistics.
        for (const Channel& channel : Channels) {
            if (acquired & channel.mask)
                channels.append(&channel);
        }
        if (channels.isEmpty()) {
            err << "velmora-cli: no channel is acquired (use --channels)\n";
            return 1;
        }

        // The dispatcher and interpreter get the final document before the stream uses them. The
        // stream becomes receiver 0 and the watcher the error receiver, and m_routed tells the
        // destructor to undo this.
        dispatcher->setContext(&document, &connection.state());
        interpreter->setConfiguration(document.inputInterface(), document.analogMux(), sampling,
                                      document.voltageRange(), document.userData());
        stream.setDispatcher(dispatcher);
        stream.setInterpreter(interpreter);
        // Stream failures follow the same rule as error events: the first text is kept and the
        // loop ends.
        stream.setFailureReporter([this](const USBResult& failure) {
            if (watcher.failure.isEmpty())
                watcher.failure = failure.text();
            watcher.loop.quit();
        });
        stream.addStateObserver(&watcher);
        connection.state().registerStreamReceiver(0, &stream);
        connection.state().setErrorReceiver(&watcher);
        m_routed = true;
        return 0;
    }

    int samples() const
    {
        return document.sampling().value(VelmoraDriverSampling::SampleCount).toInt();
    }

    // Long enough for one run's samples to be taken and to cross the link (about 45 kB/s), with
    // margin.
    double runTimeout(const MeasureOptions& options) const
    {
        // For example, 1000 samples at a 1 ms period take 1 s. Two channels give 1000·2·4/45000 ≈
        // 0.18 s on the link. The timeout is then 1.5·1 + 10 = 11.5 s, unless --timeout gives its
        // own.
        const double sampleTime = samples() * document.sampling().periodSeconds();
        const double linkTime = samples() * double(channels.size()) * 4 / 45000.0;
        return options.timeoutSeconds > 0 ? options.timeoutSeconds
                                          : 1.5 * qMax(sampleTime, linkTime) + 10.0;
    }

    // Ends a run that is still going: the stop must reach the instrument before the connection
    // closes and drops whatever is still queued, else it goes on acquiring. The stream ends the
    // run on the instrument's answer (or on its own grace time), so the wait is bounded.
    void stopRun()
    {
        // Nothing is done if no run is going. Otherwise the flags are forced so that Stopped quits
        // the loop, even in record or before a start was seen, and a 3 s timer caps the wait.
        if (stream.state() == PlotUSBDataStream::Stopped)
            return;
        watcher.started = true;
        watcher.quitWhenStopped = true;
        QTimer stopDeadline;
        stopDeadline.setSingleShot(true);
        QObject::connect(&stopDeadline, &QTimer::timeout, &watcher.loop, &QEventLoop::quit);
        stopDeadline.start(3000);
        stream.stop();
        // The stop may finish within the call; then there is no loop to run.
        if (stream.state() != PlotUSBDataStream::Stopped)
            watcher.loop.exec();
    }

private:
    bool m_routed = false;
};

// Progress on stderr: one line redrawn on a terminal, whole lines into a log.
void progressLine(QTextStream& err, const QString& text, bool final)
{
    // On a terminal every call redraws the line after a carriage return, and only a final one ends
    // it. Into a log, only final calls write anything.
    if (s_interactiveProgress)
        err << '\r' << text << (final ? "\n" : "") << Qt::flush;
    else if (final)
        err << text << '\n' << Qt::flush;
}

// The handler only sets this flag; record's poll timer turns it into a stop inside the event loop.
volatile std::sig_atomic_t s_interrupted = 0;

extern "C" void onInterrupt(int)
{
    s_interrupted = 1;
}

// Parses the options (options->command says whose) and prepares the session: 0, or the exit
// code of what failed (told on err).
int begin(const QStringList& arguments, const QString& device, QTextStream& err,
          MeasureOptions* options, Session* session)
{
    QString error;
    if (!parse(arguments, options, &error)) {
        err << "velmora-cli: " << error << '\n';
        // Exit code 2 marks a usage error; prepare's failures return 1.
        return 2;
    }
    return session->prepare(*options, device, err);
}

} // namespace

void setInteractiveProgress(bool interactive)
{
    s_interactiveProgress = interactive;
}

int measure(const QStringList& arguments, const QString& device, QTextStream& out, QTextStream& err)
{
    MeasureOptions options;
    Session session;
    if (const int failed = begin(arguments, device, err, &options, &session))
        return failed;

    std::vector<std::unique_ptr<Collector>> collectors;
    for (const Channel* channel : qAsConst(session.channels)) {
        auto collector = std::make_unique<Collector>();
        collector->name = QString::fromLatin1(channel->name);
        // Each acquired channel gets its own Collector, fed by the stream for that channel's mask.
        session.stream.addClient(collector.get(), channel->mask, channel->mask >= 4);
        collectors.push_back(std::move(collector));
    }
    const int samples = session.samples();
    const double timeout = session.runTimeout(options);
    // Progress counts the first collector's points against the requested samples, for example
    // "measuring: 500/1000 samples".
    const auto progressText = [&] {
        return QStringLiteral("measuring: %1/%2 samples")
            .arg(collectors.front()->points.size())
            .arg(samples);
    };

    QTimer progress;
    QObject::connect(&progress, &QTimer::timeout,
                     [&] { progressLine(err, progressText(), false); });
    progress.start(250);
    QTimer deadline;
    deadline.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(&deadline, &QTimer::timeout, [&] {
        timedOut = true;
        session.watcher.loop.quit();
    });
    // Timer intervals are int milliseconds, so the deadline is capped at 2e9 ms to stay in range.
    deadline.start(int(std::min(timeout * 1000.0, 2.0e9)));

    session.stream.start(1);
    // The loop ends on the run's Stopped, a stream failure, an error event or the deadline.
    session.watcher.loop.exec();
    progress.stop();
    progressLine(err, progressText(), true);
    // A deadline or a failure can leave the acquisition going on the instrument, so it is stopped
    // before the clients go.
    session.stopRun();
    for (const auto& collector : collectors)
        session.stream.removeClient(collector.get());

    // A reported failure takes precedence over the timeout in the message and exit code.
    if (!session.watcher.failure.isEmpty()) {
        err << "velmora-cli: " << session.watcher.failure << '\n';
        return 1;
    }
    if (timedOut) {
        err << "velmora-cli: the measurement did not finish within " << timeout << " s\n";
        return 1;
    }

    QVector<PlotCsvExport::Series> series;
    for (const auto& collector : collectors)
        series.append({collector->name, collector->points});
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves an existing file as it was.
    QSaveFile file(options.csv);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        err << "velmora-cli: Unable to save CSV file to " << options.csv << '\n';
        return 1;
    }
    QTextStream csv(&file);
    PlotCsvExport::write(csv, series);
    csv.flush();
    // Both the stream's status and the commit must succeed; otherwise the file is not replaced.
    if (csv.status() != QTextStream::Ok || !file.commit()) {
        err << "velmora-cli: Unable to save CSV file to " << options.csv << '\n';
        return 1;
    }
    out << collectors.front()->points.size() << " samples per channel on " << collectors.size()
        << " channels written to " << options.csv << '\n';
    if (options.stats) {
        for (const auto& collector : collectors)
            out << statisticsLine(collector->name, PlotStatistics::compute(collector->points))
                << '\n';
    }
    return 0;
}

QString recordUsage()
{
    return QStringLiteral(
        "  record --csv FILE [--runs N | --duration SECONDS] [--config FILE.vmc]\n"
        "          [--samples N] [--period LABEL] [--trigger manual|event] [--channels LIST]\n"
        "          [--timeout SECONDS] [--reconnect]\n"
        "          runs acquisitions back to back and appends every sample to FILE as it\n"
        "          arrives (index and times continuing); stops after N complete runs, after\n"
        "          the duration, or on Ctrl-C; the configuration is saved beside it as\n"
        "          FILE's name with .vmc. --timeout bounds each run (default from its size).\n"
        "          --reconnect waits (--timeout, or 30 s) for an instrument that went away\n"
        "          and goes on; without it the recording ends with exit 1.\n");
}

int record(const QStringList& arguments, const QString& device, QTextStream& out, QTextStream& err)
{
    MeasureOptions options;
    // The command is set before parsing so that --runs, --duration and --reconnect are accepted.
    options.command = QStringLiteral("record");
    Session session;
    if (const int failed = begin(arguments, device, err, &options, &session))
        return failed;
    QString error;

    PlotStreamRecorder recorder(&session.stream);
    QVector<PlotStreamRecorder::Channel> channels;
    for (const Channel* channel : qAsConst(session.channels))
        channels.append({QString::fromLatin1(channel->name), channel->mask, channel->mask >= 4});
    // The recorder creates the CSV before anything runs; if it cannot, the command ends with its
    // error.
    if (!recorder.open(options.csv, channels)) {
        err << "velmora-cli: " << recorder.errorString() << '\n';
        return 1;
    }
    // The configuration in force beside the recording, so that it can be made again.
    const QString configuration = VelmoraConfigurationFile::besideRecording(options.csv);
    // A configuration that cannot be saved is only warned about; the recording still goes on.
    error = VelmoraConfigurationFile::save(configuration, session.document);
    if (!error.isEmpty())
        err << "velmora-cli: " << error << '\n';

    // Each run ends in Stopped, so the loop must be ended only by the sequencer's finished handler
    // and the failure paths.
    session.watcher.quitWhenStopped = false;
    PlotRunSequencer sequencer(&session.stream);
    // An unplug is noticed by the poll; with --reconnect the same instrument is waited for,
    // gets the configuration again, and the runs go on in the same file.
    USBConnectionState& state = session.connection.state();
    state.setTraits(std::make_shared<VelmoraApplicationTraits>());
    state.onTimeout();
    state.start();
    USBReconnector reconnector(&state);
    // The reconnector is told the connection is up, so that a later loss can start a wait.
    reconnector.connectionChanged(true);
    // While the reconnector waits, a cut link holds the sequence instead of ending it.
    sequencer.setHoldWhenCut([&] { return options.reconnect && reconnector.isWaiting(); });
    // With --reconnect, an error event for which closeIfLost answers yes is not kept as a failure;
    // the loss is handled through connectionStatusChanged.
    session.watcher.instrumentLost = [&] { return options.reconnect && state.closeIfLost(); };
    const double waitSeconds = options.timeoutSeconds > 0 ? options.timeoutSeconds : 30.0;
    QTimer waitDeadline;
    waitDeadline.setSingleShot(true);
    bool lost = false;
    // The wait for the instrument ran out: the recording ends as lost.
    QObject::connect(&waitDeadline, &QTimer::timeout, [&] {
        lost = true;
        reconnector.cancel();
        sequencer.stop();
    });
    QObject::connect(&state, &USBConnectionState::connectionStatusChanged, [&] {
        if (state.isOpen())
            return;
        // Without --reconnect, or if the reconnector does not start waiting, the instrument counts
        // as lost. Either way the stream is told the connection is gone.
        const bool waiting = options.reconnect && reconnector.connectionChanged(false);
        if (!waiting)
            lost = true;
        else {
            err << "velmora-cli: the instrument went away; waiting " << waitSeconds
                << " s for it to come back\n";
            waitDeadline.start(int(std::min(waitSeconds * 1000.0, 2.0e9)));
        }
        session.stream.connectionChanged(false);
    });
    sequencer.setRunLimit(options.runs);
    sequencer.setDurationLimit(options.durationSeconds);
    QString ended;
    // The sequencer ends the loop when it finishes, after the run limit, the duration or a stop.
    sequencer.setFinishedHandler([&](const QString& why) {
        ended = why;
        session.watcher.loop.quit();
    });
    // A recorder failure ends the recording; its text is reported afterwards from errorString.
    recorder.setFailureHandler([&](const QString&) {
        sequencer.stop();
        session.watcher.loop.quit();
    });

    // Ctrl-C and SIGTERM end the recording cleanly: the stop goes out, the file is closed whole.
    s_interrupted = 0;
    // The previous handlers are kept and put back once the loop is over.
    const auto previousInt = std::signal(SIGINT, onInterrupt);
    const auto previousTerm = std::signal(SIGTERM, onInterrupt);
    bool interrupted = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // The stop is issued once, however many signals arrive.
        if (s_interrupted && !interrupted) {
            interrupted = true;
            sequencer.stop();
        }
    });
    poll.start(50);

    const double runTimeout = session.runTimeout(options);
    QTimer runDeadline;
    runDeadline.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(&runDeadline, &QTimer::timeout, [&] {
        // Waiting for the instrument has a deadline of its own.
        if (sequencer.isHeld())
            return;
        timedOut = true;
        sequencer.stop();
    });
    int shownRuns = 0;
    const auto progressText = [&] {
        return QStringLiteral("recording: %1 complete runs, %2 samples per channel, %3 s, %4 bytes")
            .arg(sequencer.completedRuns())
            .arg(recorder.rowCount())
            .arg(sequencer.elapsedSeconds(), 0, 'f', 1)
            .arg(recorder.fileSize());
    };
    QTimer progress;
    QObject::connect(&progress, &QTimer::timeout, [&] {
        // A run completed: the next one gets its own deadline, and a log gets one line.
        if (sequencer.completedRuns() != shownRuns) {
            shownRuns = sequencer.completedRuns();
            runDeadline.start(int(std::min(runTimeout * 1000.0, 2.0e9)));
            if (!s_interactiveProgress && shownRuns > 0)
                progressLine(err, progressText(), true);
        }
        if (s_interactiveProgress)
            progressLine(err, progressText(), false);
    });
    progress.start(250);
    runDeadline.start(int(std::min(runTimeout * 1000.0, 2.0e9)));

    QObject::connect(&reconnector, &USBReconnector::reconnected, [&] {
        // The wait ends, the connection is marked up again, the saved document is sent back, and
        // routing is restored before the stream and sequencer go on.
        waitDeadline.stop();
        reconnector.connectionChanged(true);
        // Powered off meanwhile: the configuration goes back before the next run.
        const USBResult restored = session.connection.upload(session.document);
        if (!restored.isSuccess()) {
            err << "velmora-cli: " << restored.text() << '\n';
            sequencer.stop();
            return;
        }
        state.registerStreamReceiver(0, &session.stream);
        state.setErrorReceiver(&session.watcher);
        session.stream.connectionChanged(true);
        err << "velmora-cli: reconnected and restored the configuration\n";
        // The next run gets a deadline of its own, not what is left of the wait.
        runDeadline.start(int(std::min(runTimeout * 1000.0, 2.0e9)));
        sequencer.resume();
    });
    // If the sequencer cannot start, the loop is skipped, but the cleanup below still runs.
    if (sequencer.start(1))
        session.watcher.loop.exec();
    // The loop also ends on a stream failure or a broken link: stop what may still run.
    sequencer.stop();
    // The loop can end with a run still going on the instrument; stopRun sends the stop and waits
    // for it.
    session.stopRun();
    progress.stop();
    poll.stop();
    std::signal(SIGINT, previousInt);
    std::signal(SIGTERM, previousTerm);
    // The recorder is closed only after the run is stopped, so samples that arrive before the stop
    // end up in the file.
    recorder.close();
    progressLine(err, progressText(), true);

    // Reasons are reported in a fixed order: recorder error, stream failure, run timeout, lost
    // instrument. A Ctrl-C stop without any of them exits 0.
    if (!recorder.errorString().isEmpty()) {
        err << "velmora-cli: " << recorder.errorString() << '\n';
        return 1;
    }
    if (!session.watcher.failure.isEmpty()) {
        err << "velmora-cli: " << session.watcher.failure << '\n';
        return 1;
    }
    if (timedOut) {
        err << "velmora-cli: a run did not finish within " << runTimeout << " s\n";
        return 1;
    }
    if (lost) {
        err << "velmora-cli: the instrument went away"
            << (options.reconnect ? " and did not come back in time" : "") << '\n';
        return 1;
    }
    // The summary reports rows per channel and complete runs as the recorder and sequencer counted
    // them.
    out << recorder.rowCount() << " samples per channel in " << sequencer.completedRuns()
        << " complete runs on " << channels.size() << " channels written to " << options.csv
        << '\n';
    return 0;
}

} // namespace VelmoraCli
