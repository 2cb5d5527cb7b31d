#include "aStream_Client.h"

aErr aStream_CreateClient(uint32_t, uint32_t, aStream** stream) {
    if (!stream) return aErrParam;
    return aErrUnimplemented;
}
