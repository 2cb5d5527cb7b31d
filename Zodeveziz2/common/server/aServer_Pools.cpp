// UEI byte writes: a client's packets of one write are held back until the
// last one has come, then go to the module back to back, so no other
// client's request lands between them.
#include <cstdio>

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

// The whole write to the request task as one message, answered once: a
// message is queued whole or not at all, however many packets it holds, so
// no packet of it can be lost in the middle.
void sRelease(aServer* server, std::list<aPacketPool>::iterator pool) {
    size_t count = pool->packets.size();
    bool waits = _isResponseRequired(&pool->packets[count - 1]);
    bool sent = true;
    for (size_t i = 0; i < count && sent; i++) {
        zframe_t* frame = _aPacket_To_zFrame(&pool->packets[i]);
        sent = _aServer_SendNow(server->requestBrokerSide, &frame, i + 1 < count);
    }
    if (sent && waits) server->waiting.push_back(pool->identity);
    // Only the first frame can fail (the queue is full of requests): the
    // client's write is dropped whole and its own time-out reports it.
    if (!sent) fprintf(stderr, "Link server: dropped a byte write of %zu packets\n", count);
    server->pools.erase(pool);
}

} // namespace

bool _handleSetUEIBytes(aServer* server, const std::string& identity, const aPacket* packet) {
    if (!aUEI_isUEIPayload(packet)) return false;
    sAge(server);
    auto pool = server->pools.begin();
    while (pool != server->pools.end() && pool->identity != identity)
        ++pool;
    // Sequence numbers wrap after 127: a 0 that a pool waits for goes on
    // its write instead of opening a new one.
    bool next = pool != server->pools.end() &&
                aUEI_getBytesSequence(packet) == ((pool->lastSequence + 1) & aUEI_BYTES_SEQMASK);
    if (pool == server->pools.end() || (sOpensWrite(packet) && !next)) {
        // A new write replaces one its client gave up.
        if (pool != server->pools.end()) server->pools.erase(pool);
        if (!sOpensWrite(packet)) return false;
        sOpen(server, identity, packet);
        return true;
    }
    if (!next) {
        // The write broke off: the pool is abandoned and the packet goes on
        // alone, so the module's error answer reaches the client instead of
        // the client's requests vanishing until the pool expired.
        server->pools.erase(pool);
        return false;
    }
    pool->packets.push_back(*packet);
    // Stale means no packet of its own for a while: a long write never
    // expires while it is still coming.
    pool->timeToLive = aSERVER_POOL_TTL;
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
