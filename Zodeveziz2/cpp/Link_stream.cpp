// The stream table: registrations with the module's stream entity, the filter
// that takes samples off the reader thread, and the values kept for gets.
#include "LinkImpl.h"
#include "aStreamEntity.h"

namespace Vazizori {
namespace Vuviridor {

namespace {

// An element value of 0xFF in a key matches any value of that element.
const uint8_t kAny = 0xFF;

// A request to the stream entity of module.
uei sStreamRequest(uint8_t module, uint8_t option, int32_t type) {
    // Zero-initialized, so the fields not set below carry no leftover values.
    uei record = {};
    record.module = module;
    record.command = cmdSTREAM;
    record.option = option;
    record.specifier = aSTREAM_INDEX | aUEI_REQUEST;
    record.type = type;
    return record;
}

// Element n of the key is compared with wanted[n]. A wanted element of kAny passes whatever the
// key holds.
bool sMatches(uint64_t key, const uint8_t wanted[5]) {
    for (uint8_t element = 0; element < 5; element++)
        if (wanted[element] != kAny && Link::getStreamKeyElement(key, element) != wanted[element])
            return false;
    return true;
}

// A key with any element of 0xFF is a registration, not a concrete entry for a sample.
bool sHasAny(uint64_t key) {
    for (uint8_t element = 0; element < 5; element++)
        if (Link::getStreamKeyElement(key, element) == kAny) return true;
    return false;
}

// The wildcard patterns a sample's key is looked up with, in order: index,
// option, command and subindex set to any, in every combination.
uint64_t sPattern(unsigned n) {
    // Bit 0 sets index, bit 1 option, bit 2 command and bit 3 subindex to 0xFF. For example, n = 5
    // gives a pattern with index and command all ones, ORed onto a key to make it a wildcard.
    uint64_t pattern = 0;
    if (n & 1) pattern |= Link::createStreamKey(0, 0, 0, kAny, 0);
    if (n & 2) pattern |= Link::createStreamKey(0, 0, kAny, 0, 0);
    if (n & 4) pattern |= Link::createStreamKey(0, kAny, 0, 0, 0);
    if (n & 8) pattern |= Link::createStreamKey(0, 0, 0, 0, kAny);
    return pattern;
}

} // namespace

void Link::impl::eraseStreams(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
    // filterActiveStreamKeys is called with lock false because streamLock is already held here.
    std::lock_guard<std::mutex> hold(streamLock);
    // Subindex kAny removes the registration and every per-subindex entry created for it.
    for (uint64_t key : owner.filterActiveStreamKeys(module, command, option, index, kAny, false))
        streams.erase(key);
}

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  bool enable, StreamCallback callback, void* reference) {
    // Odd module addresses are refused.
    if (module & 1) return aErrParam;
    // Every registration takes any subindex.
    uint64_t key = createStreamKey(module, command, option, index, kAny);
    bool empty;
    // Enabling replaces a callback and reference already registered under the same key.
    if (enable) {
        std::lock_guard<std::mutex> hold(state->streamLock);
        StreamEntry& entry = state->streams[key];
        entry.key = key;
        entry.callback = std::move(callback);
        entry.reference = reference;
        empty = false;
    } else {
        state->eraseStreams(module, command, option, index);
        std::lock_guard<std::mutex> hold(state->streamLock);
        empty = state->streams.empty();
    }

    // Callbacks already queued for a replaced or removed registration run
    // before this returns.
    state->awaitQueuedCallbacks();
    // The filter is installed while any entry remains, and removed along with the worker when none
    // do.
    aErr error = state->installStreamFilter(!empty);
    if (error == aErrNone) {
        uei request = sStreamRequest(
            module, (enable ? aSTREAM_OPTION_ENABLE : aSTREAM_OPTION_DISABLE) | aUEI_SET, ueiInt);
        // Only the low 32 bits go to the module: module, command, option and index, without the
        // subindex.
        request.value.intVal = uint32_t(key);
        error = sendUEI(request);
        if (error == aErrNone) {
            uei reply = request;
            reply.option =
                (enable ? aSTREAM_OPTION_ENABLE : aSTREAM_OPTION_DISABLE) | aUEI_SET_REPLY;
            reply.specifier = aSTREAM_INDEX;
            error = receiveUEI(module, cmdSTREAM, reply.option, aSTREAM_INDEX, &reply);
            // An error flag in the reply's specifier means its value holds the module's error
            // code.
            if (error == aErrNone && (reply.specifier & aUEI_ERROR))
                error = static_cast<aErr>(reply.value.error);
        }
    }
    if (error != aErrNone) {
        // A failed enable or disable leaves no entry under these elements.
        state->eraseStreams(module, command, option, index);
        // A refusal that leaves nothing registered must not leave the filter
        // and the worker behind.
        std::unique_lock<std::mutex> hold(state->streamLock);
        bool nowEmpty = state->streams.empty();
        // The lock is released first because endStreaming takes streamLock itself.
        hold.unlock();
        if (nowEmpty) state->endStreaming();
    }
    return error;
}

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        bool enable) {
    // A registration without a callback still records sample values for getStreamValue;
    // queueAsyncCallback skips entries that have no callback.
    return registerStreamCallback(module, command, option, index, enable, nullptr, nullptr);
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                          uint8_t subindex, uint32_t* value) {
    if (value == nullptr) return aErrParam;
    std::lock_guard<std::mutex> hold(state->streamLock);
    // The lookup is exact, subindex included. A sample of a kind without a subindex is stored
    // under subindex 0, so it is read with subindex 0, not 0xFF.
    auto found = state->streams.find(createStreamKey(module, command, option, index, subindex));
    if (found == state->streams.end()) return aErrNotFound;
    *value = found->second.value;
    // value is written even when stale. A second read with no new sample returns aErrStreamStale.
    bool fresh = found->second.fresh;
    found->second.fresh = false;
    return fresh ? aErrNone : aErrStreamStale;
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                           uint8_t subindex, StreamStatusEntry* entries, size_t capacity,
                           size_t* filled) {
    if (!isConnected()) return aErrConnection;
    if (entries == nullptr || filled == nullptr || capacity == 0) return aErrParam;
    *filled = 0;
    std::lock_guard<std::mutex> hold(state->streamLock);
    // Called with lock false because streamLock is held here.
    for (uint64_t key : filterActiveStreamKeys(module, command, option, index, subindex, false)) {
        if (sHasAny(key)) continue;
        // When more entries match than capacity, capacity entries are written and aErrSize is
        // returned.
        if (*filled == capacity) return aErrSize;
        entries[(*filled)++] = {key, state->streams.at(key).value};
    }
    return aErrNone;
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                   uint8_t index, uint8_t subindex, bool lock) {
    const uint8_t wanted[5] = {module, command, option, index, subindex};
    // Callers already holding streamLock pass lock false, since a std::mutex may not be locked
    // again by the thread that holds it.
    std::unique_lock<std::mutex> hold(state->streamLock, std::defer_lock);
    if (lock) hold.lock();
    std::vector<uint64_t> keys;
    for (const auto& row : state->streams)
        if (sMatches(row.first, wanted)) keys.push_back(row.first);
    return keys;
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* status) {
    if (status == nullptr) return aErrParam;
    uei request = sStreamRequest(module, aSTREAM_OPTION_ENABLE | aUEI_GET, ueiVoid);
    aErr error = sendUEI(request);
    if (error != aErrNone) return error;
    uei reply = request;
    // The expected reply has the plain enable option, with no reply flag.
    reply.option = aSTREAM_OPTION_ENABLE;
    reply.specifier = aSTREAM_INDEX;
    error = receiveUEI(module, cmdSTREAM, aSTREAM_OPTION_ENABLE, aSTREAM_INDEX, &reply);
    if (error != aErrNone) return error;
    if (reply.specifier & aUEI_ERROR) return static_cast<aErr>(reply.value.error);
    *status = reply.value.byteVal;
    return aErrNone;
}

