/*
 * Packet debugging for one link. Enable installs the hooks through which the engine writes wire
 * bytes into the link's aPacketLog, and creates that log; the other calls read, write or set up
 * that log. Every access to packetLog and packetLogSize holds the link's packetLogMutex. The
 * shared_ptr from sGetLink keeps the record alive for the whole call. A size must be set before
 * Enable creates the log.
 */
#include "aLink_PacketDebug.h"

#include "aLink_Internal.h"
#include "aPacketLog.h"

namespace {

void sLogPacket(aPacketLog* log, int kind, const uint8_t* wire, size_t length) {
    // The kind is narrowed to a byte; aLINK_LOG_SENT and aLINK_LOG_RECEIVED are 1 and 2.
    aPacketLog_Put(log, (uint8_t)kind, length, wire);
}

void sDestroyLog(aPacketLog** log) {
    aPacketLog_Destroy(log);
}

// Runs fn on the link's log under packetLogMutex; aErrNotReady without a log.
template <class F> aErr sWithLog(uint32_t id, F fn) {
    std::shared_ptr<aLink> link = sGetLink(id);
    if (!link) return aErrParam;
    // Without a mutex the log cannot be reached, so aErrNotReady.
    if (!link->packetLogMutex) return aErrNotReady;
    aMutex_Lock(link->packetLogMutex);
    aErr error = link->packetLog ? fn(link.get()) : aErrNotReady;
    aMutex_Unlock(link->packetLogMutex);
    return error;
}

} // namespace

aErr aLink_PacketDebug_SetLogSize(uint32_t id, int64_t size) {
    std::shared_ptr<aLink> link = sGetLink(id);
    if (!link) return aErrParam;
    if (size > aPACKETLOG_MAX_SIZE) return aErrParam;
    // A negative size becomes 0, and with 0 Enable uses aPACKETLOG_DEFAULT_SIZE.
    if (size < 0) size = 0;
    if (!link->packetLogMutex) return aErrResource;
    aMutex_Lock(link->packetLogMutex);
    // aErrBusy once a log exists, because the size is read only when Enable creates the log.
    aErr error = link->packetLog ? aErrBusy : aErrNone;
    if (error == aErrNone) link->packetLogSize = (uint32_t)size;
    aMutex_Unlock(link->packetLogMutex);
    return error;
}

aErr aLink_PacketDebug_Enable(uint32_t id) {
    std::shared_ptr<aLink> link = sGetLink(id);
    if (!link) return aErrParam;
    if (!link->packetLogMutex) return aErrResource;
    // The hooks are global, so they serve every link; nothing here clears them.
    gLinkHooks.logPacket = sLogPacket;
    gLinkHooks.destroyPacketLog = sDestroyLog;
    aMutex_Lock(link->packetLogMutex);
    // An existing log is kept, so re-enabling after Disable keeps what it holds.
    if (!link->packetLog)
        link->packetLog =
            aPacketLog_Create(link->packetLogSize ? link->packetLogSize : aPACKETLOG_DEFAULT_SIZE);
    // aErrResource when creation failed; the mutex is still released.
    aErr error = link->packetLog ? aErrNone : aErrResource;
    if (link->packetLog) link->packetLog->enabled = 1;
    aMutex_Unlock(link->packetLogMutex);
    return error;
}

aErr aLink_PacketDebug_Disable(uint32_t id) {
    return sWithLog(id, [](aLink* link) {
        link->packetLog->enabled = 0;
        return aErrNone;
    });
}

aErr aLink_PacketDebug_Read(uint32_t id, uint8_t* kind, size_t* length, uint8_t* bytes) {
    // Without a log this gives aErrNotReady; otherwise kind, length and bytes are filled by
    // aPacketLog_Get.
    return sWithLog(
        id, [&](aLink* link) { return aPacketLog_Get(link->packetLog, kind, length, bytes); });
}

aErr aLink_PacketDebug_Write(uint32_t id, uint8_t kind, size_t length, const uint8_t* bytes) {
    return sWithLog(
        id, [&](aLink* link) { return aPacketLog_Put(link->packetLog, kind, length, bytes); });
}

aErr aLink_PacketDebug_SetNotify(uint32_t id, void (*notify)(void* ref), void* ref) {
    return sWithLog(id, [&](aLink* link) {
        link->packetLog->notify = notify;
        link->packetLog->notifyRef = ref;
        return aErrNone;
    });
}
