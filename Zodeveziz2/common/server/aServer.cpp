// The link server's record: creation, start (sockets, tasks, discovery) and
// stop.
#include <arpa/inet.h>

#include <new>

#include "aDiscovery.h"
#include "aLink.h"
#include "aLink_Internal.h"
#include "aLink_Server.h"
#include "aServer_Internal.h"
#include "zPair.h"
#include "zSignals.h"

namespace {

const size_t kInterfaceCapacity = 50;
// The request task never waits on the broker for long.
const int kRequestSendTimeoutMs = 1000;

struct sEntryQuery {
    bool usb = false;
    uint32_t serial = 0;
};

// The interface to serve on: the one given, or the first one found for 0 or
// the loopback address; the loopback when local-only or there is none.
uint32_t sChooseInterface(uint32_t requested, bool localOnly) {
    uint32_t loopback = htonl(INADDR_LOOPBACK);
    if (localOnly) return loopback;
    if (requested != 0 && requested != loopback) return requested;
    uint32_t interfaces[kInterfaceCapacity];
    if (aDiscovery_GetIPv4Interfaces(interfaces, kInterfaceCapacity) == 0) return loopback;
    return interfaces[0];
}

bool sBindFrontend(aServer* server) {
    zSignals_LeaveToApplication();
    server->frontend = zsock_new(ZMQ_ROUTER);
    if (!server->frontend) return false;
    // A send to a client that is gone fails instead of vanishing, and a
    // connection that stops answering heartbeats is closed: so subscribers
    // that went away are found and removed.
    zsock_set_router_mandatory(server->frontend, 1);
    zsock_set_heartbeat_ivl(server->frontend, aSERVER_HEARTBEAT_IVL_MS);
    zsock_set_heartbeat_timeout(server->frontend, aSERVER_CLIENT_SILENCE_MS);
    char dotted[INET_ADDRSTRLEN];
    in_addr in = {server->interfaceAddress};
    if (!inet_ntop(AF_INET, &in, dotted, sizeof dotted)) return false;
    // A failed bind gives -1, which is no port.
    int port = zsock_bind(server->frontend, "tcp://%s:*", dotted);
    if (port <= 0 || port > 0xFFFF) return false;
    server->port = (uint16_t)port;
    server->announcement.port = server->port;
    return true;
}

void sUninstallFilter(aServer* server) {
    if (server->filterHandle == 0) return;
    aLink_RemovePacketFilter(server->linkId, server->filterHandle);
    server->filterHandle = 0;
}

// Everything start made, in the reverse order; safe on a half-made server.
void _deinitServer(aServer* server) {
    // From here on the reader thread never enters the stream filter again.
    sUninstallFilter(server);
    server->stopping = true;
    zTask_Destroy(&server->requestTask, &server->requestTaskEnd);
    zTask_Destroy(&server->broker, &server->brokerEnd);
    aEtherAnswer_Stop(&server->discovery);
    zsock_destroy(&server->frontend);
    zsock_destroy(&server->requestTaskSide);
    zsock_destroy(&server->requestBrokerSide);
    zsock_destroy(&server->streamFilterSide);
    zsock_destroy(&server->streamBrokerSide);
    _packetPools_Destroy(server);
    server->waiting.clear();
    server->subscribers.clear();
    server->subscriberCount = 0;
    server->streamBatchLength = 0;
    server->stopping = false;
}

bool _initServer(aServer* server) {
    server->expectedReplies = 0;
    server->streamBatchLength = 0;
    server->interfaceAddress = sChooseInterface(server->interfaceAddress, server->localOnly);
    if (!sBindFrontend(server)) return false;
    if (zPair_Make("aServer-request", 0, &server->requestBrokerSide, &server->requestTaskSide) !=
            aErrNone ||
        zPair_Make("aServer-stream", 0, &server->streamBrokerSide, &server->streamFilterSide) !=
            aErrNone)
        return false;
    zsock_set_sndtimeo(server->requestTaskSide, kRequestSendTimeoutMs);
    // Announces the address it serves on (the beacon's host address, or the
    // loopback for the multicast responder).
    server->announcement.ipAddress = 0;
    server->discovery =
        aEtherAnswer_Start(&server->announcement, server->interfaceAddress, server->localOnly);
    if (!server->discovery) return false;
    // zactor_new returns once the task has signalled that it runs.
    server->broker = zTask_New(_serverWorker_broker, server, &server->brokerEnd);
    if (!server->broker) return false;
    server->requestTask = zTask_New(_serverWorker_syncCommands, server, &server->requestTaskEnd);
    if (!server->requestTask) return false;
    server->filterHandle = aLink_AddPacketFilter(server->linkId, _streamingPacketFilter, server);
    if (server->filterHandle == 0) return false;
    // What the module sent before the server ran answers nobody's request.
    aLink_DrainPackets(server->linkId, drainAll, nullptr);
    return true;
}

} // namespace

aServer* aServer_Create(uint32_t linkId, uint32_t interfaceAddress, bool localOnly) {
    _aServer_RegisterHooks();
    sEntryQuery query;
    bool found = _aLink_WithEntry(
        linkId,
        [](linkEntry* entry, void* ref) {
            sEntryQuery* q = static_cast<sEntryQuery*>(ref);
            q->usb = entry->type == USB;
            q->serial = entry->identifier;
        },
        &query);
    if (!found || !query.usb) return nullptr;
    aServer* server = new (std::nothrow) aServer;
    if (!server) return nullptr;
    server->linkId = linkId;
    server->localOnly = localOnly;
    server->interfaceAddress = interfaceAddress ? interfaceAddress : htonl(INADDR_LOOPBACK);
    server->announcement.serialNumber = query.serial;
    return server;
}

aErr aServer_Start(aServer* server) {
    if (!server) return aErrParam;
    if (server->broker) return aErrNone; // running already
    if (_initServer(server)) return aErrNone;
    _deinitServer(server);
    return aErrResource;
}

aErr aServer_Destroy(aServer** server) {
    if (!server || !*server) return aErrParam;
    _deinitServer(*server);
    delete *server;
    *server = nullptr;
    return aErrNone;
}

aErr aServer_GetPort(const aServer* server, uint16_t* port) {
    if (!server || !port) return aErrParam;
    *port = server->port;
    return aErrNone;
}

aErr aServer_GetInterface(const aServer* server, uint32_t* address) {
    if (!server || !address) return aErrParam;
    *address = server->interfaceAddress;
    return aErrNone;
}

aErr aServer_GetSubscriberCount(const aServer* server, size_t* count) {
    if (!server || !count) return aErrParam;
    *count = server->subscriberCount;
    return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t address) {
    if (!server) return aErrParam;
    server->moduleAddress = address;
    return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model) {
    if (!server) return aErrParam;
    server->announcement.model = model;
    return aErrNone;
}

aErr aServer_FlushFIFO(aServer* server) {
    if (!server) return aErrParam;
    if (!server->broker) return aErrNotReady;
    // Eight bytes as they are in memory: the broker reads them back the same way.
    uint64_t signal = aSERVER_FLUSH_SIGNAL;
    zframe_t* frame = zframe_new(&signal, sizeof signal);
    if (!frame) return aErrMemory;
    return zframe_send(&frame, server->broker, 0) == 0 ? aErrNone : aErrIO;
}
