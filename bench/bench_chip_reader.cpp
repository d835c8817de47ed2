// The libftdi backend's reader against the virtual instrument's chip (a 256-byte receive buffer,
// read only on request) while the instrument streams at line rate without flow control, for as
// long as VELMORA_STREAM_SECONDS says (10 s when unset; ten minutes is the long run). Reports the
// longest gap between two reads of the chip (the buffer holds 5.6 ms) and the bytes the chip
// dropped, and checks every byte that reached the host against what the instrument sent.
#include "ftdi/FtdiLibrary.h"
#include "ftdi/LibftdiLibrary.h"
#include "ftdi/SimulatedLibftdiBus.h"
#include "sim/VirtualUsbBus.h"
#include "usb/USBDevice.h"
#include "usb/USBDriver.h"

#include <QThread>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

// Bytes n, n+1, ... (mod 251) at the link's byte rate, once started (as an acquisition starts
// after the host has opened and set up the link).
class LineRateSource : public sim::VirtualLinkEngine
{
public:
    std::atomic<bool> started{false};

    void receive(const QByteArray&, sim::VirtualWire&) override {}
    void advance(sim::VirtualWire& wire) override
    {
        if (!started)
            return;
        const qint64 now = wire.nowUs();
        if (m_startUs < 0)
            m_startUs = now;
        const qint64 due = (now - m_startUs) * qint64(sim::chip::LinkByteRate) / 1000000;
        if (due <= m_sent)
            return;
        QByteArray bytes(int(due - m_sent), 0);
        for (char& byte : bytes)
            byte = char(m_sent++ % 251);
        wire.send(bytes);
    }

private:
    qint64 m_startUs = -1;
    qint64 m_sent = 0;
};

int streamSeconds()
{
    const int seconds = qEnvironmentVariableIntValue("VELMORA_STREAM_SECONDS");
    return seconds > 0 ? seconds : 10;
}

void BM_StreamAtLineRate(benchmark::State& state)
{
    auto bus = std::make_shared<sim::VirtualUsbBus>();
    auto instrument = sim::makeStrovak("QXah00301", 0x11);
    auto source = std::make_unique<LineRateSource>();
    LineRateSource* stream = source.get();
    instrument->setEngine(std::move(source));
    bus->plug(instrument);
    ftdi::setLibrary(
        std::make_shared<ftdi::LibftdiLibrary>(std::make_shared<ftdi::SimulatedLibftdiBus>(bus)));
    const auto devices = USBDriver::listDevices(true);
    if (devices.isEmpty() || !devices.first()->open().isSuccess()) {
        state.SkipWithError("no instrument");
        return;
    }
    const auto device = devices.first();
    device->setStreamTimeouts();
    instrument->resetChipStatistics();
    stream->started = true;

    qint64 verified = 0;
    qint64 mismatches = 0;
    for (auto _ : state) {
        // The consumer reads as the packet protocol's worker does: what is there, then a nap.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < streamSeconds() * 1000) {
            const int available = device->bytesAvailable();
            if (available > 0) {
                const QByteArray bytes = device->read(available);
                for (const char byte : bytes)
                    mismatches += quint8(byte) != quint8(verified++ % 251);
            }
            QThread::msleep(5);
        }
    }
    const sim::VirtualChipStatistics stats = instrument->chipStatistics();
    state.counters["seconds"] = streamSeconds();
    state.counters["bytes_to_host"] = double(verified);
    state.counters["bytes_dropped"] = double(stats.dropped);
    state.counters["bytes_out_of_order"] = double(mismatches);
    state.counters["chip_reads"] = double(stats.reads);
    state.counters["longest_read_gap_ms"] = double(stats.longestReadGapUs) / 1000.0;
    state.counters["gaps_over_2ms"] = double(stats.readGapsOver2Ms);
    state.counters["gaps_over_buffer"] = double(stats.readGapsOverBuffer);
    device->close();
    ftdi::setLibrary(nullptr);
}

} // namespace

BENCHMARK(BM_StreamAtLineRate)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
