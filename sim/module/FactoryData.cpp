/*
 * Serves factory-data requests for one module. A first packet picks the selector and the
 * direction. Write packets add to a pending buffer that only the end message commits to data. Read
 * packets hand out the stored string in 26-byte pieces from a running offset. The transfer state
 * in the private fields carries over between requests, so a transfer's packets must arrive in
 * order.
 */
#include "FactoryData.h"

namespace vzsim {
namespace {
const uint8_t kWrite = 0x10, kEnd = 0x20, kFirst = 0x40, kError = 0x80;
const size_t kChunk = 26;
const uint8_t kErrNotFound = 3, kErrSize = 14, kErrOverrun = 15;

SimPacket sReply(uint8_t selector, std::vector<uint8_t> bytes = {}) {
    SimPacket p;
    p.data = {kCmdFactory, selector};
    for (uint8_t b : bytes)
        p.data.push_back(b);
    return p;
}
} // namespace

void FactoryData::handle(ModuleDevice&, const SimPacket& request, std::vector<SimPacket>& replies) {
    const std::vector<uint8_t>& d = request.data;
    requests.push_back(d);
    if (d.size() < 2) return;
    uint8_t selector = d[1] & 0x0F;
    if (d[1] & kEnd) {
        // The end message names no selector: it closes the running transfer.
        size_t count = d.size() >= 4 ? size_t(d[2]) << 8 | d[3] : SIZE_MAX;
        if (writing_ && count != incoming_.size())
            return replies.push_back(sReply(kError, {kErrSize}));
        if (writing_) data[selector_] = incoming_;
        writing_ = false;
        incoming_.clear();
        return replies.push_back(sReply(0));
    }
    if (d[1] & kFirst) {
        selector_ = selector;
        writing_ = (d[1] & kWrite) != 0;
        offset_ = 0;
        incoming_.clear();
    }
    if (d[1] & kWrite) {
        // Example: with capacity 256 and 250 bytes already held, a packet with ten data bytes
        // would make 260, so it is refused and nothing is appended.
        if (incoming_.size() + d.size() - 2 > capacity)
            return replies.push_back(sReply(selector | kError, {kErrOverrun}));
        incoming_.insert(incoming_.end(), d.begin() + 2, d.end());
        return replies.push_back(sReply(selector));
    }
    auto it = data.find(selector_);
    if (it == data.end()) return replies.push_back(sReply(selector | kError, {kErrNotFound}));
    size_t n = std::min(kChunk, it->second.size() - std::min(offset_, it->second.size()));
    replies.push_back(sReply(selector, std::vector<uint8_t>(it->second.begin() + offset_,
                                                            it->second.begin() + offset_ + n)));
    offset_ += n;
}

} // namespace vzsim
