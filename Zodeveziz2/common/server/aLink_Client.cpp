#include "aLink.h"
#include "aLink_Server.h"

uint32_t aLink_CreateClient(uint32_t, uint32_t, uint32_t) {
    return 0;
}
uint32_t aLink_CreateServer(uint32_t, uint16_t*, uint32_t*, bool) {
    return 0;
}
aErr _aLink_GetModuleAddress(uint32_t, uint8_t*) {
    return aErrUnimplemented;
}
aErr _aLink_GetModel(uint32_t, uint8_t, uint8_t*) {
    return aErrUnimplemented;
}
aErr _aLink_ConfigureServerDetails(uint32_t, aServer*) {
    return aErrUnimplemented;
}
