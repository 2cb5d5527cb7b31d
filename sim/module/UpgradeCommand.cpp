/*
 * Simulates the module side of the upgrade command as a state machine: INIT moves a running
 * firmware to taking the loader, LOAD starts the loader, and REBOOT returns to running. PREPARE
 * opens a block at an address, and DATA or option 10 byte strings add bytes to it. Loader bytes go
 * straight into their block, while firmware bytes wait in chunk_ until a WRITE with the matching
 * count appends them. SUM reports and resets a running byte sum. The configured faults change
 * single replies or force restarts, and every step is counted in stats_ for tests.
 */
#include "UpgradeCommand.h"

#include <chrono>
#include <cstdio>

#include "SimConfig.h"

namespace vzsim {
namespace {

enum : uint8_t {
    kInit = 0,
    kData = 1,
    kLoad = 2,
    kPrepare = 3,
    kSum = 4,
    kWrite = 5,
    kReboot = 6,
    kStatus = 7,
    kDataUEI = 10,
};
// Error codes of UEI replies, as the tool numbers them.
const uint8_t kErrMode = 7;
const uint8_t kErrPacket = 24;
const uint8_t kErrInvalidEntity = 28;
const uint8_t kErrInvalidOption = 29;
// Protocol feature bit: the host may pool packets into one transfer.
const uint32_t kFeaturePooledPackets = 0x80000000u;
// cmdINFO capability flags.
const uint8_t kFlagsGet = 0x40;
// Option byte of a UEI set request.
const uint8_t kUEISet = 0x80;

// Reply layout: command, STATUS sub-command, status byte, then any extra bytes.
SimPacket sStatus(uint8_t status, std::vector<uint8_t> more = {}) {
    SimPacket p;
    p.data.reserve(3 + more.size());
    p.data.push_back(kCmdUpgrade);
    p.data.push_back(kStatus);
    p.data.push_back(status);
    for (uint8_t b : more)
        p.data.push_back(b);
    return p;
}

uint64_t sNowMs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// Reads four bytes as a big-endian word: 12 34 56 78 gives 0x12345678.
uint32_t sWord(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Puts the module's own serial number where a generic image wants it, as the
// module expects to receive it: little-endian at the serial address, the hex
// digits as UTF-16LE low bytes at the descriptor address.
void sPatch(std::map<uint32_t, std::vector<uint8_t>>& firmware, uint32_t serialAddress,
            uint32_t descriptorAddress, uint32_t serial) {
    // For serial 0x12AB34CD the serial address gets CD 34 AB 12, and the descriptor gets
    // '1','2','A','B',... at even offsets, with the odd bytes left as they are.
    char digits[9];
    snprintf(digits, sizeof(digits), "%08X", serial);
    for (auto& [address, image] : firmware) {
        uint64_t end = uint64_t(address) + image.size();
        // A zero address skips that patch. The 64-bit end keeps address plus size from wrapping,
        // and only a block holding the whole range is patched.
        if (serialAddress && serialAddress >= address && serialAddress + 4ull <= end)
            for (int i = 0; i < 4; i++)
                image[serialAddress - address + i] = uint8_t(serial >> (8 * i));
        if (descriptorAddress && descriptorAddress >= address && descriptorAddress + 16ull <= end)
            for (int i = 0; i < 8; i++)
                image[descriptorAddress - address + 2 * i] = uint8_t(digits[i]);
    }
}

} // namespace

UpgradeCommand::UpgradeCommand(UpgradeConfig config) : config_(std::move(config)) {
    // A recovery loader accepts firmware PREPARE, DATA and WRITE at once, without INIT and LOAD.
    if (config_.loaderRunning) state_ = State::LoaderRunning;
}

uint8_t UpgradeCommand::ueiStatus(uint8_t option, uint8_t index, uint8_t flags) const {
    // Only option 10, index 0, set requests are valid; the get flag gives a mode error.
    if (option != kDataUEI || !config_.ueiData) return kErrInvalidOption;
    if (index != 0) return kErrInvalidEntity;
    if (flags & kFlagsGet) return kErrMode;
    return 0;
}

bool UpgradeCommand::restartsItsLink(const ModuleDevice& device) const {
    // A module behind a router restarts on its own network; the router's link stays.
    return (device.identity().router == 0 || device.identity().router == device.address());
}

void UpgradeCommand::handle(ModuleDevice& device, const SimPacket& request,
                            std::vector<SimPacket>& replies) {
    const std::vector<uint8_t>& d = request.data;
    if (d.size() < 2) return;
    // The high bit of the sub-command byte marks a UEI set request, which carries option 10 byte
    // strings.
    if (d[1] & kUEISet) {
        ueiData(d, replies);
        return;
    }
    switch (d[1]) {
    case kInit: {
        // Only the first INIT sets the time, so initAtMs marks the start of the whole transfer
        // even after retries.
        if (stats_.inits++ == 0) stats_.initAtMs = sNowMs();
        state_ = State::TakingLoader;
        loader_.clear();
        firmware_.clear();
        chunk_.clear();
        sum_ = 0;
        SimPacket p;
        uint32_t base = config_.loadBase;
        // The reply carries the load base big-endian: 0x10000000 gives 10 00 00 00.
        p.data = {kCmdUpgrade,        kInit,        uint8_t(base >> 24), uint8_t(base >> 16),
                  uint8_t(base >> 8), uint8_t(base)};
        replies.push_back(p);
        return;
    }
    case kPrepare:
        prepare(d, replies);
        return;
    case kData:
        data(d, replies);
        return;
    case kSum:
        sum(replies);
        return;
    case kWrite:
        write(device, d, replies);
        return;
    case kLoad:
        load(device, replies);
        return;
    case kReboot:
        reboot(device);
        return;
    // STATUS and unknown sub-commands get no reply.
    default:
        return;
    }
}

void UpgradeCommand::prepare(const std::vector<uint8_t>& d, std::vector<SimPacket>& replies) {
    stats_.prepares++;
    // Exactly 7 bytes are needed, with the address in bytes 3..6. A running firmware refuses,
    // because INIT must come first; the refusal announces a chunk size of 0.
    if (d.size() != 7 || state_ == State::Running || config_.faults.refusePrepare) {
        replies.push_back(sStatus(1, {0, 0}));
        return;
    }
    blockAddress_ = sWord(&d[3]);
    blockOffset_ = 0;
    chunk_.clear();
    sum_ = 0;
    // A block sent again starts over.
    (state_ == State::TakingLoader ? loader_ : firmware_)[blockAddress_].clear();
    uint16_t size = config_.faults.zeroChunkSize ? 0 : config_.chunkSize;
    // The chunk size goes out big-endian: 2048 gives 08 00.
    replies.push_back(sStatus(0, {uint8_t(size >> 8), uint8_t(size)}));
}

void UpgradeCommand::take(const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; i++)
        sum_ += bytes[i];
    if (state_ == State::TakingLoader) {
        // The loader lands where PREPARE said; there is no WRITE for it.
        auto& block = loader_[blockAddress_];
        block.insert(block.end(), bytes, bytes + length);
    } else {
        chunk_.insert(chunk_.end(), bytes, bytes + length);
    }
}

void UpgradeCommand::data(const std::vector<uint8_t>& d, std::vector<SimPacket>& replies) {
    stats_.dataPackets++;
    // The payload follows the two header bytes: a 66-byte request carries 64 bytes.
    uint8_t count = uint8_t(d.size() - 2);
    SimPacket p;
    bool miscount =
        config_.faults.wrongCountAlways || (config_.faults.wrongCountOnce && !countFaultUsed_);
    if (miscount) {
        countFaultUsed_ = true;
        // The bytes are not taken, so the host sees a count off by one and must send them again.
        p.data = {kCmdUpgrade, kData, uint8_t(count - 1)};
        replies.push_back(p);
        return;
    }
    // A running firmware discards the data and echoes a count of 0.
    if (state_ != State::Running) take(d.data() + 2, count);
    p.data = {kCmdUpgrade, kData, state_ == State::Running ? uint8_t(0) : count};
    replies.push_back(p);
}

void UpgradeCommand::ueiData(const std::vector<uint8_t>& d, std::vector<SimPacket>& replies) {
    // The low 6 bits give the option, 0x40 is the get flag, and the acknowledgement sets both high
    // bits.
    uint8_t option = d[1] & 0x3F;
    uint8_t ack = uint8_t(option | 0xC0);
    if (d.size() < 4 || option != kDataUEI || !config_.ueiData || (d[1] & kFlagsGet)) {
        // An error needs byte 2, the index, to echo; shorter requests get no reply.
        if (d.size() >= 3) replies.push_back(ueiError(kCmdUpgrade, ack, d[2], kErrInvalidOption));
        return;
    }
    // The last byte holds the packet number in its low 7 bits and "more follows" in bit 7.
    // Sequences 0x80, 0x81, 0x02 make one string from three packets; a number out of order
    // discards it all.
    uint8_t sequence = d.back();
    if ((sequence & 0x7F) == 0) {
        incoming_.clear();
        sequence_ = 0;
    }
    if ((sequence & 0x7F) != sequence_) {
        incoming_.clear();
        sequence_ = 0;
        replies.push_back(ueiError(kCmdUpgrade, ack, 0, kErrPacket));
        return;
    }
    // The payload runs from byte 3 up to, but not including, the sequence byte.
    incoming_.insert(incoming_.end(), d.begin() + 3, d.end() - 1);
    sequence_ = uint8_t((sequence_ + 1) & 0x7F);
    if (sequence & 0x80) return; // more to come
    stats_.ueiChunks++;
    if (state_ == State::Running) {
        replies.push_back(ueiError(kCmdUpgrade, ack, 0, kErrMode));
        return;
    }
    // The whole reassembled string counts as one DATA transfer, so in the firmware phase it lands
    // in chunk_ for the next WRITE.
    take(incoming_.data(), incoming_.size());
    incoming_.clear();
    sequence_ = 0;
    replies.push_back(ueiReply(kCmdUpgrade, ack, 0));
}

void UpgradeCommand::sum(std::vector<SimPacket>& replies) {
    stats_.sums++;
    uint32_t s = sum_;
    // The fault applies only in the loader phase, so the loader's own transfer sums stay correct.
    if (config_.faults.wrongSumOnce && !sumFaultUsed_ && state_ == State::LoaderRunning) {
        sumFaultUsed_ = true;
        s += 1;
    }
    // Each SUM covers only the bytes taken since the previous SUM or PREPARE.
    sum_ = 0;
    replies.push_back(sStatus(state_ == State::Running ? 1 : 0,
                              {uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s)}));
}

