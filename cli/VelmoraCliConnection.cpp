/*
 * Selects and opens the instrument a command uses, then runs multi-request exchanges over it. open
 * chooses a device and fills m_state. readBack and upload then send requests through driver(), and
 * readBack also decodes the replies into a document, against m_state. upload ends with a readback,
 * so the document describes the instrument afterwards.
 */
#include "VelmoraCliConnection.h"

#include "device/VelmoraApplicationTraits.h"
#include "device/VelmoraDriverCommRequest.h"
#include "document/VelmoraDocument.h"
#include "stream/VelmoraRequestDispatcher.h"
#include "usb/USBDevice.h"

namespace VelmoraCli {

// With no serial, the first supported device in list order is chosen. With a serial, the first
// exact match is chosen, supported or not.
bool Connection::open(const QString& serialNumber, QTextStream& err)
{
    const VelmoraApplicationTraits traits;
    std::shared_ptr<USBDevice> chosen;
    const auto devices = USBDriver::listDevices(true);
    for (const auto& device : devices) {
        const bool wanted =
            serialNumber.isEmpty()
                ? traits.supports(device->parsedSerialNumber()) == USBIDeviceTraits::Supported
                : device->serialNumber() == serialNumber;
        if (wanted) {
            chosen = device;
            break;
        }
    }
    if (!chosen) {
        err << "velmora-cli: "
            << (serialNumber.isEmpty() ? QStringLiteral("no supported instrument attached")
                                       : QStringLiteral("no instrument %1").arg(serialNumber))
            << '\n';
        return false;
    }
    const USBResult opened = m_state.open(chosen);
    // An open that reports success but leaves the state closed is reported as an instrument that
    // does not answer.
    if (!opened.isSuccess() || !m_state.isOpen()) {
        err << "velmora-cli: "
            << (opened.isSuccess() ? QStringLiteral("the instrument does not answer")
                                   : opened.text())
            << '\n';
        return false;
    }
    return true;
}

USBResult Connection::readBack(VelmoraDocument& document, VelmoraDocument::ReadBackScope scope)
{
    // The dispatcher's decoding, applied to replies fetched one at a time so that a failure is
    // seen rather than dropped.
    VelmoraRequestDispatcher decoder;
    decoder.setContext(&document, &m_state);
    // With WithoutSampling, only the ReadSampling instruction is skipped.
    for (const int instruction : VelmoraDocument::readBackInstructions()) {
        if (scope == VelmoraDocument::WithoutSampling &&
            instruction == VelmoraDriverCommRequest::ReadSampling)
            continue;
        auto request = std::make_shared<VelmoraDriverCommRequest>(instruction);
        const USBResult result = driver().sendRequest(request);
        // Warnings are accepted and their replies still applied. The first real failure returns at
        // once, leaving the blocks decoded so far in document.
        if (!result.isSuccess() && !result.isWarning())
            return result;
        decoder.applyReply(*request);
    }
    return USBResult();
}

USBResult Connection::upload(VelmoraDocument& document)
{
    // Requests go in uploadRequests order; a real failure returns before any readback.
    for (const auto& request : document.uploadRequests()) {
        const USBResult result = driver().sendRequest(request);
        if (!result.isSuccess() && !result.isWarning())
            return result;
    }
    // The file's sampling stays: the instrument only takes one with a start.
    return readBack(document, VelmoraDocument::WithoutSampling);
}

} // namespace VelmoraCli
