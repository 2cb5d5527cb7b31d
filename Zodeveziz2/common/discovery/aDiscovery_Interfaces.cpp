// The host's IPv4 interfaces as czmq's beacons see them.
#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>

#include "aDiscovery.h"
#include "zSignals.h"

size_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, size_t capacity) {
    // Nothing is stored without a buffer or room, and czmq is not touched.
    if (addresses == nullptr || capacity == 0) return 0;
    zSignals_LeaveToApplication();
    ziflist_t* interfaces = ziflist_new();
    if (interfaces == nullptr) return 0;
    size_t count = 0;
    for (const char* name = ziflist_first(interfaces); name && count < capacity;
         name = ziflist_next(interfaces)) {
        const char* text = ziflist_address(interfaces);
        // A name without an address ends the walk; entries already stored are still returned.
        if (text == nullptr) break;
        in_addr address;
        // Addresses that do not parse as IPv4 are skipped without using a slot, and s_addr keeps
        // network byte order.
        if (inet_pton(AF_INET, text, &address) == 1) addresses[count++] = address.s_addr;
    }
    ziflist_destroy(&interfaces);
    return count;
}

size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* text, size_t size) {
    // INET_ADDRSTRLEN is 16, the longest dotted IPv4 text plus its terminator, which is where the
    // header's limit comes from.
    if (text == nullptr || size < INET_ADDRSTRLEN) return 0;
    in_addr in = {address};
    if (inet_ntop(AF_INET, &in, text, (socklen_t)size) == nullptr) return 0;
    return strlen(text);
}