void UpgradeCommand::write(ModuleDevice& device, const std::vector<uint8_t>& d,
                           std::vector<SimPacket>& replies) {
    stats_.writes++;
    // The count is a big-endian 16-bit value and is taken only from a request of exactly 4 bytes;
    // any other length gives 0 and is refused.
    uint16_t count = d.size() == 4 ? uint16_t(d[2] << 8 | d[3]) : 0;
    stats_.writeCounts.push_back(count);
    // A refused WRITE discards the chunk, so the host must send those bytes again.
    if (state_ != State::LoaderRunning || count == 0 || count != chunk_.size()) {
        chunk_.clear();
        replies.push_back(sStatus(1));
        return;
    }
    auto& block = firmware_[blockAddress_];
    block.insert(block.end(), chunk_.begin(), chunk_.end());
    blockOffset_ += count;
    chunk_.clear();
    replies.push_back(sStatus(0));
    const UpgradeFaults& f = config_.faults;
    // drop-after wins over away-after for the count. stats_.writes also counts refused WRITEs:
    // with drop-after=3 the third WRITE of any kind is answered, and then the link drops.
    unsigned dropAfter = f.dropAfterChunks ? f.dropAfterChunks : f.awayAfterChunks;
    if (dropAfter && !dropUsed_ && stats_.writes >= dropAfter) {
        dropUsed_ = true;
        // The answer goes out, then the connection drops; a module that is
        // away also refuses new connections for a while.
        device.requestRestart(f.awayAfterChunks ? config_.restartMs : 0);
    }
}

