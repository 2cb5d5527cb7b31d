// One simulated module: its identity, its system entity values and the
// handlers that answer its commands. Handlers are looked up by command code, so
// further entities (an upgrade state machine, an I2C bus behind a router) are
// added with setHandler without touching the link side.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "SimPacket.h"

namespace vzsim {

struct ModuleIdentity {
    uint32_t serial = 0x40F5849A;
    uint8_t model = 0x13;
    uint8_t address = 2;           // even, non-zero
    uint8_t router = 0;            // router address; 0 = the module's own address
    uint32_t version = 0x2F010200; // packed 8/8/8 form, 1.2.0
    uint32_t build = 1000;
    uint32_t hardwareVersion = 1;
    uint32_t protocolFeatures = 0;
    uint32_t chipId[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    std::string name = "Simulated module";
};

class ModuleDevice;

// One value a module can stream: an option of one entity, with a subindex for
// the subindex kinds. Kinds: 1 byte, 2 short, 3 int, 4 byte string, 5-7 byte,
// short and int with subindex.
struct StreamValue {
    uint8_t command = 0;
    uint8_t option = 0;
    uint8_t index = 0;
    uint8_t kind = 0;
    uint8_t subindex = 0;
};

class CommandHandler {
  public:
    virtual ~CommandHandler() = default;
    // A request addressed to the device whose command this handler serves.
    // Appends the answers (address filled in by the device).
    virtual void handle(ModuleDevice& device, const SimPacket& request,
                        std::vector<SimPacket>& replies) = 0;
    // cmdINFO capability status of one UEI of this handler's class: 0 when
    // implemented with that access, else an error code.
    virtual uint8_t ueiStatus(uint8_t option, uint8_t index, uint8_t flags) const;
    // Number of entities of this handler's class.
    virtual uint8_t entityCount() const { return 1; }
    // The values of this handler's entities that can be streamed.
    virtual void streamValues(std::vector<StreamValue>&) const {}
    // A streamed value's present reading: a scalar, or the bytes of a byte string.
    virtual uint32_t streamReading(ModuleDevice&, const StreamValue&, std::vector<uint8_t>*) {
        return 0;
    }
};

class ModuleDevice {
  public:
    explicit ModuleDevice(const ModuleIdentity& identity);

    const ModuleIdentity& identity() const { return identity_; }
    ModuleIdentity& identity() { return identity_; }
    uint8_t address() const { return identity_.address; }
    uint8_t routerAddress() const {
        return identity_.router ? identity_.router : identity_.address;
    }

    void setHandler(uint8_t command, std::shared_ptr<CommandHandler> handler);
    CommandHandler* handler(uint8_t command) const;

    // Answers one request; packets for commands nobody serves get no answer.
    std::vector<SimPacket> handle(const SimPacket& request);

    // Set by handlers when the module is about to restart (system reset, and
    // later the upgrade's reboot): the link drops after the answers went out.
    bool takeRestart();
    void requestRestart() { requestRestart(0); }
    // A restart during which the module is away for awayMs (a TCP module stops
    // listening meanwhile).
    void requestRestart(unsigned awayMs) {
        restart_ = true;
        awayMs_ = awayMs;
        restarts_++;
        streamKeys_.clear(); // a restarted module streams nothing
    }
    // Restarts asked for so far (resets, loader starts, reboots).
    unsigned restarts() const { return restarts_; }
    unsigned restartAwayMs() const { return awayMs_; }
    // The module went away for good: it answers nothing and, on USB, does not
    // come back after its next restart.
    void goOffline() { offline_ = true; }
    bool offline() const { return offline_; }

    // Live values of the system entity that are not part of the identity.
    std::map<uint8_t, uint32_t>& values() { return values_; }

    // Streams the host enabled: (module, command, option, index) keys, most
    // significant byte first, 0xFF in a byte for any.
    std::set<uint32_t>& streamKeys() { return streamKeys_; }
    // Every value the device can stream, and those an enabled key covers, in
    // a fixed order.
    std::vector<StreamValue> streamValues() const;
    std::vector<StreamValue> enabledStreamValues() const;

  private:
    ModuleIdentity identity_;
    std::map<uint8_t, std::shared_ptr<CommandHandler>> handlers_;
    std::map<uint8_t, uint32_t> values_;
    std::set<uint32_t> streamKeys_;
    bool restart_ = false;
    bool offline_ = false;
    unsigned awayMs_ = 0;
    unsigned restarts_ = 0;
};

// UEI reply builders (values most significant byte first).
SimPacket ueiReply(uint8_t command, uint8_t option, uint8_t index);
SimPacket ueiReplyByte(uint8_t command, uint8_t option, uint8_t index, uint8_t value);
SimPacket ueiReplyInt(uint8_t command, uint8_t option, uint8_t index, uint32_t value);
SimPacket ueiError(uint8_t command, uint8_t option, uint8_t index, uint8_t code);
// A byte string as sequenced packets of up to 24 bytes.
std::vector<SimPacket> ueiReplyBytes(uint8_t command, uint8_t option, uint8_t index,
                                     const std::vector<uint8_t>& bytes);

} // namespace vzsim
