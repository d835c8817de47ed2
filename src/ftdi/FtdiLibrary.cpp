/*
 * Holds the process-wide chip Library behind a mutex. library() returns it, creating a
 * NoDeviceLibrary on first use if setLibrary has not run yet; setLibrary replaces it. The fallback
 * reports an empty bus and fails every call on a handle.
 */
#include "ftdi/FtdiLibrary.h"
#include <mutex>

namespace ftdi {

namespace {

// Used while no backend has been chosen: an empty bus, every handle invalid.
class NoDeviceLibrary : public Library
{
public:
    // Enumeration succeeds with zero devices, so a scan before a backend is chosen simply finds
    // nothing.
    Status createDeviceInfoList(quint32* count) override
    {
        if (count)
            *count = 0;
        return Ok;
    }
    Status getDeviceInfoList(DeviceInfoNode*, quint32* count) override
    {
        if (count)
            *count = 0;
        return Ok;
    }
    // Opening fails with DeviceNotFound and a null handle, since the list is always empty.
    Status open(int, Handle* handle) override
    {
        if (handle)
            *handle = nullptr;
        return DeviceNotFound;
    }
    // Every call on a handle returns InvalidHandle; where an out-count is passed, it is zeroed
    // first so the caller never reads an unset value.
    Status close(Handle) override { return InvalidHandle; }
    Status eepromRead(Handle, ProgramData*) override { return InvalidHandle; }
    Status eepromProgram(Handle, const ProgramData*) override { return InvalidHandle; }
    Status setBaudRate(Handle, quint32) override { return InvalidHandle; }
    Status setDataCharacteristics(Handle, quint8, quint8, quint8) override { return InvalidHandle; }
    Status setFlowControl(Handle, quint16, char, char) override { return InvalidHandle; }
    Status setLatencyTimer(Handle, quint8) override { return InvalidHandle; }
    Status setUsbParameters(Handle, quint32, quint32) override { return InvalidHandle; }
    Status setTimeouts(Handle, quint32, quint32) override { return InvalidHandle; }
    Status purge(Handle, quint32) override { return InvalidHandle; }
    Status read(Handle, void*, quint32, quint32* bytesRead) override
    {
        if (bytesRead)
            *bytesRead = 0;
        return InvalidHandle;
    }
    Status write(Handle, const void*, quint32, quint32* bytesWritten) override
    {
        if (bytesWritten)
            *bytesWritten = 0;
        return InvalidHandle;
    }
    Status getQueueStatus(Handle, quint32* rxBytes) override
    {
        if (rxBytes)
            *rxBytes = 0;
        return InvalidHandle;
    }
    Status getStatus(Handle, quint32*, quint32*, quint32*) override { return InvalidHandle; }
    Status getModemStatus(Handle, quint32* status) override
    {
        if (status)
            *status = 0;
        return InvalidHandle;
    }
};

// Guards only the lookup and replacement of g_library, not calls made through the returned
// Library.
std::mutex g_mutex;
std::shared_ptr<Library> g_library;

} // namespace

Library& library()
{
    std::unique_lock<std::mutex> lock(g_mutex);
    // Lazily created, so library() never returns a reference to nothing.
    if (!g_library)
        g_library = std::make_shared<NoDeviceLibrary>();
    return *g_library;
}

void setLibrary(std::shared_ptr<Library> library)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    // Passing null makes the next library() call install a fresh NoDeviceLibrary.
    g_library = std::move(library);
}

} // namespace ftdi