bool UpgradeCommand::matches(const std::map<uint32_t, std::vector<uint8_t>>& want,
                             const std::map<uint32_t, std::vector<uint8_t>>& got,
                             const char* what) {
    // Every wanted block must exist at the same address with equal bytes; extra received blocks
    // are ignored.
    for (const auto& [address, bytes] : want) {
        auto it = got.find(address);
        if (it == got.end()) {
            stats_.note = std::string(what) + " block missing";
            return false;
        }
        if (it->second != bytes) {
            size_t at = 0;
            // Finds the first differing byte, or the shorter length, for the note.
            while (at < bytes.size() && at < it->second.size() && bytes[at] == it->second[at])
                at++;
            char text[128];
            snprintf(text, sizeof(text), "%s block %08X differs at byte %zu (%zu of %zu bytes)",
                     what, address, at, it->second.size(), bytes.size());
            stats_.note = text;
            return false;
        }
    }
    return true;
}

void UpgradeCommand::load(ModuleDevice& device, std::vector<SimPacket>& replies) {
    stats_.loads++;
    SimPacket p;
    p.data = {kCmdUpgrade, kLoad};
    // A LOAD outside the taking-loader phase gets no reply at all.
    if (state_ != State::TakingLoader) return; // nothing to start: no answer
    const ExpectedImage& expected = config_.expected;
    if (expected.given) {
        stats_.loaderChecked = true;
        stats_.loaderMatches = matches(expected.loader, loader_, "loader");
    }
    state_ = State::LoaderRunning;
    chunk_.clear();
    // The loader starts with no firmware blocks, so only what it receives is checked at REBOOT.
    firmware_.clear();
    replies.push_back(p);
    // A loader that restarts the module takes its link down; it comes back
    // (under the loader's own serial number, for some loaders).
    if (!config_.loaderKeepsLink && restartsItsLink(device))
        device.requestRestart(config_.restartMs);
    if (config_.faults.returnSerial) {
        // The own serial is kept so REBOOT can restore it.
        ownSerial_ = device.identity().serial;
        device.identity().serial = config_.faults.returnSerial;
    }
    if (config_.faults.neverReturn) device.goOffline();
}

