// The link server's record and the pieces that share it: the broker task, the
// request task, the stream filter and the UEI byte-write pools.
#pragma once

#include <czmq.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "aEtherDiscovery.h"
#include "aPacket.h"
#include "aServer.h"
#include "zTask.h"

#define aSERVER_BATCH_SIZE 4096
// A batch is sent before it could overflow with one more largest packet.
#define aSERVER_BATCH_FULL (aSERVER_BATCH_SIZE - 1 - aPACKET_MAXWIRE)
#define aSERVER_REPLY_WAIT_MS 2000
// The longest a stream packet waits in a batch when no heartbeat comes.
#define aSERVER_BATCH_AGE_MS 100
#define aSERVER_POOL_TTL 2000
// A client connection that answers no heartbeat for this long is closed; a
// subscriber whose connection is gone is removed at the next batch.
#define aSERVER_HEARTBEAT_IVL_MS 2000
#define aSERVER_CLIENT_SILENCE_MS 10000
// Frames dropped as invalid are reported at most this often.
#define aSERVER_DROP_LOG_MS 1000
// Signal value on the broker's pipe that forgets every waiting client.
#define aSERVER_FLUSH_SIGNAL 5

// One client's UEI byte write, held back until its last packet has come.
typedef struct aPacketPool {
    std::string identity;
    std::vector<aPacket> packets;
    uint8_t lastSequence = 0;
    int timeToLive = aSERVER_POOL_TTL;
} aPacketPool;

// A client that enabled streaming, with the stream keys it has enabled and
// not disabled yet.
typedef struct aSubscriber {
    std::string identity;
    std::set<uint32_t> keys;
} aSubscriber;

struct aServer {
    uint32_t linkId = 0; // the shared USB link
    std::atomic<uint8_t> moduleAddress{0};
    bool localOnly = false;
    uint32_t interfaceAddress = 0; // network byte order
    aEtherAnnouncement announcement;
    aEtherAnswer* discovery = nullptr;
    zactor_t* broker = nullptr;
    zactor_t* requestTask = nullptr;
    zTaskEnd brokerEnd;
    zTaskEnd requestTaskEnd;
    uint16_t port = 0;
    zsock_t* frontend = nullptr;
    zsock_t* requestTaskSide = nullptr;
    zsock_t* requestBrokerSide = nullptr;
    zsock_t* streamFilterSide = nullptr;
    zsock_t* streamBrokerSide = nullptr;
    // Filled on the USB link's reader thread; the broker takes a batch that
    // waited too long (heartbeats are optional for a module).
    std::mutex batchLock;
    uint8_t streamBatch[aSERVER_BATCH_SIZE] = {};
    uint16_t streamBatchLength = 0;
    uint64_t batchStartMs = 0;
    uint32_t filterHandle = 0; // the stream filter on the link, 0 when none
    // Set by the destroy: the request task stops waiting for a reply.
    std::atomic<bool> stopping{false};
    // Broker task only.
    std::list<aPacketPool> pools;
    uint16_t expectedReplies = 0;
    std::deque<std::string> waiting;
    std::vector<aSubscriber> subscribers;
    std::atomic<size_t> subscriberCount{0};
    unsigned droppedFrames = 0; // not reported yet
    std::chrono::steady_clock::time_point lastDropReport;
};

// The request task tells the broker the outcome of each request in one
// message: a command frame, then the reply frames it announces (wire forms of
// one packet each). The command frame has a shape no packet can have (its
// size byte is above 28), and a message always starts with one, so a reply of
// any length is never taken for a command.
enum : uint8_t { SERVER_CMD_DROPPED_PACKET = 0, SERVER_CMD_INCOMING_PACKETS = 1 };
#define aSERVER_CMD_MARK 0xFF
#define aSERVER_CMD_SIZE 5

// A packet from the wire form in a frame: exactly address, size, data.
bool _zFrame_To_aPacket(const uint8_t* data, size_t length, aPacket* packet);
// The packets of a frame that holds one or more wire forms back to back (a
// client link in pooled mode joins its packets); false for any other frame.
bool _zFrame_SplitPackets(const uint8_t* data, size_t length, std::vector<aPacket>* packets);
zframe_t* _aPacket_To_zFrame(const aPacket* packet);
zframe_t* _aServer_CommandFrame(uint8_t command, uint16_t count);
// True for a command frame, with its command and count.
bool _aServer_ReadCommand(zframe_t* frame, uint8_t* command, uint16_t* count);
// Sends without waiting, with more frames of the message to follow when
// asked; false when the frame could not go (it is dropped). Always takes the
// frame.
bool _aServer_SendNow(zsock_t* socket, zframe_t** frame, bool more = false);

// Packets to 0xAF are not answered; nor are the packets of a UEI byte write
// that more packets follow.
bool _isResponseRequired(const aPacket* packet);
bool _doesPacketContinue(const aPacket* packet);
// Whether a packet the module sent can answer the request: a UEI request is
// answered by its own command and option. The module may answer a packet the
// server did not wait for (a byte write that broke off, say); such an answer
// must not pass for the reply to the next request.
bool _isReplyTo(const aPacket* request, const aPacket* packet);
// Force-route packets from clients never reach the module.
bool _isBlacklistedPacket(const aPacket* packet);
// What a client link can send, checked as the link checks its own packets:
// 1 to 28 data bytes to an even, non-zero module address, or the link's own
// packets (an empty one to the magic address, a force-route).
bool _isValidRequest(const aPacket* packet);

void _serverWorker_broker(zsock_t* pipe, void* args);
void _serverWorker_syncCommands(zsock_t* pipe, void* args);

// User filter on the USB link: collects stream packets into batches.
bool _streamingPacketFilter(const aPacket* packet, void* ref);
// Broker side, with batchLock held: the batch when it has waited longer than
// aSERVER_BATCH_AGE_MS (emptied), else null.
zframe_t* _streamBatch_TakeAged(aServer* server);
// Broker side: adds a client that enables a stream, and removes it when it
// has disabled every stream it enabled.
void _handleStreamEnable(aServer* server, const std::string& identity, const aPacket* packet);
void _removeSubscriber(aServer* server, const std::string& identity);

// Broker side: true when the packet was taken into a pool (or dropped as out
// of sequence); a pool that completes goes to the request task at once.
bool _handleSetUEIBytes(aServer* server, const std::string& identity, const aPacket* packet);
void _packetPools_Destroy(aServer* server);
