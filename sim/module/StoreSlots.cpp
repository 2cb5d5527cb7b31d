/*
 * Simulates the slot command. Sub-codes 1 and 2 report a slot's capacity or current size, 3 and 4
 * open a slot for reading or writing and hand back a handle, and 6, 7 and 8 read, write and close
 * through that handle. Slots live in slots_ keyed by store and slot, and open handles live in
 * open_, each holding a pointer into slots_ plus its read offset and chunk count. handle
 * dispatches and the private open, read and write do the work, while the public counters and fault
 * fields let tests watch and steer the exchange.
 */
#include "StoreSlots.h"

namespace vzsim {
namespace {
enum : uint8_t {
    kCapacity = 1,
    kSize = 2,
    kOpenRead = 3,
    kOpenWrite = 4,
    kRead = 6,
    kWrite = 7,
    kClose = 8,
};
const uint8_t kErrorBit = 0x80;
const size_t kChunk = 25;
const uint8_t kErrNotFound = 3, kErrBusy = 5, kErrOverrun = 15, kErrMode = 7;

SimPacket sPacket(std::vector<uint8_t> data) {
    SimPacket p;
    p.data = std::move(data);
    return p;
}
} // namespace

StoreSlots::StoreSlots() {
    for (uint8_t slot = 0; slot < 4; slot++)
        addSlot(0, slot, 1024);
}

void StoreSlots::addSlot(uint8_t store, uint8_t slot, size_t capacity,
                         std::vector<uint8_t> contents) {
    slots_[{store, slot}] = Slot{capacity, std::move(contents)};
}

StoreSlots::Slot* StoreSlots::slot(uint8_t store, uint8_t slot) {
    auto it = slots_.find({store, slot});
    return it == slots_.end() ? nullptr : &it->second;
}

void StoreSlots::handle(ModuleDevice&, const SimPacket& request, std::vector<SimPacket>& replies) {
    const std::vector<uint8_t>& d = request.data;
    if (d.size() < 3) return;
    uint8_t sub = d[1];
    // Requests that name a store and slot must be exactly 4 bytes; any other length gets no reply.
    if (sub >= kCapacity && sub <= kOpenWrite) {
        if (d.size() != 4) return;
        if (sub == kOpenRead || sub == kOpenWrite) return open(d, sub == kOpenWrite, replies);
        Slot* s = slot(d[2], d[3]);
        if (!s)
            return replies.push_back(
                sPacket({kCmdSlot, uint8_t(sub | kErrorBit), d[2], d[3], kErrNotFound}));
        size_t value = sub == kCapacity ? s->capacity : s->contents.size();
        // The value goes out as 16 bits, high byte first, so a 1024-byte slot answers 0x04, 0x00.
        replies.push_back(
            sPacket({kCmdSlot, sub, d[2], d[3], uint8_t(value >> 8), uint8_t(value)}));
        return;
    }
    uint8_t handle = d[2];
    auto it = open_.find(handle);
    if (it == open_.end() || (sub == kRead && it->second.writing) ||
        (sub == kWrite && !it->second.writing)) {
        // Either the handle is unknown or the direction is wrong. Only read, write and close are
        // answered; other sub-codes are dropped silently.
        uint8_t code = it == open_.end() ? kErrNotFound : kErrMode;
        if (sub == kRead || sub == kWrite || sub == kClose)
            replies.push_back(sPacket({kCmdSlot, uint8_t(sub | kErrorBit), handle, code}));
        return;
    }
    switch (sub) {
    case kRead:
        return read(it->second, handle, replies);
    case kWrite:
        return write(it->second, handle, d, replies);
    case kClose:
        closes++;
        open_.erase(it);
        replies.push_back(sPacket({kCmdSlot, kClose, handle, 0}));
        return;
    default:
        return;
    }
}

void StoreSlots::open(const std::vector<uint8_t>& d, bool writing,
                      std::vector<SimPacket>& replies) {
    if (silentOpen) return;
    Slot* s = slot(d[2], d[3]);
    // At most 8 handles are open at once; a ninth open gets the busy code.
    uint8_t code = !s ? kErrNotFound : open_.size() >= 8 ? kErrBusy : 0;
    if (code) {
        replies.push_back(sPacket({kCmdSlot, uint8_t(d[1] | kErrorBit), d[2], d[3], code}));
        return;
    }
    uint8_t handle = nextHandle_;
    // Handles run from 1 to 254 and then start over at 1, so 0 and 255 are never given out.
    nextHandle_ = nextHandle_ == 254 ? 1 : nextHandle_ + 1;
    // Opening for writing empties the slot, so writes always rebuild it from the start.
    if (writing) s->contents.clear();
    open_[handle] = OpenSlot{s, writing, 0, 0};
    replies.push_back(sPacket({kCmdSlot, d[1], d[2], d[3], handle}));
}

void StoreSlots::read(OpenSlot& open, uint8_t handle, std::vector<SimPacket>& replies) {
    const std::vector<uint8_t>& bytes = open.slot->contents;
    // Sends up to 25 bytes from the offset; once the end is reached, each read replies with no
    // data.
    size_t n = std::min(kChunk, bytes.size() - open.offset);
    SimPacket reply = sPacket({kCmdSlot, kRead, handle});
    reply.data.insert(reply.data.end(), bytes.begin() + open.offset,
                      bytes.begin() + open.offset + n);
    open.offset += n;
    replies.push_back(reply);
}

void StoreSlots::write(OpenSlot& open, uint8_t handle, const std::vector<uint8_t>& d,
                       std::vector<SimPacket>& replies) {
    size_t n = d.size() - 3;
    // Recorded before the checks, so rejected chunks are listed too.
    chunksWritten.push_back(n);
    if (n > kChunk || open.slot->contents.size() + n > open.slot->capacity) {
        replies.push_back(sPacket({kCmdSlot, uint8_t(kWrite | kErrorBit), handle, kErrOverrun}));
        return;
    }
    uint8_t sum = 0;
    for (size_t i = 3; i < d.size(); i++) {
        open.slot->contents.push_back(d[i]);
        sum = uint8_t(sum + d[i]);
    }
    // chunks counts only accepted chunks since this open. With wrongSumAtChunk 2, the second
    // accepted chunk is acknowledged with its 8-bit sum plus 1. Example sum: bytes 0x80 and 0x90
    // give 0x10.
    if (++open.chunks == wrongSumAtChunk) sum = uint8_t(sum + 1);
    replies.push_back(sPacket({kCmdSlot, kWrite, handle, sum}));
}

} // namespace vzsim