bool Link::linkStreamFilter(const aPacket* packet, void* ref) {
    if (!isStreamPacket(packet)) return false;
    impl* s = static_cast<impl*>(ref);
    STREAM_PACKET kind;
    getStreamPacketType(packet, &kind);
    // Only subindex kinds carry a subindex, in data byte 4; other kinds use subindex 0.
    uint8_t subindex = isSubindexType(kind) ? packet->data[4] : 0;
    uint64_t key =
        createStreamKey(packet->address, packet->data[0], packet->data[1] & aUEI_OPTION_MASK,
                        packet->data[2] & aUEI_INDEX_MASK, subindex);
    uint32_t value = 0;
    // Byte-string packets fail here, so they reach callbacks but change no stored value.
    bool sample = getStreamSample(packet, nullptr, &value, nullptr) == aErrNone;

    std::lock_guard<std::mutex> hold(s->streamLock);
    auto exact = s->streams.find(key);
    if (exact != s->streams.end()) {
        s->queueAsyncCallback(exact->second, packet);
        if (sample) {
            exact->second.value = value;
            exact->second.fresh = true;
        }
    }
    bool matched = false;
    // Each of the 15 patterns that set one or more elements to 0xFF is tried, so one sample may
    // queue several callbacks.
    for (unsigned n = 1; n < 16; n++) {
        uint64_t wildcard = key | sPattern(n);
        // For example, with the index already 0xFF, n = 1 gives back the key itself, which the
        // exact lookup has handled.
        if (wildcard == key) continue; // an element that is 0xFF already
        auto found = s->streams.find(wildcard);
        if (found == s->streams.end()) continue;
        s->queueAsyncCallback(found->second, packet);
        matched = true;
    }
    // The first sample reached through a wildcard gets an entry of its own,
    // so that its value can be read.
    if (exact == s->streams.end() && matched && sample) {
        StreamEntry entry;
        entry.key = key;
        entry.fresh = true;
        entry.value = value;
        s->streams.emplace(key, std::move(entry));
    }
    // Returns true for every stream packet, matched or not, and false for any other packet.
    return true;
}

} // namespace Vuviridor
} // namespace Vazizori
