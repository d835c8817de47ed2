#include "device/VelmoraRequestIdCounter.h"

#include <atomic>

int VelmoraRequestIdCounter::next()
{
    // Requests are normally built in the GUI thread; the atomic keeps ids unique if one is not.
    static std::atomic<int> s_lastId{100};
    return ++s_lastId;
}
