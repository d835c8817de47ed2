// How long a firmware update of a whole 256-page image takes on connect, against the virtual
// instrument paced at the real link rate in both directions, and the floor the link and the
// flow's pauses set: every byte on the wire at 45 kB/s plus 5.2 s of waiting (200 ms before the
// signature read, 1 s for the bootloader to start, 2 s for the application, 2 s of "Update
// completed!").
#include "support/TestBus.h"

#include "device/VelmoraApplicationTraits.h"
#include "firmware/FirmwarePackageWriter.h"
#include "firmware/PackageFirmwareUpdater.h"
#include "sim/VirtualBootloaderFirmware.h"
#include "usb/USBConnectionState.h"
#include "usb/USBDevice.h"
#include "usb/USBDriver.h"

#include <QCoreApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

// Stands in for the user: agrees to every update and keeps the last written page count, which each
// iteration checks against Pages.
class Yes : public PackageFirmwareUpdater::IUserInterface
{
public:
    int pages = 0;
    bool askToUpdate(const QString&, bool) override { return true; }
    void updateStarted(const QString&) override {}
    void updateStatus(const QString&) override {}
    void updateProgress(int written, int) override { pages = written; }
    void updateFinished() override {}
};

// Sets the firmware version the instrument reports through its bootloader. The signature is read
// first and only the two version fields are changed, so the rest of it is written back as it was.
void setFirmware(sim::VirtualInstrument& instrument, int major, int minor)
{
    sim::VirtualBootloaderFirmware::withBootloader(instrument,
                                                   [&](sim::VirtualBootloaderFirmware& firmware) {
                                                       sim::VirtualSignature signature;
                                                       firmware.signature(&signature);
                                                       signature.firmwareMajor = quint16(major);
                                                       signature.firmwareMinor = quint16(minor);
                                                       firmware.setSignature(signature);
                                                   });
}

void BM_FirmwareUpdate256Pages(benchmark::State& state)
{
    constexpr int Pages = 256;
    // The fixed pauses of the flow, 5.2 s in all, added once per update to the floor.
    constexpr double WaitsSeconds = 0.2 + 1.0 + 2.0 + 2.0;
    // 500000 baud at 11 bits per byte, about 45454 bytes a second.
    constexpr double LinkBytesPerSecond = 500000.0 / 11;

    QTemporaryDir dir;
    const QString packageFile = dir.filePath(QStringLiteral("000301.pkg"));
    {
        QFile file(packageFile);
        file.open(QIODevice::WriteOnly);
        file.write(makeFirmwarePackageFile(1, 0, QDate(2024, 5, 1),
                                           makeHexText(makeSampleImage(Pages, 256, 1))));
    }

    TestBus bus;
    auto instrument = bus.plug();
    // Paced both ways, so the measured time includes the link's byte rate for what the host sends
    // as well as what it receives.
    instrument->setPaced(true);
    instrument->setHostWritesPaced(true);
    Yes ui;
    auto updater = std::make_shared<PackageFirmwareUpdater>(&ui, QStringLiteral("Velmora"), true);
    updater->setPackageFile(packageFile);
    USBConnectionState connection;
    connection.setTraits(std::make_shared<VelmoraApplicationTraits>());
    connection.setUpdater(updater);

    double seconds = 0;
    double floorSeconds = 0;
    quint64 wireBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Untimed setup: each iteration starts from version 0.9 with the host-byte record cleared,
        // and the instrument's sent count is noted so that only this update's bytes are counted.
        setFirmware(*instrument, 0, 9);
        instrument->clearReceivedFromHost();
        const quint64 sentBefore = instrument->bytesSentToHost();
        const auto devices = USBDriver::listDevices(true);
        state.ResumeTiming();

        QElapsedTimer timer;
        timer.start();
        // Only the open is timed; the checks below rely on the update having run within it.
        const USBResult result = connection.open(devices.first());
        const double elapsed = double(timer.nsecsElapsed()) / 1e9;

        state.PauseTiming();
        // Any failure, no update or a page count other than 256 skips the benchmark and ends the
        // loop.
        if (!result.isSuccess() || !updater->lastUpdated() || ui.pages != Pages) {
            state.SkipWithError(qPrintable(result.text()));
            break;
        }
        connection.close();
        // Bytes in both directions. For example, 100000 bytes give a floor of 100000 / 45454 +
        // 5.2, about 7.4 s.
        const quint64 bytes = quint64(instrument->receivedFromHost().size()) +
                              (instrument->bytesSentToHost() - sentBefore);
        wireBytes = bytes;
        seconds += elapsed;
        floorSeconds += double(bytes) / LinkBytesPerSecond + WaitsSeconds;
        state.ResumeTiming();
    }
    const double n = double(state.iterations());
    state.counters["wire_bytes"] = double(wireBytes);
    state.counters["floor_s"] = floorSeconds / n;
    state.counters["update_s"] = seconds / n;
    // Total time over total floor; 1.0 would mean the update ran at the floor.
    state.counters["over_floor"] = seconds / floorSeconds;
}
BENCHMARK(BM_FirmwareUpdate256Pages)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // The Qt application object is created before any benchmark runs and lasts until they have all
    // finished.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
