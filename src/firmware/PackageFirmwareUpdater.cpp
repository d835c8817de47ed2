/*
 * Decides on and carries out a firmware update over USB. tryUpdateDevice resets its flags and
 * calls run. run identifies the instrument, recovering one stuck in its bootloader first, then
 * compares the running firmware and the stored package using the device traits and asks the user.
 * It then pushes the handshake protocol and hands over to install, which writes the signature and
 * the pages and checks that the new application reports the package's version. Failures of an
 * optional update are returned as warnings, failures of a mandatory one as Failure, and failures
 * after the update has begun go through closing.
 */
#include "firmware/PackageFirmwareUpdater.h"

#include "device/VelmoraApplicationTraits.h"
#include "firmware/Bootloader.h"
#include "firmware/BootloaderHexData.h"
#include "firmware/FirmwarePackageReader.h"
#include "update/PackageRepository.h"
#include "usb/USBDevice.h"
#include "usb/USBDriver.h"
#include "usb/USBHandshakeProtocol.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QtDebug>

namespace {

const char UpdatingText[] = "The firmware will now be updated. Do not unplug the device!";

// The code defaults to Failure, so callers only pass a code when they want a warning.
USBResult failure(const QString& message, int code = USBResult::Failure)
{
    return USBResult(message, code);
}

QString checkOnline()
{
    return QStringLiteral("\nCheck for updates online or visit %1.")
        .arg(VelmoraApplicationTraits::webAddress());
}

QString inUseText()
{
    return QStringLiteral("The update repository is in use.\nUnable to perform firmware update at "
                          "this stage. Please, try again later.");
}

QString notAvailableText()
{
    return QStringLiteral("The latest firmware package is not available.") + checkOnline();
}

QString versionPrefix(const ProductSignature& signature)
{
    return QStringLiteral("Unsupported firmware version %1.%2 on target device.")
        .arg(signature.firmwareMajor)
        .arg(signature.firmwareMinor);
}

QString questionText(bool mandatory)
{
    return mandatory
               ? QStringLiteral("The target device requires new firmware.\nUpdate firmware now?")
               : QStringLiteral("New firmware is available for the target device.\nUpdate "
                                "firmware now?");
}

// Every failure after the update has begun ends the connection: the device is closed by then.
USBResult closing(const USBResult& result)
{
    // Any code other than Failure, such as Warning, is replaced by Failure with the same text. A
    // Failure passes through unchanged.
    return result.code() == USBResult::Failure ? result : failure(result.text());
}

} // namespace

// The decoded package together with its parsed image, so that writeRefusal and install both work
// on one parse.
struct PackageFirmwareUpdater::Package {
    FirmwarePackage contents;
    std::shared_ptr<BootloaderHexData> image;
};

PackageFirmwareUpdater::PackageFirmwareUpdater(IUserInterface* userInterface,
                                               const QString& packageName, bool unlock)
    : m_pUserInterface(userInterface)
    , m_unlock(unlock)
    , m_packageName(packageName)
{
}

PackageFirmwareUpdater::~PackageFirmwareUpdater() = default;

QString PackageFirmwareUpdater::packageFileName(int deviceId, int deviceVersion)
{
    return PackageRepository::firmwarePackageFileName(deviceId, deviceVersion);
}

USBResult PackageFirmwareUpdater::tryUpdateDevice(std::shared_ptr<USBDevice> device,
                                                  USBDriver& driver,
                                                  std::shared_ptr<USBIDeviceTraits> traits)
{
    // Both flags are reset on every call, so the results describe only this check. started sets
    // m_dialogShown and finished clears it.
    m_lastUpdated = false;
    m_dialogShown = false;
    // Debug builds stop here. Release builds fall through to the failure below.
    Q_ASSERT_X(device && traits, "src\\PackageFirmwareUpdater", "device && traits");
    if (!device || !traits)
        m_lastResult = failure(QStringLiteral("No device is open"));
    else
        m_lastResult = run(device, driver, *traits);
    // Whatever happened, the progress window does not outlive the check.
    if (m_dialogShown)
        finished();
    return m_lastResult;
}

void PackageFirmwareUpdater::pause(int ms)
{
    // The user interface stays painted; clicks wait, so that nothing starts another connect
    // while this one is still deciding.
    QElapsedTimer timer;
    timer.start();
    do {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        // Sleeps at most 10 ms between event passes, so ms = 25 gives sleeps of about 10, 10 and
        // 5. A zero or negative ms still processes events once.
        const qint64 left = ms - timer.elapsed();
        if (left > 0)
            QThread::msleep(ulong(qMin<qint64>(10, left)));
    } while (timer.elapsed() < ms);
}

