// The link server end to end: the module is the simulator on an emulated USB
// device, clients are AETHER links in this process and in a process of their
// own, all over real sockets on the loopback of a network namespace the test
// makes.
#include <czmq.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "NetNamespace.h"
#include "RunTool.h"
#include "ServerLinkFixture.h"
#include "aDiscovery.h"
#include "aLinkReconnect.h"
#include "aServer.h"

int gNamespace = -1;

namespace serverlink {
namespace {

const uint8_t kSerialOption = 9;
const uint8_t kBuildOption = 43;
const uint8_t kNameOption = 32;

// The option code a UEI reply carries, -1 for anything else.
int sReplyOption(const std::vector<uint8_t>& wire) {
    return wire.size() >= 5 && wire[0] == kModule && wire[2] == cmdSYSTEM ? wire[3] : -1;
}

TEST_F(ServerLink, ClientsGetTheirOwnRepliesInRequestOrder) {
    open();
    uint32_t a = addClient(), b = addClient();
    std::atomic<int> wrong{0};
    // Each client asks two questions at once, many times over, while the
    // other does the same: every reply reaches the client that asked, in
    // the order it asked.
    auto run = [&](uint32_t client, uint8_t first, uint8_t second) {
        for (int i = 0; i < 15; i++) {
            if (sAskSystem(client, first) != aErrNone || sAskSystem(client, second) != aErrNone)
                wrong++;
            if (sReplyOption(sNextPacket(client, 3000)) != first) wrong++;
            if (sReplyOption(sNextPacket(client, 3000)) != second) wrong++;
        }
    };
    std::thread ta(run, a, kSerialOption, kBuildOption);
    std::thread tb(run, b, kBuildOption, kSerialOption);
    ta.join();
    tb.join();
    EXPECT_EQ(0, wrong.load());
    uint32_t serial = 0;
    EXPECT_EQ(aErrNone, sGetSystemInt(id, kModule, kSerialOption, &serial));
    EXPECT_EQ(kSerial, serial);
}

TEST_F(ServerLink, ClientLinkResetsAndSharesByUse) {
    open();
    // A reset makes the client stream anew.
    EXPECT_EQ(aErrNone, aLink_Reset(id));
    EXPECT_EQ(aErrNone, aLink_AwaitRunning(id, 3000));
    uint32_t serial = 0;
    EXPECT_EQ(aErrNone, sGetSystemInt(id, kModule, kSerialOption, &serial));
    // An existing identifier is shared; an unknown one is refused.
    uint32_t shared = aLink_CreateClient(0, 0, id);
    EXPECT_EQ(id, shared);
    EXPECT_EQ(aErrNone, aLink_Destroy(&shared));
    EXPECT_EQ(aErrNone, sGetSystemInt(id, kModule, kSerialOption, &serial));
    EXPECT_EQ(0u, aLink_CreateClient(0, 0, 0x7FFFFFFF));
    // The module is shared: it is not opened again by USB.
    EXPECT_EQ(0u, aLink_CreateUSB(kSerial));
}

TEST_F(ServerLink, ClientInAnotherProcess) {
    open();
    ToolResult result = RunTool({CLIENT_PATH, std::to_string(port), std::to_string(kModule)});
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ("40F5849A\n", result.out);
    // The server goes on serving after that client went.
    uint32_t serial = 0;
    EXPECT_EQ(aErrNone, sGetSystemInt(id, kModule, kSerialOption, &serial));
}

TEST_F(ServerLink, OneDataByteReplyIsAReply) {
    open();
    uint32_t other = addClient();
    // The module echoes a debug packet: one data byte there and back.
    ASSERT_EQ(aErrNone, sPut(id, kModule, {cmdDEBUG}));
    EXPECT_EQ((std::vector<uint8_t>{kModule, 1, cmdDEBUG}), sNextPacket(id, 3000));
    // Routing goes on in step: the next request of another client is its own.
    ASSERT_EQ(aErrNone, sAskSystem(other, kBuildOption));
    EXPECT_EQ(kBuildOption, sReplyOption(sNextPacket(other, 3000)));
    EXPECT_TRUE(sNextPacket(id, 200).empty());
}

TEST_F(ServerLink, ForceRouteFromClientsNeverReachesTheModule) {
    open();
    unsigned before = model->stats().forceRoutes;
    int lastBefore = model->stats().lastForceRoute;
    ASSERT_EQ(aErrNone, sPut(id, aPACKET_FORCEROUTE_ADDRESS, {0}));
    uint32_t other = addClient(); // its start sends a force-route too
    uint32_t serial = 0;
    // Requests pass the server strictly in order: once this is answered the
    // force-routes have been dealt with.
    EXPECT_EQ(aErrNone, sGetSystemInt(other, kModule, kSerialOption, &serial));
    EXPECT_EQ(aErrNone, sGetSystemInt(id, kModule, kSerialOption, &serial));
    EXPECT_EQ(before, model->stats().forceRoutes);
    EXPECT_EQ(lastBefore, model->stats().lastForceRoute);
}

// The packets of a UEI byte write of the module's name, n from 0.
std::vector<std::vector<uint8_t>> sNameWrite(const std::string& name) {
    uei request{};
    request.module = kModule;
    request.command = cmdSYSTEM;
    request.option = aUEI_SET | kNameOption;
    request.type = ueiBytes;
    request.value.bytes.data = (const uint8_t*)name.data();
    request.value.bytes.length = name.size();
    std::vector<std::vector<uint8_t>> packets;
    for (size_t n = 0; n < aUEI_BytesPacketCount(name.size()); n++) {
        aPacket* packet = aUEI_CreateBytesPacket(&request, n);
        packets.emplace_back(packet->data, packet->data + packet->dataSize);
        aPacket_Destroy(&packet);
    }
    return packets;
}

TEST_F(ServerLink, ByteWriteReachesTheModuleInOnePieceWhileOthersAsk) {
    open();
    uint32_t other = addClient();
    std::string name(24 * 3 + 8, 'n');
    for (size_t i = 0; i < name.size(); i++)
        name[i] = (char)('a' + i % 26);
    std::vector<std::vector<uint8_t>> write = sNameWrite(name);
    ASSERT_EQ(4u, write.size());
    for (size_t n = 0; n < 3; n++) {
        EXPECT_EQ(28u, write[n].size());
        EXPECT_EQ(0x80 | n, write[n].back());
    }
    std::atomic<bool> writing{true};
    std::atomic<int> answered{0};
    std::thread asker([&] {
        while (writing) {
            uint32_t serial = 0;
            if (sGetSystemInt(other, kModule, kSerialOption, &serial) == aErrNone) answered++;
        }
    });
    for (const std::vector<uint8_t>& packet : write) {
        // Room between the packets for the other client's requests.
        sEventually([&] { return false; }, 30);
        ASSERT_EQ(aErrNone, sPut(id, kModule, packet));
    }
    std::vector<uint8_t> reply = sNextPacket(id, 3000);
    writing = false;
    asker.join();
    EXPECT_EQ((std::vector<uint8_t>{kModule, 3, cmdSYSTEM, aUEI_SET_REPLY | kNameOption, 0}),
              reply);
    EXPECT_TRUE(sNextPacket(id, 200).empty()) << "one reply for the whole write";
    EXPECT_GT(answered.load(), 0);

    std::vector<std::vector<uint8_t>> got = seen();
    auto first = std::find(got.begin(), got.end(), write[0]);
    ASSERT_NE(got.end(), first);
    ASSERT_GE(got.end() - first, 4);
    for (size_t n = 0; n < 4; n++)
        EXPECT_EQ(write[n], first[n]) << "packet " << n << " of the write";
    model->locked([&](vzsim::ModuleModel& m) {
        EXPECT_EQ(name, m.primary()->identity().name);
        return 0;
    });
}

// Packets that are not answered leave nobody waiting for a reply: a client's
// abandoned byte write and one packet of a transfer that more would follow.
TEST_F(ServerLink, UnansweredPacketsLeaveTheRoutingInStep) {
    open();
    uint32_t other = addClient();
    std::vector<std::vector<uint8_t>> write = sNameWrite(std::string(80, 'x'));
    std::vector<uint8_t> shortContinuing = write[0];
    shortContinuing.erase(shortContinuing.begin() + 3); // 27 data bytes, continue set
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> packets;
    } cases[] = {
        {"a byte write that breaks off after its first packet", {write[0], write[2]}},
        {"a 27-byte packet that more would follow", {shortContinuing}},
    };
    for (const Case& c : cases) {
        for (const std::vector<uint8_t>& packet : c.packets)
            ASSERT_EQ(aErrNone, sPut(id, kModule, packet));
        // The other client's reply is its own, and the writer is served too.
        ASSERT_EQ(aErrNone, sAskSystem(other, kBuildOption));
        EXPECT_EQ(kBuildOption, sReplyOption(sNextPacket(other, 3000))) << c.what;
        uint32_t serial = 0;
        EXPECT_EQ(aErrNone, sGetSystemInt(id, kModule, kSerialOption, &serial)) << c.what;
        aLink_DrainPackets(id, drainAll, nullptr);
    }
}

TEST_F(ServerLink, UnansweredRequestGetsNoReplyAndTheNextIsServed) {
    open();
    uint32_t other = addClient();
    vzsim::Faults faults;
    faults.dropReplies = {1};
    model->setFaults(faults);
    size_t before = seen().size();
    ASSERT_EQ(aErrNone, sAskSystem(id, kSerialOption));
    ASSERT_TRUE(awaitSeen(before + 1)); // the first to arrive is the one unanswered
    ASSERT_EQ(aErrNone, sAskSystem(other, kBuildOption));
    // The server gives up on the first after 2000 ms, then serves the next.
    EXPECT_EQ(kBuildOption, sReplyOption(sNextPacket(other, 5000)));
    EXPECT_TRUE(sNextPacket(id, 500).empty());

    // A reply that comes after its time-out reaches nobody, or at worst the
    // next request; the one after that is in step again.
    faults = {};
    faults.delayMs = 2600;
    model->setFaults(faults);
    before = seen().size();
    ASSERT_EQ(aErrNone, sAskSystem(id, kSerialOption));
    ASSERT_TRUE(awaitSeen(before + 1));
    model->setFaults(vzsim::Faults{});
    ASSERT_EQ(aErrNone, sAskSystem(other, kBuildOption));
    sNextPacket(other, 5000);
    sEventually([&] { return false; }, 1000);
    aLink_DrainPackets(other, drainAll, nullptr);
    aLink_DrainPackets(id, drainAll, nullptr);
    for (uint8_t option : {kSerialOption, kBuildOption, kSerialOption}) {
        ASSERT_EQ(aErrNone, sAskSystem(other, option));
        EXPECT_EQ(option, sReplyOption(sNextPacket(other, 3000)));
    }
}

// Pooled writes of a client link join packets into one frame: the server
// takes each packet of it as a request of its own.
TEST_F(ServerLink, PooledClientLinkIsServedPacketByPacket) {
    open();
    ASSERT_EQ(aErrNone, aLink_EnablePooledPackets(id, true));
    for (int round = 0; round < 5; round++) {
        for (int i = 0; i < 6; i++)
            ASSERT_EQ(aErrNone, sAskSystem(id, i % 2 ? kBuildOption : kSerialOption));
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(i % 2 ? kBuildOption : kSerialOption, sReplyOption(sNextPacket(id, 3000)))
                << round << " " << i;
    }
    // Three packets in one frame, for certain.
    zsock_t* raw = zsock_new(ZMQ_DEALER);
    ASSERT_EQ(0, zsock_connect(raw, "tcp://127.0.0.1:%u", port));
    zsock_set_rcvtimeo(raw, 3000);
    const uint8_t three[15] = {kModule, 3, cmdSYSTEM, aUEI_GET | kSerialOption, aUEI_REQUEST,
                               kModule, 3, cmdSYSTEM, aUEI_GET | kBuildOption,  aUEI_REQUEST,
                               kModule, 3, cmdSYSTEM, aUEI_GET | kSerialOption, aUEI_REQUEST};
    zframe_t* frame = zframe_new(three, sizeof three);
    zframe_send(&frame, raw, 0);
    for (uint8_t option : {kSerialOption, kBuildOption, kSerialOption}) {
        zframe_t* reply = zframe_recv(raw);
        ASSERT_NE(nullptr, reply);
        std::vector<uint8_t> wire(zframe_data(reply), zframe_data(reply) + zframe_size(reply));
        EXPECT_EQ(option, sReplyOption(wire));
        zframe_destroy(&reply);
    }
    zsock_destroy(&raw);
}

TEST_F(ServerLink, ModelZeroServesButIsNotFound) {
    struct Found {
        std::vector<linkSpec> specs;
    };
    auto collect = [](const linkSpec* lspec, bool* success, void* ref) -> uint8_t {
        static_cast<Found*>(ref)->specs.push_back(*lspec);
        *success = true;
        return 1;
    };
    for (uint8_t modelCode : {0, 0x13}) {
        model->locked([&](vzsim::ModuleModel& m) {
            m.primary()->identity().model = modelCode;
            return 0;
        });
        open();
        uint32_t serial = 0;
        EXPECT_EQ(aErrNone, sGetSystemInt(id, kModule, kSerialOption, &serial));
        Found found;
        aDiscovery_EnumerateModules(AETHER, collect, &found, 0);
        if (modelCode == 0) {
            EXPECT_TRUE(found.specs.empty());
        } else {
            ASSERT_EQ(1u, found.specs.size());
            EXPECT_EQ(kSerial, found.specs[0].serialNumber);
            EXPECT_EQ(modelCode, found.specs[0].model);
            EXPECT_EQ(port, found.specs[0].ipPort);
            EXPECT_EQ(htonl(INADDR_LOOPBACK), found.specs[0].ipAddress);
        }
        aLink_Destroy(&id);
    }
}

TEST_F(ServerLink, DestroyedWhileClientsWait) {
    // Once round, so that threads GLib and the simulator start when first
    // needed, and keep, count as there before.
    open();
    aLink_Destroy(&id);
    Vuviridor_libusb_exit();
    // Threads of that round still ending are not counted.
    size_t before = sThreadCount();
    for (int i = 0; i < 20; i++) {
        sEventually([&] { return false; }, 200);
        if (sThreadCount() == before) break;
        before = sThreadCount();
    }
    open();
    uint32_t a = addClient(), b = addClient();
    vzsim::Faults slow;
    slow.delayMs = 1500;
    model->setFaults(slow);
    std::atomic<int> timeouts{0};
    auto ask = [&](uint32_t client) {
        uint32_t serial = 0;
        if (sGetSystemInt(client, kModule, kSerialOption, &serial) == aErrTimeout) timeouts++;
    };
    std::thread ta(ask, a), tb(ask, b);
    sEventually([&] { return false; }, 300);
    EXPECT_EQ(aErrNone, aLink_Destroy(&id)); // the USB link and its server go with it
    ta.join();
    tb.join();
    EXPECT_EQ(2, timeouts.load());
    for (uint32_t& client : clients)
        aLink_Destroy(&client);
    Vuviridor_libusb_exit();
    EXPECT_TRUE(sEventually([&] { return sThreadCount() <= before; }, 5000))
        << sThreadCount() << " threads, " << before << " before:" << sThreadNames();
}

TEST_F(ServerLink, StartFailsWithResourceAndLeavesNothing) {
    uint32_t usb = aLink_CreateUSB(kSerial);
    ASSERT_NE(0u, usb);
    size_t withLink = sThreadCount();
    // An address this host does not have: the client socket cannot bind.
    aServer* server = aServer_Create(usb, inet_addr("192.0.2.1"), false);
    ASSERT_NE(nullptr, server);
    EXPECT_EQ(aErrResource, aServer_Start(server));
    EXPECT_TRUE(sEventually([&] { return sThreadCount() == withLink; }))
        << sThreadCount() << " threads, " << withLink << " before";
    EXPECT_EQ(aErrNone, aServer_Destroy(&server));
    EXPECT_EQ(nullptr, server);
    // The link works as before, its packets are not taken by a filter.
    uint32_t serial = 0;
    EXPECT_EQ(aErrNone, sGetSystemInt(usb, kModule, kSerialOption, &serial));
    EXPECT_EQ(nullptr, aServer_Create(0x7FFFFFFF, 0, true));
    EXPECT_EQ(aErrParam, aServer_Start(nullptr));
    uint16_t port16 = 0;
    EXPECT_EQ(aErrParam, aServer_GetPort(nullptr, &port16));
    aLink_Destroy(&usb);
}

std::vector<uint8_t> sFrameBytes(zframe_t* frame) {
    return std::vector<uint8_t>(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
}

// The module streams its serial number: samples reach the client that
// enabled streaming in batches, one per heartbeat, or sooner when a batch is
// nearly full, and soon also from a module that sends no heartbeats; other
// clients get none, and replies stay replies.
TEST_F(ServerLink, StreamSamplesReachSubscribersInBatches) {
    // Enable the stream of module 2, command 3, option 9, index 0.
    const std::vector<uint8_t> enable = {kModule, 7,         cmdSTREAM,     0x81, aUEI_REQUEST,
                                         kModule, cmdSYSTEM, kSerialOption, 0};
    struct Case {
        unsigned rate, heartbeatMs;
        bool full; // a batch fills up before the heartbeat
    } cases[] = {{200, 100, false}, {4000, 1500, true}, {20, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        model->setStreamRate(c.rate);
        model->setHeartbeatInterval(c.heartbeatMs);
        open();
        zsock_t* subscriber = zsock_new(ZMQ_DEALER);
        zsock_t* bystander = zsock_new(ZMQ_DEALER);
        ASSERT_EQ(0, zsock_connect(subscriber, "tcp://127.0.0.1:%u", port));
        ASSERT_EQ(0, zsock_connect(bystander, "tcp://127.0.0.1:%u", port));
        zsock_set_rcvtimeo(subscriber, 5000);
        zsock_set_rcvtimeo(bystander, 300);
        zframe_t* frame = zframe_new(enable.data(), enable.size());
        zframe_send(&frame, subscriber, 0);

        // The acknowledgement first, then batches of samples only.
        frame = zframe_recv(subscriber);
        ASSERT_NE(nullptr, frame);
        EXPECT_EQ((std::vector<uint8_t>{kModule, 3, cmdSTREAM, 0xC1, 0}), sFrameBytes(frame));
        zframe_destroy(&frame);
        int samples = 0, frames = 0, fullFrames = 0;
        // A full batch needs the samples to come faster than the 100 ms flush
        // empties it; on a loaded machine some windows are slower, so look on.
        int batchedFrames = 0; // frames that carry more than one sample
        auto more = [&] {
            bool lookOn = (c.full && fullFrames == 0) || (c.heartbeatMs && batchedFrames == 0);
            return frames < 4 || (lookOn && frames < 50);
        };
        while (more() && (frame = zframe_recv(subscriber)) != nullptr) {
            std::vector<uint8_t> batch = sFrameBytes(frame);
            zframe_destroy(&frame);
            frames++;
            EXPECT_LE(batch.size(), 4095u);
            if (batch.size() > 4065) fullFrames++;
            int inFrame = 0;
            for (size_t at = 0; at + 1 < batch.size(); at += 2 + batch[at + 1], inFrame++) {
                ASSERT_LE(at + 2 + batch[at + 1], batch.size()) << "whole packets only";
                EXPECT_EQ(kModule, batch[at]);
                EXPECT_EQ(cmdSYSTEM, batch[at + 2]);
                EXPECT_EQ(kSerialOption, batch[at + 3]);
                EXPECT_EQ(aUEI_STREAM, batch[at + 4]);
            }
            if (inFrame > 1) batchedFrames++;
            samples += inFrame;
        }
        EXPECT_GE(frames, 4);
        // With heartbeats the samples of one interval travel together (a stalled
        // simulator may send a lone one now and then); without, a batch goes
        // when it has waited a while, whatever it holds.
        if (c.heartbeatMs) {
            EXPECT_GT(batchedFrames, 0) << "samples travel in batches";
        }
        if (c.full) {
            EXPECT_GT(fullFrames, 0) << "a full batch goes before the heartbeat";
        }

        EXPECT_EQ(nullptr, zframe_recv(bystander));
        uint32_t serial = 0;
        EXPECT_EQ(aErrNone, sGetSystemInt(id, kModule, kSerialOption, &serial));
        EXPECT_EQ(kSerial, serial);
        zsock_destroy(&subscriber);
        zsock_destroy(&bystander);
        aLink_Destroy(&id);
        model->locked([&](vzsim::ModuleModel& m) {
            m.primary()->streamKeys().clear();
            return 0;
        });
    }
}

// A reset of the module's own link makes it afresh; its server keeps taking
// the stream samples off it for its subscribers.
TEST_F(ServerLink, StreamGoesOnAfterTheModuleLinkResets) {
    model->setStreamRate(200);
    model->setHeartbeatInterval(100);
    uint32_t usb = aLink_CreateUSB(kSerial);
    ASSERT_NE(0u, usb);
    aServer* server = aServer_Create(usb, 0, true);
    ASSERT_NE(nullptr, server);
    ASSERT_EQ(aErrNone, aServer_Start(server));
    uint16_t served = 0;
    ASSERT_EQ(aErrNone, aServer_GetPort(server, &served));
    zsock_t* subscriber = zsock_new(ZMQ_DEALER);
    ASSERT_EQ(0, zsock_connect(subscriber, "tcp://127.0.0.1:%u", served));
    zsock_set_rcvtimeo(subscriber, 5000);
    const std::vector<uint8_t> enable = {kModule, 7,         cmdSTREAM,     0x81, aUEI_REQUEST,
                                         kModule, cmdSYSTEM, kSerialOption, 0};
    zframe_t* frame = zframe_new(enable.data(), enable.size());
    zframe_send(&frame, subscriber, 0);
    auto samplesIn = [&](int frames) {
        int samples = 0;
        for (int i = 0; i < frames && (frame = zframe_recv(subscriber)) != nullptr; i++) {
            std::vector<uint8_t> batch = sFrameBytes(frame);
            zframe_destroy(&frame);
            for (size_t at = 0; at + 4 < batch.size(); at += 2 + batch[at + 1])
                if (batch[at + 4] == aUEI_STREAM) samples++;
        }
        return samples;
    };
    EXPECT_GT(samplesIn(3), 0);
    ASSERT_EQ(aErrNone, aLink_Reset(usb));
    ASSERT_EQ(aErrNone, aLink_AwaitRunning(usb, 3000));
    // Batches that were on their way before the reset are dropped first.
    zsock_set_rcvtimeo(subscriber, 0);
    while ((frame = zframe_recv(subscriber)) != nullptr)
        zframe_destroy(&frame);
    zsock_set_rcvtimeo(subscriber, 5000);
    EXPECT_GT(samplesIn(3), 0) << "samples after the reset";
    zsock_destroy(&subscriber);
    EXPECT_EQ(aErrNone, aServer_Destroy(&server));
    aLink_Destroy(&usb);
}

TEST_F(ServerLink, FlushForgetsWaitingClients) {
    uint32_t usb = aLink_CreateUSB(kSerial);
    ASSERT_NE(0u, usb);
    aServer* server = aServer_Create(usb, 0, true);
    ASSERT_NE(nullptr, server);
    EXPECT_EQ(aErrNotReady, aServer_FlushFIFO(server));
    ASSERT_EQ(aErrNone, aServer_Start(server));
    uint16_t served = 0;
    uint32_t address = 0;
    ASSERT_EQ(aErrNone, aServer_GetPort(server, &served));
    ASSERT_EQ(aErrNone, aServer_GetInterface(server, &address));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), address);
    uint32_t client = aLink_CreateClient(address, served, 0);
    ASSERT_NE(0u, client);
    vzsim::Faults slow;
    slow.delayMs = 800;
    model->setFaults(slow);
    size_t before = seen().size();
    ASSERT_EQ(aErrNone, sAskSystem(client, kSerialOption));
    // Once the module has the request, its client is among the waiting.
    ASSERT_TRUE(awaitSeen(before + 1));
    // The reply in the making has nobody to go to any more.
    EXPECT_EQ(aErrNone, aServer_FlushFIFO(server));
    EXPECT_TRUE(sNextPacket(client, 1500).empty());
    model->setFaults(vzsim::Faults{});
    uint32_t serial = 0;
    EXPECT_EQ(aErrNone, sGetSystemInt(client, kModule, kSerialOption, &serial));
    aLink_Destroy(&client);
    EXPECT_EQ(aErrNone, aServer_Destroy(&server));
    aLink_Destroy(&usb);
}

} // namespace
} // namespace serverlink

int main(int argc, char** argv) {
    prctl(PR_SET_TIMERSLACK, 1); // every emulated call ends in a short sleep
    ::testing::InitGoogleTest(&argc, argv);
    gNamespace = NetNamespace_Enter();
    // czmq's context and its threads live as long as the process: made here,
    // so that they count as there before every test.
    zsock_t* warm = zsock_new(ZMQ_DEALER);
    zsock_destroy(&warm);
    return RUN_ALL_TESTS();
}
