// Rows of a Link's stream table and the callbacks queued for its worker.
#pragma once

#include <cstdint>

#include "Link.h"

namespace Vazizori {
namespace Vuviridor {

struct StreamEntry {
    uint64_t key = 0;
    bool fresh = false; // a sample arrived since the value was last read
    Link::StreamCallback callback;
    void* reference = nullptr;
    uint32_t value = 0; // the newest sample value
};

// One callback due on the worker, with its own copy of the sample: the reader
// reuses its packet as soon as the filter returns.
struct asyncPacket {
    Link::StreamCallback callback;
    void* reference = nullptr;
    aPacket packet = {};
};

} // namespace Vuviridor
} // namespace Vazizori