bool PackageFirmwareUpdater::ask(const QString& question, bool mandatory)
{
    // Without a user interface the answer is no, which callers treat as a declined update.
    return m_pUserInterface && m_pUserInterface->askToUpdate(question, mandatory);
}

void PackageFirmwareUpdater::started(const QString& text)
{
    m_dialogShown = true;
    if (m_pUserInterface)
        m_pUserInterface->updateStarted(text);
}

void PackageFirmwareUpdater::status(const QString& text)
{
    if (m_pUserInterface)
        m_pUserInterface->updateStatus(text);
}

void PackageFirmwareUpdater::finished()
{
    m_dialogShown = false;
    if (m_pUserInterface)
        m_pUserInterface->updateFinished();
}

USBResult PackageFirmwareUpdater::identify(const std::shared_ptr<USBDevice>& device,
                                           USBDriver& driver, bool allowRecovery,
                                           ProductSignature* signature, bool* inBootloader)
{
    const Bootloader bootloader;
    *inBootloader = false;
    USBResult result;
    // Makes up to IdentifyAttempts tries. Each one purges stale input and asks the device to leave
    // its bootloader before reading the signature, and the first successful read returns at once.
    for (int attempt = 1; attempt <= IdentifyAttempts; ++attempt) {
        driver.purge();
        if (!bootloader.exitBootloader(driver).isSuccess()) {
            result = failure(QStringLiteral("Unable to exit bootloader."));
        } else {
            // The beforeSignature pause is waited on every attempt, after the exit request and
            // before the read.
            pause(m_pauses.beforeSignature);
            const USBResult read = bootloader.readSignature(driver, signature);
            if (read.isSuccess())
                return read;
            qDebug("%s", qPrintable(read.text()));
            result =
                failure(QStringLiteral("Unable to get device information. Please, try again."));
            // An instrument whose application does not start answers only in its bootloader:
            // asking again in the packet protocol would not change that.
            if (allowRecovery && attempt == 1 && probeBootloader(device, driver)) {
                *inBootloader = true;
                return result;
            }
        }
        // There is no pause after the last attempt, and the text of the last failure is returned.
        if (attempt < IdentifyAttempts)
            pause(m_pauses.betweenAttempts);
    }
    return result;
}

bool PackageFirmwareUpdater::probeBootloader(const std::shared_ptr<USBDevice>& device,
                                             USBDriver& driver)
{
    // Reopens the device under the handshake protocol. A positive page size counts as a bootloader
    // answering, and the driver is then left in that protocol for recover to use.
    driver.close();
    driver.pushProtocol(std::make_shared<USBHandshakeProtocol>());
    if (driver.open(device).isSuccess()) {
        int pageSize = 0;
        if (Bootloader().readPageSize(driver, &pageSize).isSuccess() && pageSize > 0)
            return true;
    }
    // Not a bootloader that answers: back to the packet protocol as before.
    driver.close();
    driver.popProtocol();
    driver.open(device);
    return false;
}

USBResult PackageFirmwareUpdater::loadPackage(const USBIDeviceTraits::Identity& ids,
                                              Package* package, bool* missing, bool* inUse)
{
    *missing = false;
    *inUse = false;
    // A preset m_packageFile bypasses the repository lookup and its lock. Otherwise the path comes
    // from the repository by device id and version.
    QString path = m_packageFile;
    PackageRepository repository(m_packageName);
    if (path.isEmpty()) {
        repository.ensureFolder();
        // Held while the file is read, so that a download cannot replace it under our feet.
        if (!repository.acquireLock()) {
            *inUse = true;
            return failure(inUseText());
        }
        path = repository.firmwarePackagePath(ids.first, ids.second);
    }
    QFile file(path);
    QByteArray fileBytes;
    // A missing file is reported on its own, so that run can let an optional update pass silently.
    if (!file.exists()) {
        *missing = true;
    } else if (file.size() <= MaximumPackageFileSize && file.open(QIODevice::ReadOnly)) {
        // An unreadable or oversized file reads as nothing, which the decoder calls corrupt.
        fileBytes = file.readAll();
    }
    // The lock is released as soon as the bytes are in memory, since decoding needs only that
    // copy.
    repository.releaseLock();
    if (*missing)
        return failure(notAvailableText());

    // Truncated file bytes give empty package bytes, which readFirmwarePackage reports as corrupt.
    const USBResult decoded =
        readFirmwarePackage(firmwarePackageFromFileBytes(fileBytes), &package->contents);
    // Only a decoded package gets a parsed image. An image that fails to parse still returns
    // success here, and writeRefusal reports its error before any write.
    if (!decoded.isSuccess())
        return decoded;
    package->image = std::make_shared<BootloaderHexData>(package->contents.imageText);
    return USBResult();
}

