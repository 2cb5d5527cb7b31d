// Sharing a module over the network with real processes: the module is the
// simulator on an emulated USB bus owned by this process, the sharing process
// is vzshare, and clients are share_client processes or Modules here. Every
// test process has a network namespace of its own; the network tests add a
// second one joined by a veth pair (198.51.100.1 here, 198.51.100.2 there).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EmulatedUsbBus.h"
#include "Module.h"
#include "NetNamespace.h"
#include "NetNamespacePeer.h"
#include "RouterModel.h"
#include "RunTool.h"
#include "SharingTool.h"
#include "SystemClass.h"
#include "UsbFrontEnd.h"

using namespace Vazizori::Vuviridor;

namespace {

int gNamespace = NETNS_SKIP;
const uint32_t kSerial = 0x40F5849A;
const uint32_t kLoopback = 0x0100007F; // network byte order

vzsim::ModuleIdentity sIdentity(uint32_t serial, uint8_t address) {
    vzsim::ModuleIdentity id;
    id.serial = serial;
    id.address = address;
    id.model = 19;
    id.name = "Shared module";
    return id;
}

bool sContains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Serial number and model read through the module's system entity.
aErr sIdentityOf(Module& module, uint32_t* serial, uint8_t* model) {
    SystemClass system;
    system.init(&module, 0);
    aErr error = system.getSerialNumber(serial);
    return error == aErrNone ? system.getModel(model) : error;
}

// The module runs as a client of the server on port and reads serial.
void sExpectClientOf(Module& module, unsigned port, uint32_t serial) {
    linkSpec lspec;
    ASSERT_EQ(aErrNone, module.getLinkSpecifier(&lspec));
    EXPECT_EQ((uint32_t)AETHER, lspec.type);
    EXPECT_EQ(port, lspec.ipPort);
    uint32_t read = 0;
    uint8_t model = 0;
    EXPECT_EQ(aErrNone, sIdentityOf(module, &read, &model));
    EXPECT_EQ(serial, read);
}

ToolResult sClient(const std::vector<std::string>& options,
                   const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> args = prefix;
    args.push_back(CLIENT_PATH);
    args.insert(args.end(), options.begin(), options.end());
    return RunTool(args);
}

ToolResult sTool(const std::vector<std::string>& options,
                 const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> args = prefix;
    args.push_back(VZSHARE_PATH);
    args.insert(args.end(), options.begin(), options.end());
    return RunTool(args, EmulatedBusEnvironment());
}

class Sharing : public EmulatedUsbBus {
  protected:
    void SetUp() override {
        EmulatedUsbBus::SetUp();
        ASSERT_EQ(0, gNamespace) << "no network namespace for the test";
        plug(sIdentity(kSerial, 2));
    }
    void unplugAll() override {
        devices.clear();
        models.clear();
    }
    // A module of its own on the bus, alive until the bus goes.
    vzsim::ModuleModel& plug(const vzsim::ModuleIdentity& id) {
        models.push_back(std::make_unique<vzsim::ModuleModel>(id));
        devices.push_back(std::make_unique<vzsim::UsbFrontEnd>(testbed, *models.back()));
        std::string error;
        EXPECT_TRUE(devices.back()->plug(&error)) << error;
        return *models.back();
    }
    // A tool sharing the module; the test fails when it does not come up.
    std::unique_ptr<SharingTool> share(const std::vector<std::string>& options = {}) {
        auto tool = std::make_unique<SharingTool>(options);
        EXPECT_TRUE(tool->awaitShared(&shared)) << tool->err();
        return tool;
    }