void UpgradeCommand::reboot(ModuleDevice& device) {
    stats_.reboots++;
    stats_.rebootAtMs = sNowMs();
    // The counters and time are recorded even for an ignored REBOOT.
    if (state_ != State::LoaderRunning || config_.faults.ignoreReboot) return;
    state_ = State::Running;
    // The firmware answers under the module's own serial number again.
    if (ownSerial_) device.identity().serial = ownSerial_;
    ownSerial_ = 0;
    const ExpectedImage& expected = config_.expected;
    if (expected.given) {
        // The patch works on a copy, so the configured image stays generic for a later upgrade.
        auto want = expected.firmware;
        if (expected.generic())
            sPatch(want, expected.serialAddress, expected.descriptorAddress,
                   device.identity().serial);
        stats_.firmwareChecked = true;
        stats_.firmwareMatches = matches(want, firmware_, "firmware");
        // Only a whole, correct image runs; anything else leaves the old firmware.
        if (stats_.firmwareMatches && !config_.faults.startsOld) {
            device.identity().build = expected.build;
            // A version of 0 leaves the module's current version in place.
            if (expected.version) device.identity().version = expected.version;
        }
    }
    if (config_.report) {
        if (!stats_.firmwareChecked)
            fprintf(stderr, "vzsim: %08X rebooting; no expected image to check against\n",
                    device.identity().serial);
        else if (stats_.firmwareMatches)
            fprintf(stderr, "vzsim: %08X firmware image verified; now running build %u\n",
                    device.identity().serial, device.identity().build);
        else
            fprintf(stderr, "vzsim: %08X firmware image rejected (%s); old firmware stays\n",
                    device.identity().serial, stats_.note.c_str());
    }
    // REBOOT sends no reply; the host sees the link restart instead.
    if (restartsItsLink(device)) device.requestRestart(config_.restartMs);
}

std::vector<simcommon::Fault> upgradeFaultTable(UpgradeFaults& f) {
    using simcommon::CountFault;
    using simcommon::FlagFault;
    // Each entry holds a reference into f, so f must outlive the table.
    return {
        FlagFault("wrong-sum-once", "the first SUM reply of the firmware is wrong", f.wrongSumOnce),
        FlagFault("wrong-count-once", "the first DATA reply echoes a wrong byte count",
                  f.wrongCountOnce),
        FlagFault("wrong-count-always", "every DATA reply echoes a wrong byte count",
                  f.wrongCountAlways),
        FlagFault("refuse-prepare", "PREPARE is refused", f.refusePrepare),
        FlagFault("zero-chunk-size", "PREPARE announces chunks of 0 bytes", f.zeroChunkSize),
        FlagFault("never-return", "after LOAD the module goes away for good", f.neverReturn),
        FlagFault("ignore-reboot", "REBOOT is ignored: the link never drops", f.ignoreReboot),
        FlagFault("starts-old", "a good image is taken, yet the old firmware starts again",
                  f.startsOld),
        CountFault("drop-after", "N", "the link drops after N firmware chunks (once)",
                   f.dropAfterChunks),
        CountFault("away-after", "N",
                   "as drop-after, and the module refuses connections for\n"
                   "its restart time",
                   f.awayAfterChunks),
        {"return-as", "HEX", "after LOAD the loader answers under this serial number",
         [&f](const std::string& text, std::string& why) {
             // A serial of 0 would mean no return serial at all, so it is refused.
             if (parseSerial(text, &f.returnSerial) && f.returnSerial != 0) return true;
             why = "not a serial number";
             return false;
         }},
    };
}

bool parseUpgradeFault(const std::string& text, UpgradeFaults* faults) {
    // The table is built on faults, so a matching fault sets its switch there; the reason for a
    // refusal is dropped.
    std::string why;
    return simcommon::TakeFault(upgradeFaultTable(*faults), text, why);
}

std::shared_ptr<UpgradeCommand> installUpgrade(ModuleDevice& device, const UpgradeConfig& config) {
    auto handler = std::make_shared<UpgradeCommand>(config);
    device.setHandler(kCmdUpgrade, handler);
    // The feature bit is set only when both switches are on, and cleared otherwise, so the
    // device's identity never keeps a stale bit.
    if (config.ueiData && config.pooledPackets)
        device.identity().protocolFeatures |= kFeaturePooledPackets;
    else
        device.identity().protocolFeatures &= ~kFeaturePooledPackets;
    return handler;
}

} // namespace vzsim