USBResult PackageFirmwareUpdater::run(const std::shared_ptr<USBDevice>& device, USBDriver& driver,
                                      USBIDeviceTraits& traits)
{
    ProductSignature signature;
    bool inBootloader = false;
    // allowRecovery is true only for this first identify, so an image written by recover that
    // still fails to start is not recovered again in the same call.
    USBResult result = identify(device, driver, true, &signature, &inBootloader);
    if (inBootloader) {
        result = recover(device, driver, traits);
        if (!result.isSuccess())
            return result;
        // m_lastUpdated is set as soon as recovery has written the image, even if the identify
        // that follows fails.
        m_lastUpdated = true;
        // The written firmware has to identify itself like any other.
        result = identify(device, driver, false, &signature, &inBootloader);
    }
    if (!result.isSuccess())
        return result;

    const USBIDeviceTraits::Identity ids(signature.deviceId, signature.deviceVersion);
    // Only the major version decides whether the firmware is supported; minor versions are
    // compared further down.
    const int verdict = traits.compareFirmware(ids, signature.firmwareMajor);
    if (verdict == USBIDeviceTraits::Unsupported) {
        return failure(QStringLiteral("Unsupported device (%1:%2) with serial number %3.")
                           .arg(signature.deviceId)
                           .arg(signature.deviceVersion)
                           .arg(signature.serialNumber));
    }
    if (verdict == USBIDeviceTraits::FirmwareNewer) {
        return failure(QStringLiteral("Unsupported firmware version %1.%2 on target device.\n"
                                      "Please, update Strovak Studio.")
                           .arg(signature.firmwareMajor)
                           .arg(signature.firmwareMinor));
    }
    // FirmwareOlder makes the update mandatory and its failures Failure; otherwise failures are
    // returned as Warning.
    const bool mustUpdate = verdict == USBIDeviceTraits::FirmwareOlder;
    const int failCode = mustUpdate ? USBResult::Failure : USBResult::Warning;
    const QString prefix = versionPrefix(signature);

    Package package;
    bool missing = false;
    bool inUse = false;
    result = loadPackage(ids, &package, &missing, &inUse);
    if (inUse) {
        // An optional update that cannot load its package gives a warning without the version
        // prefix. A mandatory one keeps the prefix so the user sees why the update was needed.
        return mustUpdate ? failure(prefix + QLatin1Char('\n') + inUseText(), failCode)
                          : failure(inUseText(), USBResult::Warning);
    }
    if (missing) {
        // A missing package lets an optional update pass with success.
        return mustUpdate ? failure(prefix + QLatin1Char('\n') + notAvailableText()) : USBResult();
    }
    if (!result.isSuccess()) {
        return mustUpdate
                   ? failure(prefix + QLatin1Char('\n') + result.text() + checkOnline(), failCode)
                   : failure(result.text() + checkOnline(), USBResult::Warning);
    }

    const FirmwarePackage& contents = package.contents;
    // The package's major version is checked against the same traits. An older or unsupported
    // package counts as not available.
    const int packageVerdict = traits.compareFirmware(ids, contents.firmwareMajor);
    if (packageVerdict == USBIDeviceTraits::FirmwareOlder ||
        packageVerdict == USBIDeviceTraits::Unsupported)
        return failure(prefix + QLatin1Char('\n') + notAvailableText(), failCode);
    if (packageVerdict == USBIDeviceTraits::FirmwareNewer) {
        return failure(prefix +
                           QStringLiteral("\nThe latest firmware requires an update of Strovak "
                                          "Studio, first.") +
                           checkOnline(),
                       failCode);
    }
    // Versions are compared as major*1000+minor. For example, package 2.5 gives 2005 and device
    // 2.12 gives 2012, so there is no update. This ordering holds while minor stays below 1000.
    if (qint64(contents.firmwareMajor) * 1000 + contents.firmwareMinor <=
        qint64(signature.firmwareMajor) * 1000 + signature.firmwareMinor)
        return USBResult();

    // A package whose image cannot be written is refused while the instrument still runs its
    // application.
    int pageSize = 0;
    // Read over the packet protocol that is still in use. install reads the page size again from
    // the bootloader, and that answer is the one used for writing.
    result = Bootloader().readPageSize(driver, &pageSize);
    if (!result.isSuccess())
        return failure(result.text(), failCode);
    const QString refusal = package.image->writeRefusal(pageSize);
    if (!refusal.isEmpty()) {
        return mustUpdate ? failure(prefix + QLatin1Char('\n') + refusal + checkOnline(), failCode)
                          : failure(refusal + checkOnline(), USBResult::Warning);
    }

    if (!ask(questionText(mustUpdate), mustUpdate)) {
        return mustUpdate ? failure(prefix + QStringLiteral("\nThe firmware on the target device "
                                                            "must be updated."))
                          : USBResult();
    }

    // Lets the progress window paint before the blocking bootloader exchange, with user input
    // still excluded.
    started(QString::fromLatin1(UpdatingText));
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);

    // The signature to be written is the device's own with the package's version and date, so the
    // identity and serial number stay as they were.
    ProductSignature next = signature;
    next.firmwareMajor = contents.firmwareMajor;
    next.firmwareMinor = contents.firmwareMinor;
    next.firmwareYear = contents.firmwareDate.year();
    next.firmwareMonth = contents.firmwareDate.month();
    next.firmwareDay = contents.firmwareDate.day();

    // On failure the driver is closed with only the packet protocol in place, so nothing is
    // popped, and closing turns the result into a Failure.
    result = Bootloader().enterBootloader(driver, m_unlock);
    if (!result.isSuccess()) {
        driver.close();
        return closing(result);
    }
    // The driver is closed before the push, so the next open uses the handshake protocol.
    driver.close();
    driver.pushProtocol(std::make_shared<USBHandshakeProtocol>());
    status(QString::fromLatin1(UpdatingText) + QStringLiteral("\nEntering the bootloader."));
    // The instrument restarts into its bootloader and comes back under a new USB address.
    result = driver.openAgain(device);
    if (!result.isSuccess())
        return abandon(driver, result);
    pause(m_pauses.afterEnter);

    // On success install returns with the handshake protocol popped and the driver reopened to the
    // application.
    result = install(device, driver, next, package);
    if (result.isSuccess())
        m_lastUpdated = true;
    return result;
}

