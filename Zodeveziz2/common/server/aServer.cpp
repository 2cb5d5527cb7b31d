#include "aServer.h"

aServer* aServer_Create(uint32_t, uint32_t, bool) {
    return nullptr;
}
aErr aServer_Start(aServer*) {
    return aErrUnimplemented;
}
aErr aServer_Destroy(aServer** server) {
    if (server) *server = nullptr;
    return aErrUnimplemented;
}
aErr aServer_GetPort(const aServer*, uint16_t*) {
    return aErrUnimplemented;
}
aErr aServer_GetInterface(const aServer*, uint32_t*) {
    return aErrUnimplemented;
}
aErr aServer_SetModuleAddress(aServer*, uint8_t) {
    return aErrUnimplemented;
}
aErr aServer_SetModel(aServer*, uint8_t) {
    return aErrUnimplemented;
}
aErr aServer_FlushFIFO(aServer*) {
    return aErrUnimplemented;
}
