// velmora-plot-snapshot OUTFILE.png
//
// Runs one measurement on a virtual Strovak-u through the program's own stack (simulated chip
// library, driver, packet protocol, dispatcher, data stream, interpreter), draws it with the
// measurement tab's plot and its 100 ms updates, places both cursors and saves the plot as PNG.
// The picture of the plot in the user guide comes from here.
#include "VelmoraCliConnection.h"

#include "device/VelmoraDriverCommRequest.h"
#include "document/VelmoraDocument.h"
#include "ftdi/FtdiBackend.h"
#include "plot/Plot.h"
#include "plot/PlotSeries.h"
#include "stream/PlotUSBDataStream.h"
#include "stream/VelmoraRequestDispatcher.h"
#include "stream/VelmoraStreamInterpreter.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTextStream>
#include <QTimer>

#include <memory>

namespace {

// The value 1 serves both as the AcquisitionChannels setting and as the PlotSeries channel, so the
// two stay in step only while both use this constant.
constexpr int Adc1 = 1;

// Wraps an instruction and its payload in a driver request and sends it through the connection's
// driver. It reports any failure text on err and returns whether the request succeeded.
bool send(VelmoraCli::Connection& connection, int instruction, const QByteArray& data,
          QTextStream& err)
{
    auto request = std::make_shared<VelmoraDriverCommRequest>(instruction);
    request->setData(data);
    const USBResult result = connection.driver().sendRequest(request);
    if (!result.isSuccess())
        err << "velmora-plot-snapshot: " << result.text() << '\n';
    return result.isSuccess();
}

} // namespace

