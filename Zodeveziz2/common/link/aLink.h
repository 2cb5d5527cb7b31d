// The link engine: turns a byte stream to one module into two packet queues,
// with a reader thread (reassembly, sync, heartbeats) and a writer thread.
// Links live in a process-wide table and are named by identifiers from 1 up;
// one link may have several users (use count).
#pragma once

#include <cstdint>

#include "aError.h"
#include "aLinkSpec.h"
#include "aPacket.h"

struct aStream;
struct aLink;

// Link status.
enum : uint32_t {
    aLINK_STOPPED = 0,
    aLINK_STARTING = 1,
    aLINK_RUNNING = 2,
    aLINK_STOPPING = 3,
    aLINK_SYNCING = 4,
    aLINK_NOSTREAM = 5,
    aLINK_IOERROR = 6,
    aLINK_PACKETERROR = 8,
};

// Creation returns a link identifier, 0 for any failure (nothing is left behind).
uint32_t aLink_CreateUSB(uint32_t serialNumber);
// Only the module with this serial number at this USB port path ("1-4.2"),
// also when the link reopens; null or empty: as aLink_CreateUSB. When the
// module cannot be opened, *openError (if given) says why (aErrNotFound,
// aErrBusy for an interface another program holds, aErrPermission, ...).
uint32_t aLink_CreateUSBAt(uint32_t serialNumber, const char* portPath, aErr* openError = nullptr);
// address in network byte order, port in host order.
uint32_t aLink_CreateTCPIP(uint32_t address, uint32_t port);
uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate);
// AETHER client link to a link server (address in network byte order, port in
// host order), started. With a non-zero existing identifier, adds a use to
// that link instead (0 when it does not exist). Built by the link server.
uint32_t aLink_CreateClient(uint32_t address, uint32_t port, uint32_t existing);
// Opens the module by USB, shares it through a new link server and returns a
// client link to that server. Both port and interfaceAddress are needed: in,
// the wishes (interface 0 for the first one found); out, what the server uses.
uint32_t aLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* interfaceAddress,
                            bool localOnly);
// Link over a stream the caller made; the link owns it from now on (also on failure).
uint32_t aLink_Create(aStream* stream);

uint32_t aLink_Init(uint32_t id, aStream* stream);
aErr aLink_Start(uint32_t id);
aErr aLink_Stop(aLink* link);
// Drops one use and destroys the link with the last; always zeroes *id.
aErr aLink_Destroy(uint32_t* id);
aErr aLink_Reset(uint32_t id);
aErr aLink_Sync(uint32_t id);
aErr aLink_ForceRoute(uint32_t id, uint8_t value);

uint32_t aLink_GetStatus(uint32_t id);
// Queues packet for the writer. A full send queue is waited on while the
// writer makes progress; aErrOverrun when it stalls, and nothing is dropped.
aErr aLink_PutPacket(uint32_t id, const aPacket* packet);
// As aLink_PutPacket, for the connection that aLink_GetReopenCount gave
// reopens on: aErrConnection when the link has reopened since, and the packet
// never goes out on a later connection. Packets that belong together (a
// byte string) are put this way, so that no tail of them goes out alone.
aErr aLink_PutPacketOn(uint32_t id, const aPacket* packet, uint32_t reopens);
aPacket* aLink_GetPacket(uint32_t id);
aPacket* aLink_AwaitPacket(uint32_t id, unsigned long timeoutMs);
aPacket* aLink_GetFirst(uint32_t id, aPacketFilter filter, void* ref);
// Waits for the reply to a request: the first received packet the filter
// takes, within timeoutMs. reopens is the connection the request went out on
// (aLink_GetReopenCount before the put, as given to aLink_PutPacketOn), or
// aLINK_LAST_PUT for the calling thread's last put on this link that no wait
// has used yet (the link's current connection when there is none).
// aErrNone with *reply; aErrTimeout; aErrConnection as soon as no reply can
// come: the link stopped, lost that connection or made it anew, taking then
// only a packet that had already come. A resync with the module (line noise)
// does not end the wait: the module still answers on the same connection.
#define aLINK_LAST_PUT 0xFFFFFFFFu
aErr aLink_AwaitReply(uint32_t id, aPacketFilter filter, void* ref, unsigned long timeoutMs,
                      uint32_t reopens, aPacket** reply);
// aLink_AwaitReply for the calling thread's last put; the packet or null.
aPacket* aLink_AwaitFirst(uint32_t id, aPacketFilter filter, void* ref, unsigned long timeoutMs);
uint32_t aLink_DrainPackets(uint32_t id, aPacketFilter filter, void* ref);
// Received packets dropped because the receive queue was full (nobody took
// them): the oldest go first. Counted since the link's queues were made.
uint64_t aLink_GetReceiveDropped(uint32_t id);
// Waits until count callers are blocked in aLink_AwaitRunning or
// aLink_AwaitDrop: a caller knows that their waits have begun. False when the
// time ran out first.
bool aLink_AwaitStatusWaiters(uint32_t id, size_t count, unsigned long timeoutMs);
// Filters run on the reader thread, in the order they were added, and must not
// block; each sees every packet, and one that takes it keeps it from the
// receive queue. Adding
// returns the filter's handle (0 on error); removing takes that handle, so
// users sharing a link never remove each other's filters.
uint32_t aLink_AddPacketFilter(uint32_t id, aPacketFilter filter, void* ref);
aErr aLink_RemovePacketFilter(uint32_t id, uint32_t handle);
// One filter slot of the link's own: installing replaces what was installed
// through it before (and only that); null removes it.
aErr aLink_InstallUserPacketFilter(uint32_t id, aPacketFilter filter, void* ref);
aErr aLink_EnablePooledPackets(uint32_t id, bool pooled);

// Filter that takes every packet.
bool drainAll(const aPacket* packet, void* ref);
