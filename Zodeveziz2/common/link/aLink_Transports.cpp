// Links to modules over our own transports (USB, TCP/IP, serial): which
// stream each one gets, at creation and when a reset makes it anew.
#include <cstring>
#include <mutex>

#include "aLink_Internal.h"
#include "aStream.h"
#include "aStream_Serial.h"
#include "aStream_Socket.h"
#include "aStream_USB.h"

namespace {

// Creations run one at a time, so two callers asking for the same module
// cannot both make an entry for it.
std::mutex sCreateSerializer;

// Gives a new transport link its stream and starts it; without a stream the
// link is destroyed again.
uint32_t sAttachAndStart(uint32_t id, aStream* stream, bool sync) {
    aLink_Init(id, stream);
    if (!stream) {
        aLink_Destroy(&id);
        return 0;
    }
    if (std::shared_ptr<aLink> link = sGetLink(id)) {
        link->directWrites = true;
        // What creation does after the connection, a reopen does again.
        link->syncOnReopen = sync;
    }
    sAddUse(id);
    return _aLink_StartOrDestroy(id, sync);
}

} // namespace

aErr _aLink_NewTransportStream(const linkEntry& entry, aStream** stream) {
    switch (entry.type) {
    case TCPIP:
        return aStream_CreateSocket(entry.identifier, (uint16_t)entry.port, stream);
    case USB:
        return aStream_CreateUSBAt(entry.identifier, entry.portName, stream);
    case SERIAL:
        if (!entry.portName[0]) return aErrParam;
        return aStream_CreateSerial(entry.portName, entry.baudCode, false, 0, 0, stream);
    case AETHER:
        if (auto create = gLinkHooks.createClientStream.load())
            return create(entry.identifier, entry.port, stream);
        return aErrParam;
    default:
        return aErrParam;
    }
}

uint32_t aLink_CreateUSB(uint32_t serialNumber) {
    return aLink_CreateUSBAt(serialNumber, nullptr);
}

uint32_t aLink_CreateUSBAt(uint32_t serialNumber, const char* portPath, aErr* openError) {
    const char* at = portPath ? portPath : "";
    if (strlen(at) >= aLINKSPEC_PORTNAME_SIZE) return 0;
    std::lock_guard<std::mutex> serial(sCreateSerializer);
    bool shared = false;
    uint32_t id = sAddUseByIdentifier(serialNumber, USB, 0, &shared, at);
    // A module shared by a link server is reached as its client.
    if (shared) return 0;
    if (id) return id;
    id = sCreate(serialNumber, 0, USB);
    if (!id) return 0;
    _aLink_WithEntry(
        id,
        [](linkEntry* entry, void* ref) {
            strncpy(entry->portName, static_cast<const char*>(ref), sizeof entry->portName - 1);
        },
        const_cast<char*>(at));
    aStream* stream = nullptr;
    aErr error = aStream_CreateUSBAt(serialNumber, at, &stream);
    if (error != aErrNone) stream = nullptr;
    if (openError) *openError = error;
    return sAttachAndStart(id, stream, true);
}

uint32_t aLink_CreateTCPIP(uint32_t address, uint32_t port) {
    std::lock_guard<std::mutex> serial(sCreateSerializer);
    uint32_t id = sAddUseByIdentifier(address, TCPIP, port, nullptr);
    if (id) return id;
    id = sCreate(address, port, TCPIP);
    if (!id) return 0;
    aStream* stream = nullptr;
    if (aStream_CreateSocket(address, (uint16_t)port, &stream) != aErrNone) stream = nullptr;
    return sAttachAndStart(id, stream, false);
}

uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate) {
    std::lock_guard<std::mutex> serial(sCreateSerializer);
    uint32_t id = sAddUseByIdentifier(serialNumber, SERIAL, 0, nullptr);
    if (id) return id;
    int code = aStream_SerialBaudCode(baudRate);
    if (code < 0 || !portName || strlen(portName) >= aLINKSPEC_PORTNAME_SIZE) return 0;
    id = sCreate(serialNumber, 0, SERIAL);
    if (!id) return 0;
    struct Params {
        const char* portName;
        uint32_t code;
    } params = {portName, (uint32_t)code};
    _aLink_WithEntry(
        id,
        [](linkEntry* entry, void* ref) {
            Params* p = (Params*)ref;
            strncpy(entry->portName, p->portName, sizeof entry->portName - 1);
            entry->baudCode = p->code;
        },
        &params);
    aStream* stream = nullptr;
    if (aStream_CreateSerial(portName, (uint32_t)code, false, 0, 0, &stream) != aErrNone)
        stream = nullptr;
    return sAttachAndStart(id, stream, false);
}
