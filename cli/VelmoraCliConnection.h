#pragma once

#include "document/VelmoraDocument.h"
#include "usb/USBConnectionState.h"
#include "usb/USBResult.h"

#include <QString>
#include <QTextStream>

namespace VelmoraCli {

// One instrument opened for a command, on the same connection machinery the program uses.
class Connection
{
public:
    // Opens the instrument with the given serial number, or the first supported one; says why
    // not on err.
    bool open(const QString& serialNumber, QTextStream& err);

    USBConnectionState& state() { return m_state; }
    USBDriver& driver() { return m_state.driver(); }

    // Reads every block back into document, one instruction after the other; the first failure
    // is returned.
    USBResult readBack(VelmoraDocument& document,
                       VelmoraDocument::ReadBackScope scope = VelmoraDocument::AllBlocks);
    // Sends the document's write instructions, then reads everything back but the sampling.
    USBResult upload(VelmoraDocument& document);

private:
    USBConnectionState m_state;
};

} // namespace VelmoraCli