USBResult PackageFirmwareUpdater::install(const std::shared_ptr<USBDevice>& device,
                                          USBDriver& driver, const ProductSignature& signature,
                                          const Package& package)
{
    const Bootloader bootloader;
    status(QString::fromLatin1(UpdatingText) + QStringLiteral("\nUploading new firmware."));
    // The bootloader's own page size decides: a refusal now still comes before the first write,
    // so that the old firmware is never labelled with the new version.
    int pageSize = 0;
    USBResult result = bootloader.readPageSize(driver, &pageSize);
    if (!result.isSuccess())
        return abandon(driver, result);
    const QString refusal = package.image->writeRefusal(pageSize);
    if (!refusal.isEmpty())
        return abandon(driver, failure(refusal));
    // The signature is written before the pages. An interrupted page write leaves the new
    // signature in place, and recover reads it from the bootloader on the next connect.
    result = bootloader.writeSignature(driver, signature);
    if (!result.isSuccess())
        return abandon(driver, result);
    // writeImage calls this with the written and total counts. It forwards them to the user
    // interface and processes events without user input.
    result = bootloader.writeImage(driver, *package.image, [this](int written, int total) {
        if (m_pUserInterface)
            m_pUserInterface->updateProgress(written, total);
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    });
    if (!result.isSuccess())
        return abandon(driver, result);
    result = bootloader.exitBootloader(driver);
    if (!result.isSuccess())
        return abandon(driver, result);
    pause(m_pauses.afterExit);

    driver.close();
    // The protocol is popped after the close, so the reopen uses the protocol that was below the
    // handshake one.
    driver.popProtocol();
    // Back in the application, once more under a new address.
    result = driver.openAgain(device);
    // A failed reopen goes through closing without another pop, because the protocol was already
    // popped just above.
    if (!result.isSuccess())
        return closing(result);
    // Done only when the new application answers with the package's version; otherwise the next
    // connect finds the instrument in its bootloader and recovers it.
    ProductSignature running;
    bool inBootloader = false;
    const QString retry = QStringLiteral("\nConnect the device again to finish the update.");
    // allowRecovery is false, so a failed read here does not make probeBootloader push the
    // handshake protocol again.
    result = identify(device, driver, false, &running, &inBootloader);
    if (!result.isSuccess()) {
        driver.close();
        return failure(QStringLiteral("The new firmware was written, but the device does not "
                                      "start it.") +
                       retry);
    }
    // Only major and minor are compared; the date is not checked.
    if (running.firmwareMajor != signature.firmwareMajor ||
        running.firmwareMinor != signature.firmwareMinor) {
        driver.close();
        return failure(QStringLiteral("After the update the device reports firmware %1.%2 "
                                      "instead of %3.%4.")
                           .arg(running.firmwareMajor)
                           .arg(running.firmwareMinor)
                           .arg(signature.firmwareMajor)
                           .arg(signature.firmwareMinor) +
                       retry);
    }
    status(QStringLiteral("Update completed!"));
    // finished is called here, which clears m_dialogShown so tryUpdateDevice does not call it a
    // second time.
    pause(m_pauses.afterCompleted);
    finished();
    return USBResult();
}

