/*
 * Answers stream entity requests. A set of option 1 adds a four-byte key to the device's
 * streamKeys once sRefusal accepts it, a set of option 2 removes the keys it covers, and a get of
 * option 1 reports whether any key is held. ueiStatus gives the same verdicts on option, index and
 * direction without touching the keys.
 */
#include "StreamEntity.h"

#include "StreamSample.h"

namespace vzsim {
namespace {

const uint8_t kEnable = 1;  // set: enable; get: streaming status
const uint8_t kDisable = 2; // set: disable

// aErr codes the module sends back.
const uint8_t kErrParam = 2;
const uint8_t kErrMode = 7;
const uint8_t kErrSize = 14;
const uint8_t kErrInvalidEntity = 28;
const uint8_t kErrInvalidOption = 29;

// Why an enable for key is refused, 0 when it covers something to stream.
uint8_t sRefusal(ModuleDevice& device, uint32_t key) {
    // Checks run in order: first a module byte that is neither 0xFF nor this address, then a
    // command with no handler, then no stream value that the key covers.
    uint8_t module = uint8_t(key >> 24), command = uint8_t(key >> 16);
    if (module != kAnyByte && module != device.address()) return kErrParam;
    if (command != kAnyByte && command != kCmdStream && !device.handler(command))
        return kErrInvalidEntity;
    for (const StreamValue& v : device.streamValues())
        if (streamKeyCovers(key, device.address(), v)) return 0;
    return kErrInvalidOption;
}

} // namespace

uint8_t StreamEntity::ueiStatus(uint8_t option, uint8_t index, uint8_t flags) const {
    if (index != 0) return kErrInvalidEntity;
    if (option == kEnable) return 0;
    // A get of option 2 is a mode error, just as handle answers it.
    if (option == kDisable) return (flags & 0x40) ? kErrMode : 0;
    return kErrInvalidOption;
}

void StreamEntity::handle(ModuleDevice& device, const SimPacket& request,
                          std::vector<SimPacket>& replies) {
    const std::vector<uint8_t>& d = request.data;
    if (d.size() < 3) return;
    uint8_t code = d[1] & 0x3F;
    bool isGet = d[1] & 0x40, isSet = d[1] & 0x80;
    uint8_t index = d[2] & 0x1F;
    uint8_t replyOption = isSet ? uint8_t(code | 0xC0) : code;
    auto refuse = [&](uint8_t error) {
        replies.push_back(ueiError(d[0], replyOption, index, error));
    };
    // Exactly one of the get bit 0x40 and the set bit 0x80 must be set.
    if (isGet == isSet || (code != kEnable && code != kDisable)) return refuse(kErrInvalidOption);
    if (index != 0) return refuse(kErrInvalidEntity);
    if (isGet) {
        if (code != kEnable) return refuse(kErrMode);
        // Replies 1 if any key is enabled, else 0.
        replies.push_back(ueiReplyByte(d[0], code, 0, device.streamKeys().empty() ? 0 : 1));
        return;
    }
    // A set carries the key in bytes 3 to 6, high byte first, so it must be exactly 7 bytes.
    if (d.size() != 7) return refuse(kErrSize);
    uint32_t key = uint32_t(d[3]) << 24 | uint32_t(d[4]) << 16 | uint32_t(d[5]) << 8 | d[6];
    std::set<uint32_t>& keys = device.streamKeys();
    if (code == kEnable) {
        if (uint8_t error = sRefusal(device, key)) return refuse(error);
        keys.insert(key);
    } else {
        // A disable covers every enabled key its own bytes (or 0xFF) take in.
        for (auto it = keys.begin(); it != keys.end();) {
            bool covered = true;
            for (int shift = 24; shift >= 0; shift -= 8) {
                uint8_t want = uint8_t(key >> shift), have = uint8_t(*it >> shift);
                // Only the disable key's 0xFF acts as a wildcard. Disable 0x04FFFFFF removes both
                // 0x04030201 and 0x04FFFFFF, while an enabled 0xFFFFFFFF is removed only by a
                // disable whose four bytes are all 0xFF.
                if (want != kAnyByte && want != have) covered = false;
            }
            it = covered ? keys.erase(it) : std::next(it);
        }
    }
    replies.push_back(ueiReply(d[0], replyOption, 0));
}

} // namespace vzsim
