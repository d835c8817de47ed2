/*
 * Holds the supported-product table and answers support and firmware queries against it;
 * compareFirmware runs supports() first, so an unknown pair never reaches the version lookup.
 */
#include "device/VelmoraApplicationTraits.h"

const VelmoraApplicationTraits::Table& VelmoraApplicationTraits::table()
{
    // Filled once, thread-safely, on first use.
    static const Table products = [] {
        Table t;
        // The only entry: device id 3, version 1, expecting firmware 1.
        t[3][1] = 1;
        return t;
    }();
    return products;
}

int VelmoraApplicationTraits::supports(const Identity& identity) const
{
    const auto device = table().constFind(identity.first);
    if (device == table().cend() || !device->contains(identity.second))
        return Unsupported;
    return Supported;
}

int VelmoraApplicationTraits::compareFirmware(const Identity& identity, int firmwareVersion) const
{
    if (supports(identity) == Unsupported)
        return Unsupported;
    const int expected = table().value(identity.first).value(identity.second);
    // With the expected version 1, firmware 0 gives FirmwareOlder and 2 gives FirmwareNewer.
    if (firmwareVersion < expected)
        return FirmwareOlder;
    if (firmwareVersion > expected)
        return FirmwareNewer;
    return Supported;
}