int main(int argc, char** argv)
{
    // The offscreen platform lets the tool render without a display. A platform already chosen in
    // the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTextStream err(stderr);
    const QStringList args = app.arguments();
    if (args.size() != 2) {
        err << "usage: velmora-plot-snapshot OUTFILE.png\n";
        return 2;
    }

    const auto bus = ftdi::selectBackend(true);
    VelmoraCli::Connection connection;
    // open() reports its own errors on err, so only the exit code is set here.
    if (!connection.open(QString(), err))
        return 1;
    VelmoraDocument document;
    // The document is filled from the instrument before any setting is changed, so every value not
    // set below keeps what the instrument reported.
    const USBResult readBack = connection.readBack(document);
    if (!readBack.isSuccess()) {
        err << "velmora-plot-snapshot: " << readBack.text() << '\n';
        return 1;
    }

    // A 5 Hz sine of 2 V from the DAC, looped back to ADC 1 (5 V range), 1000 samples at 1 ms.
    VelmoraDriverDAC& dac = document.dac();
    dac.setValue(VelmoraDriverDAC::DacWaveform, int(VelmoraDriverDAC::Sinusoidal));
    dac.setValue(VelmoraDriverDAC::DacFrequency, 5.0);
    dac.setValue(VelmoraDriverDAC::DacAmplitude, 2.0);
    dac.setValue(VelmoraDriverDAC::DacOffset, 0.0);
    document.inputInterface().setValue(VelmoraDriverInputInterface::AcquisitionChannels, Adc1);
    VelmoraDriverSampling& sampling = document.sampling();
    sampling.setValue(VelmoraDriverSampling::SamplePeriod, 8);
    sampling.setValue(VelmoraDriverSampling::SampleCount, 1000);
    sampling.setValue(VelmoraDriverSampling::Trigger, 0);
    // Short-circuit: the input interface is not sent once the DAC write fails.
    if (!send(connection, VelmoraDriverCommRequest::WriteDac, dac.toBytes(), err) ||
        !send(connection, VelmoraDriverCommRequest::WriteInputInterface,
              document.inputInterface().toBytes(), err))
        return 1;

    auto dispatcher = std::make_shared<VelmoraRequestDispatcher>();
    dispatcher->setContext(&document, &connection.state());
    auto interpreter = std::make_shared<VelmoraStreamInterpreter>();
    // The interpreter takes its configuration from the document after the settings above were
    // changed, so it decodes the stream with the same values that were sent.
    interpreter->setConfiguration(document.inputInterface(), document.analogMux(), sampling,
                                  document.voltageRange(), document.userData());
    PlotUSBDataStream stream;
    stream.setDispatcher(dispatcher);
    stream.setInterpreter(interpreter);

    // The measurement tab's set-up for ADC 1 in voltage mode.
    Plot plot;
    plot.widget()->resize(1000, 560);
    auto adc1 = std::make_shared<PlotSeries>(&stream, Adc1, false);
    adc1->setName(QStringLiteral("ADC 1"));
    adc1->setAxisLabel(QStringLiteral("Voltage [V]"));
    adc1->setTimeSpan(sampling.duration());
    const int id = plot.addSeries(adc1, Plot::Left, 0, Plot::Linear, QPen(Qt::red));
    // Both cursors trace the ADC 1 series through its id. They are enabled here but placed only
    // after the run.
    UIIUserInput* cursor1 = plot.addTracer(1, id);
    UIIUserInput* cursor2 = plot.addTracer(2, id);
    cursor1->setEnabled(true);
    cursor2->setEnabled(true);

    // The stream is registered as receiver 0 before the measurement starts, so no data arrives
    // before it is listening. It is unregistered once the wait ends.
    connection.state().registerStreamReceiver(0, &stream);
    QTimer update;
    QObject::connect(&update, &QTimer::timeout, &plot, &Plot::appendNewData);
    plot.clearData();
    update.start(100);
    stream.start(1);
    QElapsedTimer waited;
    waited.start();
    // Events are processed in steps of at most 50 ms so that the timer and the stream keep
    // running. The wait ends when the stream stops or after 30 s.
    while (stream.state() != PlotUSBDataStream::Stopped && waited.elapsed() < 30000)
        app.processEvents(QEventLoop::WaitForMoreEvents, 50);
    update.stop();
    // One more update picks up data that arrived after the last 100 ms tick.
    plot.appendNewData();
    connection.state().unregisterStreamReceiver(0);
    if (stream.state() != PlotUSBDataStream::Stopped) {
        err << "velmora-plot-snapshot: the measurement did not finish\n";
        return 1;
    }

    // Cursor 1 on a crest after the first fifth of the run, cursor 2 on the trough after it.
    const QVector<QPointF> points = adc1->processedPoints();
    const double duration = sampling.duration();
    // Finds the point with the largest sign * y among points with from <= x < to: sign 1 finds a
    // crest, -1 a trough. When no point lies in the range, it returns (from, 0).
    auto extreme = [&](double from, double to, int sign) {
        QPointF best(from, 0.0);
        double bestValue = -1e300;
        for (const QPointF& point : points) {
            if (point.x() >= from && point.x() < to && sign * point.y() > bestValue) {
                bestValue = sign * point.y();
                best = point;
            }
        }
        return best;
    };
    // For example, if duration is 1 s, the crest is sought in [0.2, 0.4) s. That is 0.2 s, one
    // full period of the 5 Hz sine, and the trough is then sought over the next 0.2 s.
    const QPointF crest = extreme(0.2 * duration, 0.4 * duration, 1);
    const QPointF trough = extreme(crest.x(), crest.x() + 0.2 * duration, -1);
    plot.setToHighQuality();
    // setValue takes a pixel position, so data x is converted with coordToPixel. The values read
    // back afterwards are printed in seconds and volts.
    cursor1->setValue(QPointF(plot.widget()->xAxis->coordToPixel(crest.x()), 0));
    cursor2->setValue(QPointF(plot.widget()->xAxis->coordToPixel(trough.x()), 0));
    // The replot comes before the cursor values are read and the plot is saved, so both reflect
    // the placed cursors.
    plot.widget()->replot();
    const QPointF a = cursor1->value().toPointF();
    const QPointF b = cursor2->value().toPointF();
    if (!plot.saveAsPng(QFileInfo(args.at(1)))) {
        err << "velmora-plot-snapshot: Unable to save PNG file to " << args.at(1) << '\n';
        return 1;
    }
    QTextStream(stdout) << adc1->rawPoints().size() << " samples; cursor 1 at " << a.x() << " s, "
                        << a.y() << " V; cursor 2 at " << b.x() << " s, " << b.y() << " V; saved "
                        << args.at(1) << '\n';
    return 0;
}
