// UEI byte writes: a client's packets of one write are held back until the
// last one has come, then go to the module back to back, so no other
// client's request lands between them.
#include "aServer_Internal.h"
#include "aUEI.h"

namespace {

bool sOpensWrite(const aPacket* packet) {
    return packet->dataSize == aPACKET_MAXDATA && aUEI_getBytesContinue(packet) &&
           aUEI_getBytesSequence(packet) == 0;
}

void sAge(aServer* server) {
    for (auto it = server->pools.begin(); it != server->pools.end();) {
        if (it->timeToLive == 0) {
            it = server->pools.erase(it); // stale: its client never finished
            continue;
        }
        it->timeToLive--;
        ++it;
    }
}

void sOpen(aServer* server, const std::string& identity, const aPacket* packet) {
    aPacketPool pool;
    pool.identity = identity;
    pool.packets.push_back(*packet);
    server->pools.push_back(std::move(pool));
}

// The whole write to the request task, answered once.
void sRelease(aServer* server, std::list<aPacketPool>::iterator pool) {
    server->waiting.push_back(pool->identity);
    size_t count = pool->packets.size();
    bool lastSent = false;
    for (size_t i = 0; i < count; i++) {
        zframe_t* frame = _aPacket_To_zFrame(&pool->packets[i]);
        bool sent = _aServer_SendNow(server->requestBrokerSide, &frame);
        if (i + 1 == count) lastSent = sent;
    }
    // Without its last packet the module will not answer: nobody waits.
    if (!lastSent) server->waiting.pop_back();
    server->pools.erase(pool);
}

} // namespace

bool _handleSetUEIBytes(aServer* server, const std::string& identity, const aPacket* packet) {
    if (!aUEI_isUEIPayload(packet)) return false;
    sAge(server);
    auto pool = server->pools.begin();
    while (pool != server->pools.end() && pool->identity != identity)
        ++pool;
    if (pool == server->pools.end() || sOpensWrite(packet)) {
        // A new write replaces one its client gave up.
        if (pool != server->pools.end()) server->pools.erase(pool);
        if (!sOpensWrite(packet)) return false;
        sOpen(server, identity, packet);
        return true;
    }
    if (aUEI_getBytesSequence(packet) != ((pool->lastSequence + 1) & aUEI_BYTES_SEQMASK)) {
        // The write broke off: the pool is abandoned and the packet goes on
        // alone, so the module's error answer reaches the client instead of
        // the client's requests vanishing until the pool expired.
        server->pools.erase(pool);
        return false;
    }
    pool->packets.push_back(*packet);
    if (_doesPacketContinue(packet)) {
        pool->lastSequence = aUEI_getBytesSequence(packet);
        return true;
    }
    sRelease(server, pool);
    return true;
}

void _packetPools_Destroy(aServer* server) {
    server->pools.clear();
}
