#pragma once

// The one source of request ids in the process. Instrument commands and bootloader requests both
// take theirs here, so that ids stay unique across protocol layers. Ids start at 101.
class VelmoraRequestIdCounter
{
public:
    VelmoraRequestIdCounter() = delete;

    static int next();
};
