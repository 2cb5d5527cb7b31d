/*
 * Turns the model's primary device into a router. An I2C command handler on it reports which
 * addresses have a device behind it. Members added behind it can have their system, info and debug
 * commands answer only while the router's route-to-me value is 1. Members are ordinary devices in
 * the same model, so the session still reaches them by packet address.
 */
#include "RouterModel.h"

#include "InfoCommands.h"
#include "SystemEntity.h"

namespace vzsim {
namespace {

const uint8_t kPullup = 1;
const uint8_t kStatusError = 0x80;
const uint8_t kErrTimeout = 18; // nobody acknowledged the address
const uint8_t kErrParam = 2;
const uint8_t kRouteToMe = 20;

// A member's handler that answers only while its router routes the network's
// replies to the host (route-to-me set); otherwise the answer never leaves the
// I2C network.
class RoutedHandler : public CommandHandler {
  public:
    RoutedHandler(std::shared_ptr<CommandHandler> inner, ModuleDevice* router)
        : inner_(std::move(inner)), router_(router) {}
    void handle(ModuleDevice& device, const SimPacket& request,
                std::vector<SimPacket>& replies) override {
        // operator[] inserts 0 for a router that never set the value, so members stay silent until
        // route-to-me is set to 1.
        if (router_->values()[kRouteToMe] != 1) return;
        inner_->handle(device, request, replies);
    }
    uint8_t ueiStatus(uint8_t option, uint8_t index, uint8_t flags) const override {
        return inner_->ueiStatus(option, index, flags);
    }
    uint8_t entityCount() const override { return inner_->entityCount(); }
    void streamValues(std::vector<StreamValue>& values) const override {
        inner_->streamValues(values);
    }
    uint32_t streamReading(ModuleDevice& device, const StreamValue& value,
                           std::vector<uint8_t>* bytes) override {
        return inner_->streamReading(device, value, bytes);
    }

  private:
    std::shared_ptr<CommandHandler> inner_;
    // Points at the router device in the model's list, where it stays valid as further devices are
    // added.
    ModuleDevice* router_;
};

} // namespace

// The router sits on its own network too, so its own address answers as well:
// hosts must skip it themselves.
bool RouterI2C::listens(uint8_t address) {
    // The low bit of an I2C address selects reading, so 0x04 and 0x05 both find the device at 4.
    return model_.device(address & 0xFE) != nullptr;
}

void RouterI2C::handle(ModuleDevice&, const SimPacket& request, std::vector<SimPacket>& replies) {
    const std::vector<uint8_t>& d = request.data;
    if (d.size() < 4) return;
    SimPacket reply;
    reply.data = {d[0], d[1], d[2]};
    // A four-byte request with 1 in its third byte is answered with two zero bytes and checked no
    // further.
    if (d[2] == kPullup && d.size() == 4) {
        reply.data.push_back(0);
        reply.data.push_back(0);
        replies.push_back(reply);
        return;
    }
    if (d.size() < 5) return;
    uint8_t length = d[3];
    bool read = d[2] & 1;
    uint8_t status = 0;
    // A write must carry exactly length bytes after its fifth byte, and no transfer may exceed 23
    // bytes.
    if (d[1] != 0 || (!read && d.size() != size_t(5) + length) || length > 23)
        status = kStatusError | kErrParam;
    else if (!listens(d[2]))
        status = kStatusError | kErrTimeout;
    // Example: a read of 4 bytes at 0x05 with a device at 4 returns count 4, status 0 and four
    // zero bytes. Without a device, the status is 0x92 and the count is 0.
    uint8_t count = read && status == 0 ? length : 0;
    reply.data.push_back(count);
    reply.data.push_back(status);
    reply.data.insert(reply.data.end(), count, 0); // members read as zeros
    replies.push_back(reply);
}

void makeRouter(ModuleModel& model) {
    model.locked([&](ModuleModel& m) {
        if (ModuleDevice* router = m.primary())
            router->setHandler(kCmdI2C, std::make_shared<RouterI2C>(model));
        return 0;
    });
}

ModuleDevice& addRouterMember(ModuleModel& model, ModuleIdentity member, bool routedOnly) {
    // addDevice takes the model's mutex itself, so it is called outside locked.
    ModuleDevice* router = model.locked([](ModuleModel& m) { return m.primary(); });
    member.router = router ? router->address() : 0;
    ModuleDevice& device = model.addDevice(member);
    // Only these three commands are wrapped, and the member keeps its other handlers as they are.
    if (router && routedOnly) {
        model.locked([&](ModuleModel&) {
            device.setHandler(kCmdSystem, std::make_shared<RoutedHandler>(
                                              std::make_shared<SystemEntity>(), router));
            device.setHandler(
                kCmdInfo, std::make_shared<RoutedHandler>(std::make_shared<InfoCommand>(), router));
            device.setHandler(kCmdDebug, std::make_shared<RoutedHandler>(
                                             std::make_shared<DebugCommand>(), router));
            return 0;
        });
    }
    return device;
}

} // namespace vzsim