    std::vector<std::unique_ptr<vzsim::ModuleModel>> models;
    std::vector<std::unique_ptr<vzsim::UsbFrontEnd>> devices;
    SharedModule shared;
};

// With networking on a Module opens its USB module through a link server of
// its own and learns the server's port; other Modules reach it as clients.
TEST_F(Sharing, ModuleSharesItsUsbModuleAndClientsReachIt) {
    Module owner(0, 0);
    ASSERT_EQ(aErrNone, owner.connect(USB, kSerial));
    aEtherConfig config;
    ASSERT_EQ(aErrNone, owner.getConfig(&config));
    EXPECT_NE(0, config.port);
    EXPECT_EQ(kLoopback, config.networkInterface);
    uint32_t serial = 0;
    uint8_t modelCode = 0;
    EXPECT_EQ(aErrNone, sIdentityOf(owner, &serial, &modelCode));
    EXPECT_EQ(kSerial, serial);
    EXPECT_EQ(2, owner.getModuleAddress());

    Module client(0, 0);
    ASSERT_EQ(aErrNone, client.connect(AETHER, kSerial));
    sExpectClientOf(client, config.port, kSerial);
    // The server goes with its owner's link; the client's requests time out.
    owner.disconnect();
    EXPECT_EQ(aErrTimeout, sIdentityOf(client, &serial, &modelCode));
}

// Through a shared router, a member is reached over the router's own client link.
TEST_F(Sharing, MemberBehindASharedRouter) {
    vzsim::ModuleModel& routerModel = plug(sIdentity(0xD272031D, 4));
    vzsim::makeRouter(routerModel);
    vzsim::addRouterMember(routerModel, sIdentity(0x2181F0EE, 0x0A));
    Module router(0, 0);
    ASSERT_EQ(aErrNone, router.connect(USB, 0xD272031D));
    aEtherConfig config;
    router.getConfig(&config);

    Module member(0x0A, false, 0);
    ASSERT_EQ(aErrNone, member.connectThroughLinkModule(&router));
    sExpectClientOf(member, config.port, 0x2181F0EE);
    EXPECT_EQ(0x0A, member.getModuleAddress());
    uint32_t serial = 0;
    uint8_t modelCode = 0;
    // The member holds a use of the router's link: the router's disconnect
    // leaves the link, and so its server, to the member.
    router.disconnect();
    EXPECT_EQ(aErrNone, sIdentityOf(member, &serial, &modelCode));
    EXPECT_EQ(0x2181F0EEu, serial);
}

TEST_F(Sharing, ClientProcessFindsTheModuleAndReadsIt) {
    auto tool = share();
    EXPECT_EQ("40F5849A", shared.serial);
    EXPECT_EQ("127.0.0.1", shared.address);
    std::string out = tool->out();
    EXPECT_TRUE(sContains(out, "Sharing module 40F5849A (model 19, Power Base+)")) << out;
    EXPECT_TRUE(sContains(out, "Clients connect to 127.0.0.1 port " + std::to_string(shared.port)));
    EXPECT_TRUE(sContains(out, "Announced by multicast on the loopback interface")) << out;

    ToolResult list = sTool({"--list"});
    EXPECT_EQ(0, list.status) << list.err;
    EXPECT_EQ("40F5849A  model 19 (Power Base+)  127.0.0.1 port " + std::to_string(shared.port) +
                  "\n",
              list.out);

    ToolResult client = sClient({"--serial", "40F5849A"});
    EXPECT_EQ(0, client.status) << client.out << client.err;
    EXPECT_TRUE(sContains(client.out, "serial 40F5849A model 19")) << client.out;

    EXPECT_EQ(0, tool->stop(SIGINT)) << tool->err();
    EXPECT_TRUE(sContains(tool->out(), "Stopped sharing module 40F5849A")) << tool->out();
    EXPECT_EQ("No shared modules found.\n", sTool({"--list"}).out);
}

// Each client gets the replies to its own requests, never the other's. (They
// connect by port: two multicast searches at once on one host disturb each
// other.)
TEST_F(Sharing, TwoClientProcessesAtOnce) {
    auto tool = share({"--serial", "40F5849A"});
    auto client = [&](const char* tag) {
        return sClient({"--serial", "40F5849A", "--port", std::to_string(shared.port), "--echo",
                        "1000", "--tag", tag});
    };
    ToolResult results[2];
    std::thread first([&] { results[0] = client("1"); });
    results[1] = client("2");
    first.join();
    for (const ToolResult& result : results) {
        EXPECT_EQ(0, result.status) << result.out << result.err;
        EXPECT_TRUE(sContains(result.out, "echoed 1000")) << result.out;
    }
    EXPECT_EQ(0, tool->stop(SIGTERM)) << tool->err();
}

// Stopping the tool while clients use the module ends their requests with
// time-outs; the tool still stops cleanly.
TEST_F(Sharing, ToolStoppedWhileClientsWait) {
    auto tool = share();
    Module idle(0, 0);
    ASSERT_EQ(aErrNone, idle.connect(AETHER, kSerial));
    ToolResult busy;
    std::thread busyClient([&] {
        busy = sClient({"--serial", "40F5849A", "--echo", "1000000", "--tag", "3"});
    });
    uint32_t serial = 0;
    uint8_t modelCode = 0;
    EXPECT_EQ(aErrNone, sIdentityOf(idle, &serial, &modelCode));
    // The busy client is in the middle of its echoes once the module answered many.
    const unsigned before = models.front()->stats().repliesSent;
    ASSERT_TRUE(models.front()->awaitReplies(before + 100, 10000))
        << "the busy client never echoed";

    EXPECT_EQ(0, tool->stop(SIGTERM)) << tool->err();
    busyClient.join();
    EXPECT_EQ(3, busy.status) << busy.out << busy.err;
    EXPECT_TRUE(sContains(busy.out, "aErrTimeout")) << busy.out;
    EXPECT_EQ(aErrTimeout, sIdentityOf(idle, &serial, &modelCode));
    EXPECT_EQ(aErrNone, idle.disconnect());
}

// A module that another process shares cannot be opened by USB: with
// fallback on, a Module finds the other process's server instead.
TEST_F(Sharing, FallbackReachesTheModuleSharedByAnotherProcess) {
    auto tool = share();
    Module direct(0, 0);
    aEtherConfig noFallback;
    noFallback.fallback = false;
    direct.setConfig(noFallback);
    EXPECT_EQ(aErrConnection, direct.connect(USB, kSerial));

    Module module(0, 0);
    ASSERT_EQ(aErrNone, module.connect(USB, kSerial));
    sExpectClientOf(module, shared.port, kSerial);

    // A second sharing tool cannot have it either, and says why.
    ToolResult second = sTool({"--serial", "40F5849A"});
    EXPECT_EQ(1, second.status);
    EXPECT_TRUE(sContains(second.err, "cannot share module 40F5849A: Connection error"))
        << second.err;
    EXPECT_EQ(0, tool->stop(SIGTERM)) << tool->err();
}

// The other way round: nobody shares the module, so a client search falls
// back to USB and shares the module itself.
TEST_F(Sharing, FallbackOpensTheModuleNobodyShares) {
    Module client(0, 0);
    aEtherConfig noFallback;
    noFallback.fallback = false;
    client.setConfig(noFallback);
    EXPECT_EQ(aErrNotFound, client.connect(AETHER, kSerial));

    Module module(0, 0);
    ASSERT_EQ(aErrNone, module.connect(AETHER, kSerial));
    linkSpec lspec;
    ASSERT_EQ(aErrNone, module.getLinkSpecifier(&lspec));
    EXPECT_EQ((uint32_t)USB, lspec.type);
    aEtherConfig config;
    module.getConfig(&config);
    EXPECT_NE(0, config.port);
    ASSERT_EQ(aErrNone, client.connect(AETHER, kSerial));
    sExpectClientOf(client, config.port, kSerial);
}

TEST_F(Sharing, RefusalsSayWhy) {
    struct Case {
        std::vector<std::string> options;
        int status;
        std::string message;
    } cases[] = {
        {{"--serial", "12345678"}, 1, "module 12345678 not found on USB"},
        {{"--serial", "xyz"}, 2, "not a serial number: xyz"},
        {{"--interface", "eth0"}, 2, "not an IPv4 address: eth0"},
        {{"--list", "--serial", "40F5849A"}, 2, "--list takes only --interface"},
        {{"--packet-log"}, 2, "--packet-log needs a value"},
        {{"--seral", "40F5849A"}, 2, "unknown option '--seral': did you mean --serial?"},
        {{"--lsit"}, 2, "unknown option '--lsit': did you mean --list?"},
    };
    for (const Case& c : cases) {
        ToolResult result = sTool(c.options);
        EXPECT_EQ(c.status, result.status) << c.message;
        EXPECT_TRUE(sContains(result.err, c.message)) << result.err;
    }
    // Sharing fails when the packet log cannot be written.
    ToolResult log = sTool({"--packet-log", "/nonexistent/dir/log"});
    EXPECT_EQ(1, log.status);
    EXPECT_TRUE(sContains(log.err, "cannot write the packet log to /nonexistent/dir/log"))
        << log.err;
    // Nothing on the bus at all.
    unplugAll();
    ToolResult none = sTool({});
    EXPECT_EQ(1, none.status);
    EXPECT_TRUE(sContains(none.err, "vzshare: no module found on USB: ")) << none.err;
}

std::vector<std::string> sLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The log holds the sharing link's own exchange: the identity it reads.
TEST_F(Sharing, PacketLogHoldsTheTraffic) {
    std::string path = "/tmp/vzshare-log-" + std::to_string(getpid());
    unlink(path.c_str());
    auto tool = share({"--packet-log", path});
    EXPECT_TRUE(sContains(tool->out(), "Packet log: " + path));
    EXPECT_EQ(0, tool->stop(SIGTERM)) << tool->err();

    std::vector<std::string> lines = sLines(path);
    unlink(path.c_str());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("6 < START", lines[0].substr(0, 9));
    int sent = 0, serialReplies = 0;
    for (const std::string& line : lines) {
        if (sContains(line, " > 0x")) sent++;
        if (sContains(line, " < 0x") && sContains(line, "0x40 0xF5 0x84 0x9A")) serialReplies++;
    }
    EXPECT_GE(sent, 2); // serial number and model
    EXPECT_EQ(1, serialReplies);
}

// Across a veth pair: a module shared on an interface is announced by beacons
// and reached from the other namespace; a local-only one is neither.
class NetworkSharing : public Sharing {
  protected:
    static void SetUpTestSuite() {
        if (gNamespace == 0) peer_ = std::make_unique<NetNamespacePeer>(IP_PATH, NSENTER_PATH);
    }
    static void TearDownTestSuite() { peer_.reset(); }
    void SetUp() override {
        Sharing::SetUp();
        ASSERT_TRUE(peer_ && peer_->ready()) << (peer_ ? peer_->error() : "no namespace");
    }
    static std::unique_ptr<NetNamespacePeer> peer_;
};
std::unique_ptr<NetNamespacePeer> NetworkSharing::peer_;

// "any" takes the first broadcast interface: the only one here.
TEST_F(NetworkSharing, BeaconsReachTheOtherNamespace) {
    for (const char* interface : {"198.51.100.1", "any"}) {
        SCOPED_TRACE(interface);
        auto tool = share({"--interface", interface});
        EXPECT_EQ("198.51.100.1", shared.address);
        EXPECT_TRUE(sContains(tool->out(), "Announced by beacons (UDP port 8585) on 198.51.100.1"))
            << tool->out();

        ToolResult list = sTool({"--list", "--interface", "198.51.100.2"}, peer_->enter());
        EXPECT_EQ("40F5849A  model 19 (Power Base+)  198.51.100.1 port " +
                      std::to_string(shared.port) + "\n",
                  list.out)
            << list.err;
        ToolResult client =
            sClient({"--serial", "40F5849A", "--interface", "198.51.100.2", "--echo", "20"},
                    peer_->enter());
        EXPECT_EQ(0, client.status) << client.out << client.err;
        EXPECT_TRUE(sContains(client.out, "echoed 20")) << client.out;
        EXPECT_EQ(0, tool->stop(SIGTERM)) << tool->err();
    }
}

bool sAccepts(const char* address, unsigned port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, address, &to.sin_addr);
    bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    close(fd);
    return accepted;
}

TEST_F(NetworkSharing, LocalOnlyStaysOnThisHost) {
    auto tool = share();
    EXPECT_TRUE(sAccepts("127.0.0.1", shared.port));
    EXPECT_FALSE(sAccepts("198.51.100.1", shared.port));
    const std::string none = "No shared modules found.\n";
    EXPECT_EQ(none, sTool({"--list", "--interface", "198.51.100.1"}).out);
    EXPECT_EQ(none, sTool({"--list", "--interface", "198.51.100.2"}, peer_->enter()).out);
    EXPECT_EQ(0, tool->stop(SIGTERM)) << tool->err();
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    gNamespace = NetNamespace_Enter();
    return RUN_ALL_TESTS();
}
