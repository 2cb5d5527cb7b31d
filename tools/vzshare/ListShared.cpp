/*
 * Lists the modules that link servers share. The discovery enumeration calls sPrint once for each
 * module it finds, and sPrint prints that module's serial number, model, address and port and adds
 * one to the count passed through ref, so ListShared_Run can say when no module was found.
 */
#include "ListShared.h"

#include <arpa/inet.h>

#include <cstdio>

#include "aDefs.h"
#include "aDiscovery.h"

namespace {

uint8_t sPrint(const linkSpec* lspec, bool* success, void* ref) {
    int* count = static_cast<int*>(ref);
    char address[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &lspec->ipAddress, address, sizeof address);
    printf("%08X  model %u (%s)  %s port %u\n", lspec->serialNumber, lspec->model,
           aDefs_GetModelName(lspec->model), address, lspec->ipPort);
    ++*count;
    *success = true;
    return 1;
}

} // namespace

int ListShared_Run(const ShareOptions& options) {
    uint32_t interface = options.localOnly ? 0 : options.interface;
    int count = 0;
    aDiscovery_EnumerateModules(AETHER, sPrint, &count, interface);
    if (count == 0) printf("No shared modules found.\n");
    return 0;
}
