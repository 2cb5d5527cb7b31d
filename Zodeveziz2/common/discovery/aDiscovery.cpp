/*
 * Picks the enumerator for each link type and builds the find-one lookups on top of it. sFind
 * creates a specifier that is both the search key and the result slot. The callback copies the
 * accepted specifier over it and returns 0 to stop the enumeration. The accepted count then tells
 * whether anything was found.
 */
#include "aDiscovery.h"

#include <cstring>

#include "aDiscoveryInternal.h"

namespace {

bool sSameSerial(const linkSpec* found, const linkSpec* wanted) {
    return found->serialNumber == wanted->serialNumber;
}

uint8_t cbSNCallback(const linkSpec* lspec, bool* success, void* ref) {
    linkSpec* wanted = static_cast<linkSpec*>(ref);
    // Returning 1 lets the enumeration go on past modules with other serial numbers; only the
    // first match is copied and counted.
    if (!sSameSerial(lspec, wanted)) return 1;
    memcpy(wanted, lspec, sizeof(linkSpec));
    *success = true;
    return 0;
}

uint8_t cbFirstCallback(const linkSpec* lspec, bool* success, void* ref) {
    // Modules reporting serial 0 are passed over, so the first one with a real serial number wins.
    if (lspec->serialNumber == 0) return 1;
    memcpy(ref, lspec, sizeof(linkSpec));
    *success = true;
    return 0;
}

linkSpec* sFind(linkType type, uint32_t serialNumber, uint32_t networkInterface,
                aDiscoveryModuleFoundProc callback) {
    linkSpec* lspec = aLinkSpec_Create(type);
    if (lspec == nullptr) return nullptr;
    // Only cbSNCallback reads the key; the zeroed module and router fields are overwritten when a
    // match is copied in.
    lspec->serialNumber = serialNumber;
    lspec->module = 0;
    lspec->router = 0;
    // A count of 0 means no callback set success, so the untouched key is handed to
    // aLinkSpec_Destroy rather than returned as a result.
    if (aDiscovery_EnumerateModules(type, callback, lspec, networkInterface) == 0)
        aLinkSpec_Destroy(&lspec);
    return lspec;
}

} // namespace

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* ref,
                                    uint32_t networkInterface) {
    if (callback == nullptr) return 0;
    switch (type) {
    case USB:
        return aDiscovery_EnumerateUSB(callback, ref);
    case TCPIP:
        return aDiscovery_EnumerateTCPIP(callback, ref);
    case AETHER:
        return aDiscovery_Enumerate_aEtherModules(callback, ref, networkInterface);
    default:
        return 0;
    }
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
    return sFind(type, serialNumber, networkInterface, cbSNCallback);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
    return sFind(type, 0, networkInterface, cbFirstCallback);
}
