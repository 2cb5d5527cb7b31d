// Stream packets: taken from the USB link on its reader thread, collected in
// batches and sent to every client that enabled streaming, one message per
// heartbeat instead of one per packet.
#include <algorithm>
#include <chrono>

#include "aServer_Internal.h"
#include "aStreamEntity.h"
#include "aUEI.h"

namespace {

// The switch as it travels: a set of the stream entity's option.
const uint8_t kStreamEnableOption = aSTREAM_OPTION_ENABLE | aUEI_SET;
const uint8_t kStreamDisableOption = aSTREAM_OPTION_DISABLE | aUEI_SET;
// Seven bytes: cmdSTREAM, the option at 1, and the four-byte key read from bytes 3 to 6.
const uint8_t kStreamEnableSize = 7;

// A two-byte cmdHEARTBEAT packet. The filter flushes the pending batch when one passes.
bool sIsHeartbeat(const aPacket* packet) {
    return packet->dataSize == 2 && packet->data[0] == cmdHEARTBEAT;
}

// Steady clock, so batch ages are not thrown off by wall-clock changes.
uint64_t sNowMs() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Runs under batchLock. Stream packets are appended in wire form and reported as taken. A
// heartbeat, or a batch grown past aSERVER_BATCH_FULL, sends the batch on streamFilterSide. A
// heartbeat is not taken unless it is also a stream packet.
bool _streamingPacketFilter(const aPacket* packet, void* ref) {
    aServer* server = static_cast<aServer*>(ref);
    bool taken = false;
    std::lock_guard<std::mutex> lock(server->batchLock);
    if (aUEI_isStreamPacket(packet)) {
        // The first packet into an empty batch starts the clock that _streamBatch_TakeAged
        // measures.
        if (server->streamBatchLength == 0) server->batchStartMs = sNowMs();
        size_t length = aPacket_ToWire(packet, server->streamBatch + server->streamBatchLength,
                                       sizeof server->streamBatch - server->streamBatchLength);
        server->streamBatchLength += (uint16_t)length;
        taken = true;
    }
    // An empty batch is never sent, not even on a heartbeat.
    if ((sIsHeartbeat(packet) || server->streamBatchLength > aSERVER_BATCH_FULL) &&
        server->streamBatchLength > 0) {
        zframe_t* batch = zframe_new(server->streamBatch, server->streamBatchLength);
        _aServer_SendNow(server->streamFilterSide, &batch);
        server->streamBatchLength = 0;
    }
    return taken;
}

// Hands back the batch as a frame once it is aSERVER_BATCH_AGE_MS old and resets it. Otherwise it
// returns nullptr.
zframe_t* _streamBatch_TakeAged(aServer* server) {
    if (server->streamBatchLength == 0 || sNowMs() - server->batchStartMs < aSERVER_BATCH_AGE_MS)
        return nullptr;
    zframe_t* batch = zframe_new(server->streamBatch, server->streamBatchLength);
    server->streamBatchLength = 0;
    return batch;
}

void _handleStreamEnable(aServer* server, const std::string& identity, const aPacket* packet) {
    if (packet->dataSize != kStreamEnableSize || packet->data[0] != cmdSTREAM) return;
    bool enable = packet->data[1] == kStreamEnableOption;
    if (!enable && packet->data[1] != kStreamDisableOption) return;
    const uint8_t* k = packet->data + 3;
    // Big-endian key: bytes 00 00 01 02 give 258.
    uint32_t key = (uint32_t)k[0] << 24 | (uint32_t)k[1] << 16 | (uint32_t)k[2] << 8 | k[3];
    auto& subscribers = server->subscribers;
    auto found = std::find_if(subscribers.begin(), subscribers.end(),
                              [&](const aSubscriber& s) { return s.identity == identity; });
    if (enable) {
        if (found == subscribers.end()) {
            // A client's first enabled key creates its subscriber record.
            subscribers.push_back({identity, {}});
            found = subscribers.end() - 1;
        }
        found->keys.insert(key);
    } else if (found != subscribers.end()) {
        found->keys.erase(key);
        // Nothing left that it streams: it gets no more batches.
        if (found->keys.empty()) subscribers.erase(found);
    }
    // subscriberCount is kept equal to the list's size after every change.
    server->subscriberCount = subscribers.size();
}

void _removeSubscriber(aServer* server, const std::string& identity) {
    auto& subscribers = server->subscribers;
    // Drops the client's record with all its keys at once.
    subscribers.erase(std::remove_if(subscribers.begin(), subscribers.end(),
                                     [&](const aSubscriber& s) { return s.identity == identity; }),
                      subscribers.end());
    server->subscriberCount = subscribers.size();
}
