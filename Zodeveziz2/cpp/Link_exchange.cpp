// UEI requests and replies, raw command packets and the module address query.
#include <cstring>

#include "LinkImpl.h"
#include "aLinkReconnect.h"

namespace Vazizori {
namespace Vuviridor {

namespace {

// Leading bytes a raw reply must begin with; with length 0 any packet matches.
struct PacketMatch {
    const uint8_t* bytes;
    size_t length;
};

// Takes a packet whose data is at least as long as the match and starts with it: match 10 02 takes
// data 10 02 07, not 10 03 or a lone 10.
bool sLeadingBytesFilter(const aPacket* packet, void* ref) {
    const PacketMatch* match = static_cast<const PacketMatch*>(ref);
    return packet->dataSize >= match->length &&
           memcmp(packet->data, match->bytes, match->length) == 0;
}

// The address query's answer carries no data, so only an empty packet is taken; its address field
// is the answer.
bool sEmptyPacketFilter(const aPacket* packet, void*) {
    return packet->dataSize == 0;
}

// The reply filter's match without decoding, so one key serves a whole drain.
bool sUEIMatchFilter(const aPacket* packet, void* ref) {
    // A drain matches only module, command and option, plus the index bits of the third byte,
    // which dropMatchingUEIPackets puts in specifier.
    const uei* key = static_cast<const uei*>(ref);
    return packet->address == key->module && packet->dataSize >= 3 &&
           packet->data[0] == key->command && packet->data[1] == key->option &&
           (packet->data[2] & aUEI_INDEX_MASK) == key->specifier;
}

// Only a byte-string reply longer than LINK_LARGE_BYTES gets the long wait: 1001 bytes wait 4000
// ms, exactly 1000 bytes wait 1000 ms.
uint32_t sReplyWait(const uei* reply) {
    if (reply->type == ueiBytes && reply->value.bytes.length > LINK_LARGE_BYTES)
        return LINK_LARGE_REPLY_WAIT_MS;
    return LINK_REPLY_WAIT_MS;
}

} // namespace

// The address is set to 0 first, so every failure leaves it 0, and each failure is reported as
// aErrNotReady.
aErr Link::getModuleAddress(uint8_t* address) {
    if (address == nullptr) return aErrParam;
    *address = 0;
    if (!isConnected()) return aErrNotReady;
    uint8_t none = 0;
    // A query with no data bytes; none only gives the call a valid pointer.
    aErr error = state->put(aPacket_CreateWithData(aPACKET_MAGIC_ADDRESS, 0, &none));
    if (error != aErrNone) return aErrNotReady;
    aPacket* reply =
        aLink_AwaitFirst(state->linkId, sEmptyPacketFilter, nullptr, LINK_REPLY_WAIT_MS);
    if (reply == nullptr) return aErrNotReady;
    *address = reply->address;
    aPacket_Destroy(&reply);
    return aErrNone;
}

aErr Link::sendUEI(const uei& request) {
    aErr error = state->checkExchange(request.module);
    if (error != aErrNone) return error;
    if (request.type != ueiBytes) return state->put(aUEI_CreateRequest(&request));
    size_t count = aUEI_BytesPacketCount(request.value.bytes.length);
    // A string whose connection was made anew part-way would go on with its
    // tail alone, which the module reads as a string of its own: every packet
    // goes on the connection the first went on, or the string stops there.
    const uint32_t reopens = aLink_GetReopenCount(state->linkId);
    // The loop stops at the first failed put, so later packets are never created and that error is
    // returned.
    for (size_t n = 0; n < count && error == aErrNone; ++n)
        error = state->put(aUEI_CreateBytesPacket(&request, n), reopens);
    return error;
}

aErr Link::sendUEI(const uei& request, uint8_t subindex) {
    aErr error = state->checkExchange(request.module);
    if (error != aErrNone) return error;
    return state->put(aUEI_CreateRequestWithSubindex(&request, subindex));
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* reply) {
    return receiveUEI(module, command, option, index, reply, aUEI_ReplyFilter);
}

// Command, option and index are not read here: the filter matches against the reply record, which
// the caller fills in as the key.
aErr Link::receiveUEI(uint8_t module, uint8_t, uint8_t, uint8_t, uei* reply, PacketFilter filter) {
    aErr error = state->checkExchange(module);
    if (error != aErrNone) return error;
    if (reply == nullptr || filter == nullptr) return aErrParam;
    // The wait is chosen from the reply record's type and length before a reply is decoded into
    // it.
    aPacket* packet = aLink_AwaitFirst(state->linkId, filter, reply, sReplyWait(reply));
    if (packet == nullptr) return aErrTimeout;
    aPacket_Destroy(&packet);
    return aErrNone;
}

aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
    // Without a link there is nothing queued to drop, so this counts as success.
    if (state->linkId == 0) return aErrNone;
    uei key = {};
    key.module = module;
    key.command = command;
    key.option = option;
    key.specifier = index;
    aLink_DrainPackets(state->linkId, sUEIMatchFilter, &key);
    return aErrNone;
}

aErr Link::sendPacket(uint8_t module, uint8_t command, size_t length, const uint8_t* data) {
    if (!isConnected()) return aErrConnection;
    // The command byte comes first, so length plus one must fit in aPACKET_MAXDATA.
    if (length >= aPACKET_MAXDATA) return aErrParam;
    if (module == 0 || (module & 1)) return aErrPacket;
    if (length > 0 && data == nullptr) return aErrParam;
    uint8_t bytes[aPACKET_MAXDATA];
    bytes[0] = command;
    if (length > 0) memcpy(bytes + 1, data, length);
    // A packet that never reached the queue is reported, not taken for sent.
    return state->put(aPacket_CreateWithData(module, static_cast<uint8_t>(length + 1), bytes));
}

aErr Link::receivePacket(uint8_t module, const uint8_t* match, size_t* length, uint8_t* buffer) {
    aErr error = state->checkExchange(module);
    if (error != aErrNone) return error;
    // On entry *length is the match length; on success it becomes the packet's data size, so
    // buffer must hold aPACKET_MAXDATA bytes.
    if (length == nullptr || buffer == nullptr || *length > aPACKET_MAXDATA ||
        (*length > 0 && match == nullptr))
        return aErrParam;
    // With a match length of 0 the first packet of any kind is taken.
    PacketMatch key = {match, *length};
    aPacket* packet =
        aLink_AwaitFirst(state->linkId, sLeadingBytesFilter, &key, LINK_REPLY_WAIT_MS);
    if (packet == nullptr) return aErrTimeout;
    *length = packet->dataSize;
    memcpy(buffer, packet->data, packet->dataSize);
    aPacket_Destroy(&packet);
    return aErrNone;
}

} // namespace Vuviridor
} // namespace Vazizori
