/*
 * Serves the system entity: gets and sets of the module options listed in sOptions, plus the
 * stream values those options offer. handle checks the request's get and set bits, its index and
 * its option against the table, then hands off to get or set. sValue supplies readings from the
 * device identity, from fixed figures or from the device's values map, which byte and int sets
 * write into. A name set can arrive as several sequenced packets, so incoming_, expected_ and
 * continuing_ carry state from one packet to the next.
 */
#include "SystemEntity.h"

#include "StreamSample.h"

#include <chrono>
#include <cstdio>

namespace vzsim {
namespace {

// aErr codes the module sends back.
const uint8_t kErrSize = 14;
const uint8_t kErrMode = 7;
const uint8_t kErrInvalidEntity = 28;
const uint8_t kErrInvalidOption = 29;
const uint8_t kErrPacket = 24;

using K = SystemEntity::Kind;
// Each entry gives the option code, its kind, and whether a get and a set are allowed; handle,
// ueiStatus and streamValues all go by this table.
const SystemEntity::Option sOptions[] = {
    {1, K::Byte, true, false},  // module address
    {2, K::Byte, true, true},   // router address
    {3, K::Byte, true, true},   // heartbeat interval
    {4, K::Byte, true, true},   // LED
    {6, K::Byte, true, true},   // boot slot
    {7, K::Int, true, false},   // firmware version
    {8, K::Byte, true, false},  // model
    {9, K::Int, true, false},   // serial number
    {10, K::Call, false, true}, // save
    {11, K::Call, false, true}, // reset
    {12, K::Int, true, false},  // input voltage
    {13, K::Byte, true, false}, // hardware offset
    {14, K::Byte, true, false}, // base address
    {15, K::Byte, true, true},  // software offset
    {16, K::Byte, true, false}, // router address setting
    {20, K::Byte, false, true}, // route to me
    {21, K::Int, true, false},  // input current
    {22, K::Int, true, false},  // uptime
    {23, K::Int, true, false},  // maximum temperature
    {27, K::Int, true, false},  // temperature
    {28, K::Int, true, false},  // minimum temperature
    {32, K::Bytes, true, true}, // name
    {38, K::Byte, true, true},  // link interface
    {39, K::Int, true, false},  // chip identifier word, by subindex
    {40, K::Int, true, false},  // hardware version
    {41, K::Int, true, false},  // errors
    {43, K::Int, true, false},  // build
    {45, K::Int, true, false},  // protocol features
};

const uint8_t kChipId = 39; // int by subindex
const uint8_t kChipIdWords = 4;

// Taken once when static data is initialised, so uptime counts from then rather than from the
// module's creation.
const auto sStart = std::chrono::steady_clock::now();

uint32_t sValue(ModuleDevice& device, uint8_t code, uint8_t subindex) {
    const ModuleIdentity& id = device.identity();
    switch (code) {
    case 1:
        return id.address;
    case 2:
        return device.routerAddress();
    case 7:
        return id.version;
    case 8:
        return id.model;
    case 9:
        return id.serial;
    // Input voltage and the three temperatures are fixed figures.
    case 12:
        return 5000;
    case 14:
        return id.address;
    case 16:
        return device.routerAddress();
    case 22:
        return (uint32_t)std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::steady_clock::now() - sStart)
            .count();
    case 23:
        return 41000;
    case 27:
        return 30000;
    case 28:
        return 18000;
    case 39:
        // The chip identifier has four words; any higher subindex reads 0.
        return subindex < 4 ? id.chipId[subindex] : 0;
    case 40:
        return id.hardwareVersion;
    case 43:
        return id.build;
    case 45:
        return id.protocolFeatures;
    default: {
        // Options with no case here, such as the heartbeat interval or the LED, read what set
        // stored in values(), or 0 if nothing was stored.
        auto it = device.values().find(code);
        return it == device.values().end() ? 0 : it->second;
    }
    }
}

} // namespace

const SystemEntity::Option* SystemEntity::find(uint8_t code) {
    // A linear search of sOptions; codes missing from the table, such as 5, give null.
    for (const Option& o : sOptions)
        if (o.code == code) return &o;
    return nullptr;
}

uint8_t SystemEntity::ueiStatus(uint8_t option, uint8_t index, uint8_t flags) const {
    if (index != 0) return kErrInvalidEntity;
    const Option* o = find(option);
    if (!o) return kErrInvalidOption;
    // Flag 0x40 asks for a get and 0x80 for a set, and each is refused when the table does not
    // allow it.
    if ((flags & 0x40) && !o->get) return kErrMode;
    if ((flags & 0x80) && !o->set) return kErrMode;
    return 0;
}

void SystemEntity::streamValues(std::vector<StreamValue>& values) const {
    for (const Option& o : sOptions) {
        // Only gettable options stream, so the call options and route-to-me add nothing.
        if (!o.get) continue;
        StreamValue v;
        v.command = kCmdSystem;
        v.option = o.code;
        // The chip identifier adds four values, subindex 0 to 3, each as a subindexed int.
        if (o.code == kChipId) {
            v.kind = kStreamSubInt;
            for (v.subindex = 0; v.subindex < kChipIdWords; v.subindex++)
                values.push_back(v);
            continue;
        }
        v.kind = o.kind == Kind::Byte  ? kStreamByte
                 : o.kind == Kind::Int ? kStreamInt
                                       : kStreamBytes;
        values.push_back(v);
    }
}

