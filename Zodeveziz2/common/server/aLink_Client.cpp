// Links to a link server: client links (AETHER) and the shared USB link that a
// new server sits on.
#include "aLink.h"
#include "aLink_Internal.h"
#include "aLink_Server.h"
#include "aServer.h"
#include "aStream_Client.h"
#include "aTime.h"

namespace {

const int kConfigureTries = 5;
const unsigned long kConfigurePauseMs = 10;

void sDestroyServerHook(aServer** server) {
    aServer_Destroy(server);
}

void sSetServer(uint32_t id, aServer* server) {
    _aLink_WithEntry(
        id, [](linkEntry* entry, void* ref) { entry->server = static_cast<aServer*>(ref); },
        server);
}

void sSetCompanion(uint32_t id, uint32_t companion) {
    _aLink_WithEntry(
        id, [](linkEntry* entry, void* ref) { entry->companionId = *static_cast<uint32_t*>(ref); },
        &companion);
}

} // namespace

void _aServer_RegisterHooks() {
    gLinkHooks.destroyServer = sDestroyServerHook;
    gLinkHooks.createClientStream = aStream_CreateClient;
}

uint32_t aLink_CreateClient(uint32_t address, uint32_t port, uint32_t existing) {
    _aServer_RegisterHooks();
    if (existing) return sAddUse(existing) ? existing : 0;
    uint32_t index = _clientCount;
    uint32_t id = sLookupEntryByTrident(address, port, index);
    if (id && sAddUse(id)) return id;
    id = sCreate2(address, port, index, AETHER);
    if (!id) return 0;
    _clientCount++;
    aStream* stream = nullptr;
    if (aStream_CreateClient(address, port, &stream) != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    aLink_Init(id, stream);
    sAddUse(id);
    return _aLink_StartOrDestroy(id, false);
}

// Undoes a creation that failed half-way. The USB link may have other users:
// it loses the server and our use, nothing more.
static uint32_t sUndoServer(uint32_t usb, aServer* server, uint32_t client) {
    if (client) {
        sSetCompanion(client, 0);
        aLink_Destroy(&client);
    }
    sSetServer(usb, nullptr);
    aServer_Destroy(&server);
    aLink_Destroy(&usb);
    return 0;
}

uint32_t aLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* interfaceAddress,
                            bool localOnly) {
    if (!port || !interfaceAddress) return 0;
    _aServer_RegisterHooks();
    uint32_t usb = aLink_CreateUSB(serialNumber);
    if (!usb) return 0;
    aServer* server = aServer_Create(usb, *interfaceAddress, localOnly);
    if (!server) return sUndoServer(usb, server, 0);
    // From here the USB link's destruction takes the server with it.
    sSetServer(usb, server);
    uint16_t served = 0;
    uint32_t interface = 0;
    if (aServer_Start(server) != aErrNone || aServer_GetPort(server, &served) != aErrNone ||
        aServer_GetInterface(server, &interface) != aErrNone)
        return sUndoServer(usb, server, 0);
    *port = served;
    uint32_t client = aLink_CreateClient(interface, served, 0);
    if (!client) return sUndoServer(usb, server, 0);
    // The client link's last use destroys the USB link, and so the server.
    sSetCompanion(client, usb);
    aErr configured = aErrUnknown;
    for (int i = 0; i < kConfigureTries && configured != aErrNone; i++) {
        if (i) aTime_MSSleep(kConfigurePauseMs);
        configured = _aLink_ConfigureServerDetails(client, server);
    }
    if (configured != aErrNone) return sUndoServer(usb, server, client);
    *interfaceAddress = interface;
    return client;
}
