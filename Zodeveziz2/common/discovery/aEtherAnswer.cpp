// The answering side of link-server discovery, on a czmq actor of its own: a
// multicast responder on this host, or a beacon responder on an interface.
#include <arpa/inet.h>
#include <czmq.h>

#include <atomic>
#include <cstring>

#include "aDiscovery.h"
#include "aEtherDiscovery.h"
#include "aMulticast.h"
#include "zBeaconInterface.h"
#include "zSignals.h"
#include "zTask.h"

// One answerer's state, shared by the owner and its task. The task fills the mode-specific members
// during setup and releases them on exit; the owner reads only ready, offset and beaconMode.
struct aEtherAnswer {
    aEtherAnnouncement* announcement;
    uint32_t interfaceAddress;
    bool beaconMode;
    // Multicast mode: the ports held. Read by the owner once the task has
    // signalled; atomic, as that signal passes through libzmq.
    std::atomic<int> offset{-1};
    aMulticast* receiver = nullptr;
    aMulticast* sender = nullptr;
    // Beacon mode.
    zactor_t* beacon = nullptr;
    // True while the own specifier is being published; it keeps a burst of discovery beacons from
    // restarting the publication.
    bool publishing = false;
    int64_t beaconStart = 0;
    // Set by the task before it signals, so whoever waits for that signal sees whether setup
    // succeeded.
    std::atomic<bool> ready{false};
    zactor_t* task = nullptr;
    zTaskEnd taskEnd;
};

namespace {

const int kPollMs = 1000;
const int kOffsetRounds = 50;
const size_t kInterfaceCapacity = 50;

void sAnnounceAt(aEtherAnswer* answer, uint32_t address) {
    uint32_t none = 0;
    // The address is written only while it is still 0, so an address the server set itself is
    // kept.
    answer->announcement->ipAddress.compare_exchange_strong(none, address);
}

// Takes the first free request port, then the matching reply port.
bool sTakeOffset(aEtherAnswer* answer) {
    uint32_t interface = htonl(INADDR_LOOPBACK);
    uint32_t group = inet_addr(aETHER_MULTICAST_GROUP);
    for (int round = 0; round < kOffsetRounds; round++) {
        // The search stops at the first request port that binds. Offset therefore ends up as the n
        // that was actually taken.
        for (int n = 0; n < aETHER_PORT_OFFSETS && !answer->receiver; n++) {
            answer->receiver = aMulticast_Create(interface, group, aETHER_REQUEST_PORT + n, false);
            answer->offset = n;
        }
        // When no request port binds, every offset is held and retrying would not help.
        if (!answer->receiver) return false;
        answer->sender =
            aMulticast_Create(interface, group, aETHER_REPLY_PORT + answer->offset, true);
        if (answer->sender) {
            // The loopback address is announced, which is the address a local searcher's sIsLocal
            // accepts.
            sAnnounceAt(answer, interface);
            return true;
        }
        // When the reply port of that offset cannot be opened, the request port is released and
        // the whole scan starts again from n = 0, for at most 50 rounds.
        aMulticast_Destroy(&answer->receiver);
    }
    return false;
}

void sAnswerRequest(aEtherAnswer* answer) {
    // One byte of headroom makes an oversized request read as 5 bytes, so it fails the size check
    // instead of passing as 4.
    uint8_t request[aETHER_REQUEST_SIZE + 1] = {};
    int received = aMulticast_Receive(answer->receiver, request, sizeof request);
    uint32_t value = (uint32_t)request[0] | (uint32_t)request[1] << 8 | (uint32_t)request[2] << 16 |
                     (uint32_t)request[3] << 24;
    uint8_t spec[aLINKSPEC_SIZE];
    // No reply is sent while the announcement's model is 0.
    if (received == aETHER_REQUEST_SIZE && value == aETHER_REQUEST_VALUE &&
        aEtherAnnouncement_Serialize(answer->announcement, spec))
        aMulticast_Send(answer->sender, spec, sizeof spec);
}

// The beacon reads czmq's interface setting when it is configured: the lock is
// held until then.
bool sOpenBeacon(aEtherAnswer* answer) {
    char text[INET_ADDRSTRLEN];
    if (aDiscovery_ConvertIPv4Interface(answer->interfaceAddress, text, sizeof text) == 0 ||
        !zBeaconInterface_backupSetAndLock(text))
        return false;
    zSignals_LeaveToApplication();
    answer->beacon = zactor_new(zbeacon, nullptr);
    char* host = nullptr;
    if (answer->beacon) {
        zsock_send(answer->beacon, "si", "CONFIGURE", aETHER_BEACON_PORT);
        host = zstr_recv(answer->beacon);
    }
    // The lock is released once CONFIGURE has been answered, because czmq reads the interface
    // setting only at configuration.
    zBeaconInterface_restoreAndUnlock();
    bool ok = host && *host;
    if (ok) {
        sAnnounceAt(answer, inet_addr(host));
        // The subscription filter is the discovery beacon, so only searchers' beacons wake the
        // task.
        zsock_send(answer->beacon, "sb", "SUBSCRIBE", aETHER_DISCOVERY_BEACON,
                   (size_t)aETHER_DISCOVERY_BEACON_SIZE);
        zsock_set_rcvtimeo(answer->beacon, aETHER_BEACON_INTERVAL_MS);
    } else {
        zactor_destroy(&answer->beacon);
    }
    zstr_free(&host);
    return ok;
}

void sAnswerBeacon(aEtherAnswer* answer) {
    char* sender = zstr_recv(answer->beacon);
    zframe_t* payload = sender ? zframe_recv(answer->beacon) : nullptr;
    uint8_t spec[aLINKSPEC_SIZE];
    // The payload only needs to begin with the discovery beacon. A beacon arriving while
    // publishing is already under way is consumed but does not restart the timer.
    if (payload && zframe_size(payload) >= aETHER_DISCOVERY_BEACON_SIZE &&
        memcmp(zframe_data(payload), aETHER_DISCOVERY_BEACON, aETHER_DISCOVERY_BEACON_SIZE) == 0 &&
        !answer->publishing && aEtherAnnouncement_Serialize(answer->announcement, spec)) {
        zsock_send(answer->beacon, "sbi", "PUBLISH", spec, sizeof spec, aETHER_BEACON_INTERVAL_MS);
        answer->publishing = true;
        answer->beaconStart = zclock_mono();
    }
    zframe_destroy(&payload);
    zstr_free(&sender);
}

void sSilenceLateBeacon(aEtherAnswer* answer) {
    // Publishing stops once more than aETHER_ANSWER_MS has passed since it began. Because this
    // runs after each poll, the stop can come up to one poll period late.
    if (answer->publishing && zclock_mono() - answer->beaconStart > aETHER_ANSWER_MS) {
        zstr_sendx(answer->beacon, "SILENCE", nullptr);
        answer->publishing = false;
    }
}

void sTask(zsock_t* pipe, void* args) {
    aEtherAnswer* answer = static_cast<aEtherAnswer*>(args);
    // The signal is sent whether or not setup worked; a failed setup skips the loop and goes
    // straight to cleanup.
    answer->ready = answer->beaconMode ? sOpenBeacon(answer) : sTakeOffset(answer);
    zsock_signal(pipe, 0);
    // The first item watches the owner's pipe, the second the beacon socket or the raw multicast
    // receiver.
    zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0}, {}};
    if (answer->beaconMode && answer->beacon)
        items[1].socket = zsock_resolve(answer->beacon);
    else if (answer->receiver)
        items[1].fd = answer->receiver->socket;
    items[1].events = ZMQ_POLLIN;
    while (answer->ready) {
        // An interrupted poll is retried; any other poll failure ends the task.
        if (zmq_poll(items, 2, kPollMs) < 0 && errno != EINTR) break;
        if (items[0].revents & ZMQ_POLLIN) break; // any message from the owner ends the task
        if (items[1].revents & ZMQ_POLLIN)
            answer->beaconMode ? sAnswerBeacon(answer) : sAnswerRequest(answer);
        if (answer->beaconMode) sSilenceLateBeacon(answer);
    }
    // Resources are released on the task's own thread after the loop, the same thread that created
    // them.
    zactor_destroy(&answer->beacon);
    aMulticast_Destroy(&answer->sender);
    aMulticast_Destroy(&answer->receiver);
}

