// Factory data (command 94): a byte string per selector, moved in packets of up
// to 26 bytes and closed by an end message carrying the byte count.
#include <algorithm>
#include <cstring>

#include "LinkImpl.h"

namespace Vazizori {
namespace Vuviridor {

namespace {

// Flag bits that share the second request byte with the selector, which keeps the low four bits.
// The bit 0x80 appears only in replies and marks an error.
const uint8_t kFactoryWrite = 0x10;
const uint8_t kFactoryEnd = 0x20;
const uint8_t kFactoryFirst = 0x40;
const uint8_t kFactoryError = 0x80;
const uint8_t kSelectorMask = 0x0F;
// Data bytes per write packet, after the command and selector bytes.
const size_t kFactoryChunk = 26;
const unsigned long kFactoryWaitMs = 1000;
// The end message carries the count in 16 bits.
const uint64_t kFactoryMaxLength = 0xFFFF;

struct FactoryMatch {
    uint8_t module;
    uint8_t selector;
};

// Accepts a reply from the module with the factory command whose second byte, with the error bit
// cleared, equals the request's selector. For the end message the match selector is 0x20 & 0x0F =
// 0, so only a reply whose second byte is 0 or 0x80 answers it.
bool sFactoryReplyFilter(const aPacket* packet, void* ref) {
    const FactoryMatch* match = static_cast<const FactoryMatch*>(ref);
    return packet->address == match->module && packet->dataSize >= 2 &&
           packet->data[0] == cmdFACTORY && (packet->data[1] & ~kFactoryError) == match->selector;
}

bool sIsError(const aPacket* reply) {
    return (reply->data[1] & kFactoryError) != 0;
}

aErr sErrorCode(const aPacket* reply) {
    return reply->dataSize > 2 ? aErr(reply->data[2]) : aErrUnknown;
}

aErr sFactoryRequest(Link::impl* state, uint8_t module, const uint8_t* bytes, size_t length,
                     aPacket** reply) {
    FactoryMatch match = {module, uint8_t(bytes[1] & kSelectorMask)};
    return state->request(module, bytes, uint8_t(length), sFactoryReplyFilter, &match,
                          kFactoryWaitMs, reply);
}

aErr sEnd(Link::impl* state, uint8_t module, uint64_t count) {
    // The count goes high byte first: 300 bytes are sent as 0x01, 0x2C.
    const uint8_t bytes[] = {cmdFACTORY, kFactoryEnd, uint8_t(count >> 8), uint8_t(count)};
    aPacket* reply = nullptr;
    aErr error = sFactoryRequest(state, module, bytes, sizeof bytes, &reply);
    // A transport error stands; otherwise an error bit in the reply gives the code from its third
    // byte.
    if (error == aErrNone && sIsError(reply)) error = sErrorCode(reply);
    aPacket_Destroy(&reply);
    return error;
}

aErr sCheck(Link::impl* state, uint8_t module, uint8_t selector) {
    aErr error = state->checkExchange(module);
    if (error != aErrNone) return error;
    return selector > kSelectorMask ? aErrParam : aErrNone;
}

} // namespace

// Asks for packets until one comes back shorter than a full packet, with the first flag on the
// first request only. The bytes after the two header bytes of each reply are copied into buffer.
aErr Link::getFactoryData(uint8_t module, uint8_t selector, uint8_t* buffer, uint64_t bufferLength,
                          uint64_t* length) {
    aErr error = sCheck(state, module, selector);
    if (error != aErrNone) return error;
    if (length == nullptr || (bufferLength > 0 && buffer == nullptr)) return aErrParam;
    uint64_t count = 0;
    size_t last = 0;
    bool first = true;
    do {
        const uint8_t bytes[] = {cmdFACTORY, uint8_t(selector | (first ? kFactoryFirst : 0))};
        first = false;
        aPacket* reply = nullptr;
        error = sFactoryRequest(state, module, bytes, sizeof bytes, &reply);
        if (error != aErrNone) break;
        last = reply->dataSize;
        // The filter accepts only replies of at least two bytes, so n does not wrap.
        size_t n = last - 2;
        // The buffer must keep a byte free: with bufferLength 26, a first reply carrying 26 bytes
        // gives 26 < 26, which is false, so the result is aErrOverrun.
        if (sIsError(reply)) {
            error = sErrorCode(reply);
        } else if (count + n < bufferLength) {
            memcpy(buffer + count, reply->data + 2, n);
            count += n;
        } else {
            error = aErrOverrun;
        }
        aPacket_Destroy(&reply);
    } while (error == aErrNone && last == aPACKET_MAXDATA);
    // The read is closed in every case, so the module does not keep it open.
    aErr ended = sEnd(state, module, count);
    if (error == aErrNone) error = ended;
    // length is written only when both the reads and the end message succeeded.
    if (error == aErrNone) *length = count;
    return error;
}

aErr Link::setFactoryData(uint8_t module, uint8_t selector, const uint8_t* data, uint64_t length) {
    aErr error = sCheck(state, module, selector);
    if (error != aErrNone) return error;
    // The end message carries 16 bits, so longer data is refused before anything is sent.
    if ((length > 0 && data == nullptr) || length > kFactoryMaxLength) return aErrParam;
    // 60 bytes go as 26, 26 and 8, the first packet carrying the first flag. The loop stops at the
    // first failed packet.
    for (uint64_t offset = 0; offset < length && error == aErrNone; offset += kFactoryChunk) {
        size_t n = size_t(std::min<uint64_t>(kFactoryChunk, length - offset));
        // The initializer zero-fills the bytes past the header; only 2 + n of them are sent.
        uint8_t bytes[2 + kFactoryChunk] = {
            cmdFACTORY, uint8_t(selector | kFactoryWrite | (offset == 0 ? kFactoryFirst : 0))};
        memcpy(bytes + 2, data + offset, n);
        aPacket* reply = nullptr;
        error = sFactoryRequest(state, module, bytes, 2 + n, &reply);
        if (error != aErrNone) break;
        // Each chunk must be acknowledged by a reply of exactly the two header bytes.
        if (sIsError(reply))
            error = sErrorCode(reply);
        else if (reply->dataSize != 2)
            error = aErrSize;
        aPacket_Destroy(&reply);
    }
    // A transfer that failed part-way is not ended, so the module never takes
    // the part that arrived for the whole.
    if (error != aErrNone) return error;
    // The end message carries the total length, e.g. 60, not the last chunk's size.
    return sEnd(state, module, length);
}

} // namespace Vuviridor
} // namespace Vazizori
