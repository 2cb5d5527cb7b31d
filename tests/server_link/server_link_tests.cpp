// The link server end to end: the module is the simulator on an emulated USB
// device, clients are AETHER links in this process and in a process of their
// own, all over real sockets on the loopback of a network namespace the test
// makes.
#include <czmq.h>
#include <sys/prctl.h>

#include <atomic>
#include <thread>

#include "NetNamespace.h"
#include "RunTool.h"
#include "ServerLinkFixture.h"
#include "aDiscovery.h"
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