uint32_t SystemEntity::streamReading(ModuleDevice& device, const StreamValue& value,
                                     std::vector<uint8_t>* bytes) {
    // The name is the only byte-string option, so its bytes are returned and the reading is 0.
    if (value.kind == kStreamBytes) {
        const std::string& name = device.identity().name;
        bytes->assign(name.begin(), name.end());
        return 0;
    }
    uint32_t reading = sValue(device, value.option, value.subindex);
    // Byte options are cut to their low byte, as get does.
    return value.kind == kStreamByte ? reading & 0xFF : reading;
}

void SystemEntity::handle(ModuleDevice& device, const SimPacket& request,
                          std::vector<SimPacket>& replies) {
    const std::vector<uint8_t>& d = request.data;
    if (d.size() < 3) return; // too short to say what it wants: no answer
    uint8_t code = d[1] & 0x3F;
    bool isGet = d[1] & 0x40, isSet = d[1] & 0x80;
    uint8_t index = d[2] & 0x1F;
    // Replies to a get carry the bare option code, to a set option | 0xC0.
    uint8_t replyOption = isSet ? uint8_t(code | 0xC0) : code;
    // With neither bit or both bits set, the request is answered as an invalid option.
    if (isGet == isSet) {
        replies.push_back(ueiError(d[0], replyOption, index, kErrInvalidOption));
        return;
    }
    if (index != 0) {
        replies.push_back(ueiError(d[0], replyOption, index, kErrInvalidEntity));
        return;
    }
    const Option* o = find(code);
    if (!o) {
        replies.push_back(ueiError(d[0], replyOption, index, kErrInvalidOption));
        return;
    }
    if ((isGet && !o->get) || (isSet && !o->set)) {
        replies.push_back(ueiError(d[0], replyOption, index, kErrMode));
        return;
    }
    if (isGet)
        get(device, *o, request, replies);
    else
        set(device, *o, request, replies);
}

void SystemEntity::get(ModuleDevice& device, const Option& option, const SimPacket& request,
                       std::vector<SimPacket>& replies) {
    const std::vector<uint8_t>& d = request.data;
    // Only int options use the subindex, read from byte 3 when present and 0 otherwise.
    uint8_t subindex = d.size() >= 4 ? d[3] : 0;
    switch (option.kind) {
    case Kind::Byte:
        replies.push_back(
            ueiReplyByte(d[0], option.code, 0, uint8_t(sValue(device, option.code, 0))));
        break;
    case Kind::Int:
        replies.push_back(ueiReplyInt(d[0], option.code, 0, sValue(device, option.code, subindex)));
        break;
    case Kind::Bytes: {
        const std::string& name = device.identity().name;
        std::vector<uint8_t> bytes(name.begin(), name.end());
        for (SimPacket& p : ueiReplyBytes(d[0], option.code, 0, bytes))
            replies.push_back(p);
        break;
    }
    // Call options are never gettable, so handle never gets here with one.
    case Kind::Call:
        break;
    }
}

void SystemEntity::set(ModuleDevice& device, const Option& option, const SimPacket& request,
                       std::vector<SimPacket>& replies) {
    const std::vector<uint8_t>& d = request.data;
    uint8_t ack = uint8_t(option.code | 0xC0);
    switch (option.kind) {
    case Kind::Call:
        // Calls take no payload, so the request must be exactly 3 bytes. Only reset (11) acts;
        // save is acknowledged with no effect.
        if (d.size() != 3) break;
        if (option.code == 11) device.requestRestart();
        replies.push_back(ueiReply(d[0], ack, 0));
        return;
    case Kind::Byte:
        if (d.size() != 4) break;
        // The router address changes the identity itself; other byte options go into values() for
        // sValue to read back.
        if (option.code == 2)
            device.identity().router = d[3];
        else
            device.values()[option.code] = d[3];
        replies.push_back(ueiReply(d[0], ack, 0));
        return;
    case Kind::Int:
        // Four bytes, high byte first: 00 00 13 88 stores 5000.
        if (d.size() != 7) break;
        device.values()[option.code] =
            uint32_t(d[3]) << 24 | uint32_t(d[4]) << 16 | uint32_t(d[5]) << 8 | d[6];
        replies.push_back(ueiReply(d[0], ack, 0));
        return;
    case Kind::Bytes: {
        if (d.size() < 4) break;
        uint8_t sequence = d.back();
        // A 0 starts a string, unless it is the one due after 127 in a
        // string still coming (sequence numbers wrap).
        if ((sequence & 0x7F) == 0 && !(continuing_ && expected_ == 0)) {
            incoming_.clear();
            expected_ = 0;
        }
        // Any other gap, repeat or missing start clears the state and refuses with the packet
        // error, so the sender must begin again at 0.
        if ((sequence & 0x7F) != expected_) {
            fprintf(stderr,
                    "vzsim: %08X byte string for option %u: packet %u came where %u was due\n",
                    device.identity().serial, option.code, sequence & 0x7F, expected_);
            incoming_.clear();
            expected_ = 0;
            continuing_ = false;
            replies.push_back(ueiError(d[0], ack, 0, kErrPacket));
            return;
        }
        // The data sits between byte 3 and the trailing sequence byte, so a 4-byte packet adds
        // nothing.
        incoming_.insert(incoming_.end(), d.begin() + 3, d.end() - 1);
        expected_ = uint8_t((expected_ + 1) & 0x7F);
        continuing_ = (sequence & 0x80) != 0;
        // Packets before the last get no reply: 0x80, 0x81, 0x02 build one name, and only the
        // third is acknowledged.
        if (continuing_) return; // more to come
        device.identity().name.assign(incoming_.begin(), incoming_.end());
        incoming_.clear();
        expected_ = 0;
        replies.push_back(ueiReply(d[0], ack, 0));
        return;
    }
    }
    // A set of any kind with the wrong length ends here with the size error.
    replies.push_back(ueiError(d[0], ack, 0, kErrSize));
}

} // namespace vzsim
