// A link server on the simulated module behind an emulated USB device
// (umockdev), with helpers for its clients' requests.
#pragma once

#include <arpa/inet.h>

#include <cstring>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>
#include <umockdev.h>

#include "ModuleModel.h"
#include "ProcessThreads.h"
#include "SimLinkHelpers.h"
#include "SystemEntity.h"
#include "UsbFrontEnd.h"
#include "aLink.h"
#include "aServer.h"
#include "aStream_USBDevice.h"

extern int gNamespace;

namespace serverlink {

const uint32_t kSerial = 0x40F5849A;
const uint8_t kModule = 2;

inline aErr sPut(uint32_t id, uint8_t address, const std::vector<uint8_t>& data) {
    aPacket* packet = aPacket_CreateWithData(address, (uint8_t)data.size(), data.data());
    aErr result = aLink_PutPacket(id, packet);
    aPacket_Destroy(&packet);
    return result;
}

// A UEI get of a system option, sent without waiting.
inline aErr sAskSystem(uint32_t id, uint8_t option) {
    return sPut(id, kModule, {cmdSYSTEM, (uint8_t)(aUEI_GET | option), aUEI_REQUEST});
}

// The next packet the client receives, whatever it is; null after timeoutMs.
inline std::vector<uint8_t> sNextPacket(uint32_t id, unsigned long timeoutMs) {
    aPacket* packet = aLink_AwaitPacket(id, timeoutMs);
    if (!packet) return {};
    std::vector<uint8_t> wire = {packet->address, packet->dataSize};
    wire.insert(wire.end(), packet->data, packet->data + packet->dataSize);
    aPacket_Destroy(&packet);
    return wire;
}

// Records, in order, every system-entity request the module handles.
class RecordingSystem : public vzsim::CommandHandler {
  public:
    void handle(vzsim::ModuleDevice& device, const vzsim::SimPacket& request,
                std::vector<vzsim::SimPacket>& replies) override {
        seen.push_back(request.data);
        inner.handle(device, request, replies);
    }
    uint8_t ueiStatus(uint8_t option, uint8_t index, uint8_t flags) const override {
        return inner.ueiStatus(option, index, flags);
    }
    void streamValues(std::vector<vzsim::StreamValue>& values) const override {
        inner.streamValues(values);
    }
    uint32_t streamReading(vzsim::ModuleDevice& device, const vzsim::StreamValue& value,
                           std::vector<uint8_t>* bytes) override {
        return inner.streamReading(device, value, bytes);
    }
    vzsim::SystemEntity inner;
    std::vector<std::vector<uint8_t>> seen; // under the model's lock
};

class ServerLink : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, gNamespace) << "no network namespace of our own";
        testbed = umockdev_testbed_new();
        if (!umockdev_in_mock_environment()) GTEST_FAIL() << "umockdev preload not active";
        vzsim::ModuleIdentity identity;
        identity.serial = kSerial;
        identity.address = kModule;
        model = std::make_unique<vzsim::ModuleModel>(identity);
        recorder = std::make_shared<RecordingSystem>();
        model->locked([&](vzsim::ModuleModel& m) {
            m.primary()->setHandler(cmdSYSTEM, recorder);
            return 0;
        });
        device = std::make_unique<vzsim::UsbFrontEnd>(testbed, *model);
        std::string error;
        ASSERT_TRUE(device->plug(&error)) << error;
    }
    void TearDown() override {
        for (uint32_t& client : clients)
            if (client) aLink_Destroy(&client);
        if (id) aLink_Destroy(&id);
        if (server) aServer_Destroy(&server);
        if (usbLink) aLink_Destroy(&usbLink);
        Vuviridor_libusb_exit(); // the next test's testbed needs a fresh context
        device.reset();
        model.reset();
        if (testbed) g_object_unref(testbed);
    }

    // The server and the client link that comes with it.
    void open() {
        interface = 0;
        id = aLink_CreateServer(kSerial, &port, &interface, true);
        ASSERT_NE(0u, id);
        ASSERT_NE(0, port);
        EXPECT_EQ(htonl(INADDR_LOOPBACK), interface);
    }
    // A server on a USB link of its own, started, and the port it serves;
    // TearDown ends both.
    void startServer() {
        usbLink = aLink_CreateUSB(kSerial);
        ASSERT_NE(0u, usbLink);
        server = aServer_Create(usbLink, 0, true);
        ASSERT_NE(nullptr, server);
        ASSERT_EQ(aErrNone, aServer_Start(server));
        ASSERT_EQ(aErrNone, aServer_GetPort(server, &served));
    }
    size_t subscribers() {
        size_t count = 0;
        EXPECT_EQ(aErrNone, aServer_GetSubscriberCount(server, &count));
        return count;
    }
    uint32_t addClient() {
        uint32_t client = aLink_CreateClient(interface, port, 0);
        EXPECT_NE(0u, client);
        clients.push_back(client);
        return client;
    }
    std::vector<std::vector<uint8_t>> seen() {
        return model->locked([&](vzsim::ModuleModel&) { return recorder->seen; });
    }
    // Waits until the module has handled this many system requests in all.
    bool awaitSeen(size_t count) {
        return sEventually([&] { return seen().size() >= count; }, 10000);
    }

    UMockdevTestbed* testbed = nullptr;
    std::unique_ptr<vzsim::ModuleModel> model;
    std::shared_ptr<RecordingSystem> recorder;
    std::unique_ptr<vzsim::UsbFrontEnd> device;
    uint32_t id = 0;
    uint16_t port = 0;
    uint32_t usbLink = 0;
    aServer* server = nullptr;
    uint16_t served = 0;
    uint32_t interface = 0;
    std::vector<uint32_t> clients;
};

} // namespace serverlink