USBResult PackageFirmwareUpdater::abandon(USBDriver& driver, const USBResult& result)
{
    // Used while the handshake protocol is pushed: it closes the driver, pops that protocol and
    // forces the result to Failure.
    driver.close();
    driver.popProtocol();
    return closing(result);
}

USBResult PackageFirmwareUpdater::recover(const std::shared_ptr<USBDevice>& device,
                                          USBDriver& driver, USBIDeviceTraits& traits)
{
    const QString prefix = QStringLiteral("The firmware on the target device is incomplete: an "
                                          "earlier update did not finish.");
    ProductSignature signature;
    // The signature is read from the bootloader over the handshake protocol that probeBootloader
    // left active.
    USBResult result = Bootloader().readSignature(driver, &signature);
    if (!result.isSuccess())
        return abandon(driver, failure(prefix + QLatin1Char('\n') + result.text()));
    if (!signature.valid) {
        // The signature page did not survive either: the chip's serial number still tells the
        // model, and the signature is written anew from what the chip reports.
        const USBSerialNumber serial = device->parsedSerialNumber();
        if (!serial.valid)
            return abandon(driver, failure(prefix + QStringLiteral("\nThe target device cannot "
                                                                   "be identified.")));
        signature = ProductSignature();
        signature.valid = true;
        signature.formatFlag = 1;
        signature.deviceId = serial.deviceId;
        signature.deviceVersion = serial.deviceVersion;
        signature.description = device->description();
        signature.serialNumber = device->serialNumber();
    }
    const USBIDeviceTraits::Identity ids(signature.deviceId, signature.deviceVersion);
    // Support is checked by identity alone, because the version in the signature may come from a
    // write that did not finish.
    if (traits.supports(ids) != USBIDeviceTraits::Supported) {
        return abandon(driver,
                       failure(QStringLiteral("Unsupported device (%1:%2) with serial number %3.")
                                   .arg(signature.deviceId)
                                   .arg(signature.deviceVersion)
                                   .arg(signature.serialNumber)));
    }

    Package package;
    bool missing = false;
    bool inUse = false;
    result = loadPackage(ids, &package, &missing, &inUse);
    if (!result.isSuccess()) {
        // checkOnline is added only for decode errors. The not-available text already carries it,
        // and the in-use text goes without it.
        return abandon(driver, failure(prefix + QLatin1Char('\n') + result.text() +
                                       (missing || inUse ? QString() : checkOnline())));
    }
    const FirmwarePackage& contents = package.contents;
    // Unlike run, any verdict other than Supported is refused here, so an older or a newer package
    // is refused as well.
    if (traits.compareFirmware(ids, contents.firmwareMajor) != USBIDeviceTraits::Supported)
        return abandon(driver, failure(prefix + QLatin1Char('\n') + notAvailableText()));
    int pageSize = 0;
    result = Bootloader().readPageSize(driver, &pageSize);
    if (!result.isSuccess())
        return abandon(driver, result);
    const QString refusal = package.image->writeRefusal(pageSize);
    if (!refusal.isEmpty())
        return abandon(driver, failure(prefix + QLatin1Char('\n') + refusal + checkOnline()));

    // Recovery always asks as mandatory, and a no leaves the instrument in its bootloader with the
    // protocol popped.
    if (!ask(questionText(true), true)) {
        return abandon(driver, failure(prefix + QStringLiteral("\nThe firmware on the target "
                                                               "device must be updated.")));
    }
    started(QString::fromLatin1(UpdatingText));
    // The version and date come from the package. The rest of the signature is kept as read from
    // the bootloader or as rebuilt from the serial number.
    signature.firmwareMajor = contents.firmwareMajor;
    signature.firmwareMinor = contents.firmwareMinor;
    signature.firmwareYear = contents.firmwareDate.year();
    signature.firmwareMonth = contents.firmwareDate.month();
    signature.firmwareDay = contents.firmwareDate.day();
    // install reads the page size from the bootloader again before writing, and it pops the
    // handshake protocol itself.
    return install(device, driver, signature, package);
}
