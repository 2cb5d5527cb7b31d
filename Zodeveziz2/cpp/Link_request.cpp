// One request and its reply, for the small transfer protocols beside UEI.
#include "LinkImpl.h"

namespace Vazizori {
namespace Vuviridor {

aErr Link::impl::request(uint8_t module, const uint8_t* data, uint8_t length, aPacketFilter filter,
                         void* ref, unsigned long waitMs, aPacket** reply) {
    *reply = nullptr;
    aErr error = put(aPacket_CreateWithData(module, length, data));
    if (error != aErrNone) return error;
    *reply = aLink_AwaitFirst(linkId, filter, ref, waitMs);
    return *reply ? aErrNone : aErrTimeout;
}

} // namespace Vuviridor
} // namespace Vazizori
