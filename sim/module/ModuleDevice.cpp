/*
 * Routes each request to the handler registered for its first data byte and stamps the module's
 * address on the answers. It also gathers the streamable values from all handlers and builds the
 * UEI reply packets that handlers send. A fresh device gets handlers for six command codes, and
 * setHandler can swap or remove them later.
 */
#include "ModuleDevice.h"

#include "FactoryData.h"
#include "InfoCommands.h"
#include "StoreSlots.h"
#include "StreamEntity.h"
#include "StreamSample.h"
#include "SystemEntity.h"

namespace vzsim {

uint8_t CommandHandler::ueiStatus(uint8_t, uint8_t, uint8_t) const {
    // This is the default for handlers that implement no UEI of their own.
    return 29; // aErrInvalidOption
}

ModuleDevice::ModuleDevice(const ModuleIdentity& identity) : identity_(identity) {
    setHandler(kCmdSystem, std::make_shared<SystemEntity>());
    setHandler(kCmdInfo, std::make_shared<InfoCommand>());
    setHandler(kCmdDebug, std::make_shared<DebugCommand>());
    setHandler(kCmdSlot, std::make_shared<StoreSlots>());
    setHandler(kCmdFactory, std::make_shared<FactoryData>());
    setHandler(kCmdStream, std::make_shared<StreamEntity>());
}

void ModuleDevice::setHandler(uint8_t command, std::shared_ptr<CommandHandler> handler) {
    // A null handler unregisters the command, so its requests go unanswered.
    if (handler)
        handlers_[command] = std::move(handler);
    else
        handlers_.erase(command);
}

CommandHandler* ModuleDevice::handler(uint8_t command) const {
    auto it = handlers_.find(command);
    return it == handlers_.end() ? nullptr : it->second.get();
}

std::vector<SimPacket> ModuleDevice::handle(const SimPacket& request) {
    std::vector<SimPacket> replies;
    // The first data byte is the command code, so an empty packet cannot be routed.
    if (request.data.empty()) return replies;
    if (CommandHandler* h = handler(request.data[0])) h->handle(*this, request, replies);
    for (SimPacket& p : replies)
        p.address = identity_.address;
    return replies;
}

std::vector<StreamValue> ModuleDevice::streamValues() const {
    std::vector<StreamValue> values;
    // The map iterates by command code, which gives the fixed order the header promises.
    for (const auto& [command, h] : handlers_)
        h->streamValues(values);
    return values;
}

std::vector<StreamValue> ModuleDevice::enabledStreamValues() const {
    std::vector<StreamValue> enabled;
    if (streamKeys_.empty()) return enabled;
    for (const StreamValue& v : streamValues())
        for (uint32_t key : streamKeys_)
            if (streamKeyCovers(key, address(), v)) {
                enabled.push_back(v);
                // One covering key is enough. Stopping here keeps a value from being listed twice
                // when several keys match it.
                break;
            }
    return enabled;
}

bool ModuleDevice::takeRestart() {
    bool r = restart_;
    restart_ = false;
    return r;
}

SimPacket ueiReply(uint8_t command, uint8_t option, uint8_t index) {
    SimPacket p;
    p.data = {command, option, index};
    return p;
}

SimPacket ueiReplyByte(uint8_t command, uint8_t option, uint8_t index, uint8_t value) {
    SimPacket p = ueiReply(command, option, index);
    p.data.push_back(value);
    return p;
}

SimPacket ueiReplyInt(uint8_t command, uint8_t option, uint8_t index, uint32_t value) {
    SimPacket p = ueiReply(command, option, index);
    for (int shift = 24; shift >= 0; shift -= 8)
        p.data.push_back(uint8_t(value >> shift));
    return p;
}

SimPacket ueiError(uint8_t command, uint8_t option, uint8_t index, uint8_t code) {
    // Bit 7 of the index byte marks an error, and the low five bits keep the index.
    return ueiReplyByte(command, option, uint8_t(0x80 | (index & 0x1F)), code);
}

std::vector<SimPacket> ueiReplyBytes(uint8_t command, uint8_t option, uint8_t index,
                                     const std::vector<uint8_t>& bytes) {
    std::vector<SimPacket> packets;
    size_t offset = 0, n = 0;
    do {
        // Example: 50 bytes go out as 24, 24 and 2 bytes, with sequence bytes 0x80, 0x81 and 0x02.
        // Bit 7 means more packets follow, and the low seven bits count packets, wrapping at 128.
        // An empty string still yields one packet, with sequence 0.
        size_t chunk = bytes.size() - offset < 24 ? bytes.size() - offset : 24;
        SimPacket p = ueiReply(command, option, index);
        p.data.insert(p.data.end(), bytes.begin() + offset, bytes.begin() + offset + chunk);
        offset += chunk;
        uint8_t sequence = uint8_t(n++ & 0x7F);
        if (offset < bytes.size()) sequence |= 0x80;
        p.data.push_back(sequence);
        packets.push_back(std::move(p));
    } while (offset < bytes.size());
    return packets;
}

} // namespace vzsim