// Beacon on the given interface, or the first one for the loopback address.
bool sChooseBeacon(uint32_t* interfaceAddress, bool localOnly) {
    uint32_t interfaces[kInterfaceCapacity];
    size_t found = aDiscovery_GetIPv4Interfaces(interfaces, kInterfaceCapacity);
    // When local-only is set, or when no interface exists, the answerer falls back to multicast
    // mode.
    if (localOnly || found == 0) return false;
    if (*interfaceAddress == 0 || *interfaceAddress == htonl(INADDR_LOOPBACK))
        *interfaceAddress = interfaces[0];
    return true;
}

} // namespace

bool aEtherAnnouncement_Serialize(const aEtherAnnouncement* announcement,
                                  uint8_t out[aLINKSPEC_SIZE]) {
    // A model of 0 means nothing is announced yet; each atomic field is then read on its own.
    if (announcement == nullptr || announcement->model == 0) return false;
    linkSpec lspec = {};
    lspec.type = AETHER;
    lspec.serialNumber = announcement->serialNumber;
    lspec.model = announcement->model;
    lspec.ipAddress = announcement->ipAddress;
    lspec.ipPort = announcement->port;
    return aLinkSpec_Serialize(&lspec, out) == aErrNone;
}

aEtherAnswer* aEtherAnswer_Start(aEtherAnnouncement* announcement, uint32_t interfaceAddress,
                                 bool localOnly) {
    if (announcement == nullptr) return nullptr;
    aEtherAnswer* answer = new aEtherAnswer();
    answer->announcement = announcement;
    answer->interfaceAddress = interfaceAddress;
    answer->beaconMode = sChooseBeacon(&answer->interfaceAddress, localOnly);
    answer->task = zTask_New(sTask, answer, &answer->taskEnd);
    // On failure Stop joins the task, frees the answerer and nulls the pointer, so Start returns
    // null.
    if (answer->task == nullptr || !answer->ready) aEtherAnswer_Stop(&answer);
    return answer;
}

bool aEtherAnswer_BeaconMode(const aEtherAnswer* answer) {
    return answer && answer->beaconMode;
}

int aEtherAnswer_PortOffset(const aEtherAnswer* answer) {
    // Offset is -1 until a request port has been taken.
    return answer && !answer->beaconMode ? answer->offset.load() : -1;
}

void aEtherAnswer_Stop(aEtherAnswer** answer) {
    if (answer == nullptr || *answer == nullptr) return;
    zTask_Destroy(&(*answer)->task, &(*answer)->taskEnd);
    delete *answer;
    *answer = nullptr;
}
