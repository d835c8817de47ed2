// How fast the packet protocol's worker reads a stream over the unpaced simulated link, and what
// an idle, connected worker costs in CPU time (it polls every 5 ms).
#include "support/TestLink.h"
#include "support/TestRequest.h"

#include "sim/VirtualStrovakFirmware.h"
#include "usb/USBDriver.h"
#include "usb/USBPacketProtocol.h"
#include "usb/USBPacketStreamEvent.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <benchmark/benchmark.h>

#include <ctime>

namespace {

class CountingReceiver : public QObject
{
public:
    qint64 packets = 0;
    qint64 bytes = 0;

protected:
    void customEvent(QEvent* event) override
    {
        if (event->type() == USBPacketStreamEvent::EventType) {
            ++packets;
            bytes += static_cast<USBPacketStreamEvent*>(event)->data().size();
        }
    }
};

struct OpenLink : TestLink<> {
    OpenLink() { open(); }
};

double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Largest acquisition block: 11 header bytes and 255 sample words.
constexpr int BlockPayload = 521;

void BM_StreamThroughput(benchmark::State& state)
{
    const int packets = int(state.range(0));
    OpenLink link;
    CountingReceiver receiver;
    link.protocol->registerStreamReceiver(0, &receiver);
    // A request starts the worker, which then keeps reading the stream.
    auto start = std::make_shared<TestRequest>(0x41, QByteArray(), 2);
    link.driver.postRequest(start, nullptr);
    const QByteArray payload(BlockPayload, '\x5A');

    for (auto _ : state) {
        receiver.packets = 0;
        QByteArray wire;
        for (int i = 0; i < packets; ++i)
            wire += USBPacketProtocol::frame(0, 0, payload);
        link.instrument->sendToHost(wire);
        while (receiver.packets < packets)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    const double bytes = double(state.iterations()) * packets * (BlockPayload + 8);
    state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
    // The real link: 500000 baud, 11 bits per byte (start, 8 data, even parity, stop).
    state.counters["link_MB/s"] = 500000.0 / 11 / 1e6;
}
BENCHMARK(BM_StreamThroughput)->Arg(200)->Arg(2000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_IdleWorkerCpu(benchmark::State& state)
{
    OpenLink link;
    link.driver.postRequest(std::make_shared<TestRequest>(0x41, QByteArray(), 2), nullptr);
    QThread::msleep(50);
    for (auto _ : state) {
        QElapsedTimer wall;
        wall.start();
        const double cpu0 = processCpuSeconds();
        QThread::msleep(1000);
        const double cpu = processCpuSeconds() - cpu0;
        state.counters["cpu_ms_per_s"] = cpu * 1000.0 / (double(wall.elapsed()) / 1000.0);
    }
}
BENCHMARK(BM_IdleWorkerCpu)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
