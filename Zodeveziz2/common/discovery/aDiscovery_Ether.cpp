// Finding modules shared by link servers: multicast on this host, beacons on a
// network interface.
#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>
#include <vector>

#include "aDiscoveryInternal.h"
#include "aEtherDiscovery.h"
#include "aMulticast.h"
#include "zBeaconInterface.h"
#include "zSignals.h"

namespace {

const size_t kInterfaceCapacity = 50;
const int kBeaconCycles = 22;

// State shared by every answer of one search. The callback, ref and local-mode flag steer
// filtering, while seen, count and stopped accumulate across calls to sOffer.
struct Search {
    aDiscoveryModuleFoundProc callback;
    void* ref;
    bool localMode;
    uint32_t ownAddress; // the beacon's host address, also local in local mode
    // Serial numbers already reported, so a server answering on several offsets or beacon cycles
    // is passed to the callback once.
    std::vector<uint32_t> seen;
    uint8_t count = 0;
    // Set once the callback returns 0; both search loops test it before each further round.
    bool stopped = false;
};

bool _isNewSpec(const Search& search, const linkSpec& lspec) {
    for (uint32_t serial : search.seen)
        if (serial == lspec.serialNumber) return false;
    return true;
}

bool sIsLocal(const Search& search, uint32_t address) {
    // Loopback is always local. The own address counts only once it is known, because 0 would
    // otherwise match every unset address.
    return address == htonl(INADDR_LOOPBACK) ||
           (search.ownAddress != 0 && address == search.ownAddress);
}

// One answer: reported unless it is no specifier, was reported already, or
// comes from another host in local mode.
void sOffer(Search& search, const uint8_t* bytes, size_t length) {
    linkSpec lspec;
    if (length != aLINKSPEC_SIZE || aLinkSpec_Parse(bytes, &lspec) != aErrNone ||
        lspec.type != AETHER || !_isNewSpec(search, lspec))
        return;
    // Checked after parsing but before recording in seen, so a rejected remote specifier leaves no
    // trace.
    if (search.localMode && !sIsLocal(search, lspec.ipAddress)) return;
    search.seen.push_back(lspec.serialNumber);
    bool success = false;
    if (!search.callback(&lspec, &success, search.ref)) search.stopped = true;
    // The count goes up only when the callback set success, so a callback may look at a module
    // without counting it.
    if (success) search.count = aDiscovery_CountUp(search.count);
}

void sAskOffset(Search& search, uint32_t interface, uint32_t group, int n) {
    // The receiver is bound before the request goes out, so an answer sent at once already finds
    // the reply port open.
    aMulticast* receiver = aMulticast_Create(interface, group, aETHER_REPLY_PORT + n, false);
    aMulticast* sender = aMulticast_Create(interface, group, aETHER_REQUEST_PORT + n, true);
    const uint32_t value = aETHER_REQUEST_VALUE;
    // The request value goes out least significant byte first, the order the answering side
    // reassembles.
    const uint8_t request[aETHER_REQUEST_SIZE] = {uint8_t(value), uint8_t(value >> 8),
                                                  uint8_t(value >> 16), uint8_t(value >> 24)};
    if (receiver && sender && aMulticast_Send(sender, request, sizeof request) == sizeof request) {
        uint8_t answer[aLINKSPEC_SIZE + 1]; // a longer datagram must not pass for 128 bytes
        int received = aMulticast_Receive(receiver, answer, sizeof answer);
        // Only one answer is read per offset, matching the one server that holds its request port.
        if (received > 0) sOffer(search, answer, (size_t)received);
    }
    aMulticast_Destroy(&sender);
    aMulticast_Destroy(&receiver);
}

uint8_t _findLinkSpecs_multicast(Search& search) {
    uint32_t interface = htonl(INADDR_LOOPBACK);
    uint32_t group = inet_addr(aETHER_MULTICAST_GROUP);
    for (int n = 0; n < aETHER_PORT_OFFSETS && !search.stopped; n++) {
        // A request port we can bind is held by no server.
        aMulticast* probe = aMulticast_Create(interface, group, aETHER_REQUEST_PORT + n, false);
        // Creating the probe fails when the port is already bound, and that is the sign that a
        // server holds offset n and should be asked.
        if (probe == nullptr) sAskOffset(search, interface, group, n);
        aMulticast_Destroy(&probe);
    }
    return search.count;
}

uint8_t _findLinkSpecs_beacon(Search& search) {
    zSignals_LeaveToApplication();
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    if (beacon == nullptr) return 0;
    // CONFIGURE is answered with the host address the beacon will use; an empty or missing answer
    // means no usable interface, and the search ends with no results.
    zsock_send(beacon, "si", "CONFIGURE", aETHER_BEACON_PORT);
    char* host = zstr_recv(beacon);
    if (host && *host) {
        search.ownAddress = inet_addr(host);
        // The discovery beacon is published every interval for the whole search; servers react to
        // it by publishing their specifier.
        zsock_send(beacon, "sbi", "PUBLISH", aETHER_DISCOVERY_BEACON,
                   (size_t)aETHER_DISCOVERY_BEACON_SIZE, aETHER_BEACON_INTERVAL_MS);
        // An empty filter subscribes to every beacon on the port. Beacons other than 128-byte
        // specifiers are then dropped by the length check in sOffer.
        zsock_send(beacon, "sb", "SUBSCRIBE", "", (size_t)0);
        zsock_set_rcvtimeo(beacon, aETHER_BEACON_INTERVAL_MS);
        // Each quiet cycle waits one receive timeout (100 ms), so 22 quiet cycles last about 2.2
        // s, just past the 2000 ms a server keeps answering. A received message ends its cycle
        // sooner.
        for (int cycle = 0; cycle < kBeaconCycles && !search.stopped; cycle++) {
            char* sender = zstr_recv(beacon);
            if (sender == nullptr) continue; // a quiet cycle
            zframe_t* payload = zframe_recv(beacon);
            if (payload) sOffer(search, zframe_data(payload), zframe_size(payload));
            zframe_destroy(&payload);
            zstr_free(&sender);
        }
        // Publishing and subscription are stopped before the actor is destroyed.
        zstr_sendx(beacon, "SILENCE", nullptr);
        zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
    }
    zstr_free(&host);
    zactor_destroy(&beacon);
    return search.count;
}

// The beacon takes czmq's process-wide interface setting: held for the whole
// search and put back afterwards.
uint8_t _findLinkSpecs_beaconHelper(Search& search, uint32_t interface) {
    char text[INET_ADDRSTRLEN];
    if (aDiscovery_ConvertIPv4Interface(interface, text, sizeof text) == 0) return 0;
    if (!zBeaconInterface_backupSetAndLock(text)) return 0;
    uint8_t count = _findLinkSpecs_beacon(search);
    zBeaconInterface_restoreAndUnlock();
    return count;
}

} // namespace

uint8_t aDiscovery_Enumerate_aEtherModules(aDiscoveryModuleFoundProc callback, void* ref,
                                           uint32_t networkInterface) {
    if (callback == nullptr) return 0;
    // Interface 0 or loopback asks only servers on this host.
    bool local = networkInterface == 0 || networkInterface == htonl(INADDR_LOOPBACK);
    uint32_t interfaces[kInterfaceCapacity];
    size_t found = aDiscovery_GetIPv4Interfaces(interfaces, kInterfaceCapacity);
    Search search{callback, ref, false, 0, {}};
    // A host without broadcast-capable interfaces falls back to the local multicast search as
    // well.
    if (local || found == 0) {
        search.localMode = true;
        return _findLinkSpecs_multicast(search);
    }
    return _findLinkSpecs_beaconHelper(search, networkInterface);
}
