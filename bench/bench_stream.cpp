// How fast acquisition blocks become channel-buffer points, against what the instrument link can
// carry, and what a long six-channel measurement costs in memory.
#include "stream/AcquisitionBlock.h"
#include "support/TestLink.h"
#include "support/TestRequest.h"

#include "stream/PlotStreamRecorder.h"
#include "stream/PlotUSBDataStream.h"
#include "stream/VelmoraStreamInterpreter.h"
#include "usb/USBDriver.h"
#include "usb/USBPacketProtocol.h"
#include "usb/USBPacketStreamEvent.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cmath>
#include <memory>

namespace {

// The real link: 500000 baud, 11 bits per byte (start, 8 data, even parity, stop).
constexpr double LinkBytesPerSecond = 500000.0 / 11;

using testblock::Section;
using testblock::Wide;

QVector<quint32> sine(int count, double amplitude, int phase)
{
    QVector<quint32> raw;
    for (int k = 0; k < count; ++k)
        raw << quint32(quint16(qint16(amplitude * std::sin((k + phase) * 0.05))));
    return raw;
}

QVector<quint32> ramp(int count, int from, int step)
{
    QVector<quint32> raw;
    for (int k = 0; k < count; ++k)
        raw << quint32(quint16(from + k * step));
    return raw;
}

// Full blocks as the instrument sends them for common channel sets.
QByteArray typicalBlock(int kind, int phase = 0)
{
    switch (kind) {
    case 0: // ADC 1 alone
        return testblock::block({{0x01, sine(255, 12000, phase)}}, false, 8, 16);
    case 1: // both ADCs
        return testblock::block({{0x01, sine(127, 12000, phase)}, {0x02, sine(127, 3000, phase)}},
                                false, 8, 16);
    case 2: // ADC 1, both encoders and event 1: four sections, the most a block holds
        return testblock::block({{0x01, sine(63, 12000, phase)},
                                 {0x04, ramp(63, phase, 3)},
                                 {0x08, ramp(63, 65000 + phase, 17)},
                                 {0x10, ramp(63, phase, 1)}},
                                false, 8, 16);
    default: // both ADCs peak-peak (32-bit)
        return testblock::block({{0x01 | Wide, QVector<quint32>(63, 0xFE000200)},
                                 {0x02 | Wide, QVector<quint32>(63, (1500u << 16) | 2500u)}},
                                false, 11, 1);
    }
}

const char* const KindNames[] = {"adc1", "adc1+adc2", "adc1+3 counters", "2 peak-peak"};

std::shared_ptr<VelmoraStreamInterpreter> makeInterpreter(bool peakPeak)
{
    VelmoraDriverAnalogMUX mux;
    if (peakPeak) {
        mux.setValue(VelmoraDriverAnalogMUX::Adc1Mode, int(VelmoraDriverAnalogMUX::PeakPeak));
        mux.setValue(VelmoraDriverAnalogMUX::Adc2Mux,
                     int(VelmoraDriverAnalogMUX::PositiveCurrentLog));
        mux.setValue(VelmoraDriverAnalogMUX::Adc2Mode, int(VelmoraDriverAnalogMUX::PeakPeak));
    }
    VelmoraDriverSampling sampling;
    sampling.setValue(VelmoraDriverSampling::SamplePeriod, 8);
    auto interpreter = std::make_shared<VelmoraStreamInterpreter>();
    interpreter->setConfiguration(VelmoraDriverInputInterface(), mux, sampling,
                                  VelmoraDriverAnalogVoltageRange(), VelmoraDriverUserData());
    return interpreter;
}

int samplesIn(const QByteArray& block)
{
    return quint8(block.at(1)) * quint8(block.at(6));
}

int sampleBytesIn(const QByteArray& block)
{
    return block.size() - VelmoraStreamInterpreter::HeaderSize;
}

// --- the interpreter alone ---

void BM_Interpret(benchmark::State& state)
{
    const int kind = int(state.range(0));
    state.SetLabel(KindNames[kind]);
    auto interpreter = makeInterpreter(kind == 3);
    const QByteArray block = typicalBlock(kind);
    double t = 0.0;
    for (auto _ : state) {
        const PlotDecodedBlock decoded = interpreter->interpret(block, t);
        benchmark::DoNotOptimize(decoded.values.constBegin());
        t = decoded.endTime;
    }
    const double blocks = double(state.iterations());
    state.SetItemsProcessed(int64_t(blocks * samplesIn(block)));
    state.counters["x_link"] = benchmark::Counter(
        blocks * sampleBytesIn(block) / LinkBytesPerSecond, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Interpret)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// --- the simulated link to the channel buffers ---

class NoDispatcher : public PlotUSBDataStream::IUSBDispatcher
{
public:
    PlotUSBDataStream::Instruction startAcquisition(QObject*) override { return {}; }
    PlotUSBDataStream::Instruction stopAcquisition(QObject*) override { return {}; }
    void acquisitionStopped() override {}
};

// Keeps every point it takes, as a plot series does.
class KeepingClient : public PlotUSBDataStream::IStreamClient
{
public:
    QVector<QPointF> all;
    bool ended = false;

    void dataDelivered(PlotChannelBuffer& buffer) override { all += buffer.takePoints(); }
    void updated() override { ended = true; }
    void streamGone() override {}
    QVector<QPointF> processedPoints() const override { return all; }
};

struct OpenLink : TestLink<> {
    OpenLink() { open(); }
};

void BM_LinkToBuffers(benchmark::State& state)
{
    const int kind = int(state.range(0));
    const int packets = int(state.range(1));
    state.SetLabel(KindNames[kind]);
    OpenLink link;
    PlotUSBDataStream stream;
    stream.setDispatcher(std::make_shared<NoDispatcher>());
    stream.setInterpreter(makeInterpreter(kind == 3));
    // A series on every channel the blocks carry; the first one tells when the run is over.
    KeepingClient clients[5];
    for (int i = 0; i < 5; ++i)
        stream.addClient(&clients[i], 1 << i, i >= 2);
    KeepingClient& adc1 = clients[0];
    link.protocol->registerStreamReceiver(0, &stream);
    // A request starts the worker, which then keeps reading the stream.
    link.driver.postRequest(std::make_shared<TestRequest>(0x41, QByteArray(), 2), nullptr);

    QByteArray wire;
    for (int i = 0; i < packets; ++i) {
        QByteArray block = typicalBlock(kind, i);
        if (i == packets - 1)
            block[2] = 1; // finished
        wire += USBPacketProtocol::frame(0, 0, block);
    }
    const QByteArray one = typicalBlock(kind);

    for (auto _ : state) {
        for (KeepingClient& client : clients) {
            client.all.clear();
            client.ended = false;
        }
        stream.start(1);
        link.instrument->sendToHost(wire);
        while (!adc1.ended)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    const double blocks = double(state.iterations()) * packets;
    state.SetItemsProcessed(int64_t(blocks * samplesIn(one)));
    state.counters["x_link"] = benchmark::Counter(blocks * sampleBytesIn(one) / LinkBytesPerSecond,
                                                  benchmark::Counter::kIsRate);
    link.protocol->unregisterStreamReceiver(0);
}
BENCHMARK(BM_LinkToBuffers)
    ->Args({1, 2000})
    ->Args({2, 2000})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// --- memory of a long measurement ---

// Six channels in one run: the instrument carries at most four sections per block, so each step
// decodes a four-section and a two-section block and hands both to the stream as one.
class SixChannelInterpreter : public PlotUSBDataStream::IStreamInterpreter
{
public:
    std::shared_ptr<VelmoraStreamInterpreter> real = makeInterpreter(false);
    QByteArray first = testblock::block({{0x01, sine(63, 9000, 0)},
                                         {0x02, sine(63, 4000, 3)},
                                         {0x04, ramp(63, 0, 5)},
                                         {0x08, ramp(63, 60000, 7)}});
    QByteArray second = testblock::block({{0x10, ramp(63, 0, 1)}, {0x20, ramp(63, 9, 2)}});

    PlotDecodedBlock interpret(const QByteArray& payload, double startTime) override
    {
        PlotDecodedBlock a = real->interpret(first, startTime);
        const PlotDecodedBlock b = real->interpret(second, startTime);
        for (auto it = b.times.cbegin(); it != b.times.cend(); ++it) {
            a.times.insert(it.key(), it.value());
            a.values.insert(it.key(), b.values.value(it.key()));
            a.counterOffsets.insert(it.key(), 0.0);
        }
        a.finished = payload == "last";
        return a;
    }
};

double maxRssMegabytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0; // kilobytes on Linux
}

void BM_SixChannelMemory(benchmark::State& state)
{
    const int samples = int(state.range(0));
    const int steps = (samples + 62) / 63;
    for (auto _ : state) {
        const double rssBefore = maxRssMegabytes();
        PlotUSBDataStream stream;
        stream.setDispatcher(std::make_shared<NoDispatcher>());
        stream.setInterpreter(std::make_shared<SixChannelInterpreter>());
        KeepingClient clients[6];
        for (int i = 0; i < 6; ++i)
            stream.addClient(&clients[i], 1 << i, i >= 2);
        stream.start(1);
        for (int step = 0; step < steps; ++step) {
            USBPacketStreamEvent event(0, step == steps - 1 ? "last" : "more");
            QCoreApplication::sendEvent(&stream, &event);
        }
        double pointBytes = 0;
        double bufferBytes = 0;
        for (int i = 0; i < 6; ++i) {
            pointBytes += double(clients[i].all.capacity()) * sizeof(QPointF);
            const PlotChannelBuffer* buffer = stream.channelBuffer(&clients[i]);
            bufferBytes +=
                double(buffer->points().capacity() + buffer->averagingBuffer().capacity()) *
                sizeof(QPointF);
        }
        state.counters["samples_per_channel"] = clients[0].all.size();
        state.counters["kept_points_MB"] = pointBytes / 1e6;
        state.counters["channel_buffers_MB"] = bufferBytes / 1e6;
        state.counters["maxrss_MB"] = maxRssMegabytes();
        state.counters["maxrss_growth_MB"] = maxRssMegabytes() - rssBefore;
    }
}
BENCHMARK(BM_SixChannelMemory)->Arg(25000)->Iterations(1)->Unit(benchmark::kMillisecond);

// --- a long recording ---

// An hour at the link's full rate with four channels (ADC 1, both encoders, events 1: the block
// with the most sections), every block through the stream into the CSV recorder. The file goes to
// /dev/null: what is measured is the recorder's own work per sample and its memory, not the disk.
void BM_RecordAnHour(benchmark::State& state)
{
    const double seconds = double(state.range(0));
    const QByteArray block = typicalBlock(2);
    const double wireBytes = block.size() + 4; // sync, id, code, length
    const qint64 blocks = qint64(seconds * LinkBytesPerSecond / wireBytes);
    const int perBlock = quint8(block.at(1)); // samples per channel in one block
    for (auto _ : state) {
        const double rssBefore = maxRssMegabytes();
        PlotUSBDataStream stream;
        stream.setDispatcher(std::make_shared<NoDispatcher>());
        stream.setInterpreter(makeInterpreter(false));
        PlotStreamRecorder recorder(&stream);
        recorder.open(QStringLiteral("/dev/null"), {{QStringLiteral("ADC 1"), 0x01, false},
                                                    {QStringLiteral("Quadrature 1"), 0x04, true},
                                                    {QStringLiteral("Quadrature 2"), 0x08, true},
                                                    {QStringLiteral("Events 1"), 0x10, true}});
        stream.start(1);
        QElapsedTimer clock;
        clock.start();
        USBPacketStreamEvent event(0, block);
        for (qint64 i = 0; i < blocks; ++i)
            QCoreApplication::sendEvent(&stream, &event);
        const double elapsed = clock.nsecsElapsed() / 1e9;
        recorder.close();
        const double rows = double(recorder.rowCount());
        state.counters["rows"] = rows;
        state.counters["rows_expected"] = double(blocks) * perBlock;
        state.counters["ns_per_row"] = elapsed * 1e9 / rows;
        // How many times faster than the link delivers the rows.
        state.counters["x_link"] = (rows / elapsed) / (double(blocks) * perBlock / seconds);
        state.counters["maxrss_growth_MB"] = maxRssMegabytes() - rssBefore;
        state.counters["file_MB"] = double(recorder.fileSize()) / 1e6;
    }
}
BENCHMARK(BM_RecordAnHour)->Arg(3600)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
