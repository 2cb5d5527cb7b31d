// Discovery of shared modules with real processes and sockets: the searcher
// runs here, answerers run as ether_answerer processes. Each test process has
// a network namespace of its own; beacon tests add a second one joined by a
// veth pair (198.51.100.1 here, 198.51.100.2 there).
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NetNamespace.h"
#include "NetNamespacePeer.h"
#include "RunTool.h"
#include "aDiscovery.h"
#include "aEtherDiscovery.h"
#include "aMulticast.h"
#include "zBeaconInterface.h"

namespace {

// Holds what NetNamespace_Enter returned; every test that touches the network treats only 0 as
// having a namespace of its own, and the initial -1 counts as not entered.
int gNamespace = -1;
// Incremented for each AnswererProcess, so ready-file names differ within one test process; the
// pid in the name keeps them apart across processes.
int gCounter = 0;

struct Found {
    std::vector<linkSpec> specs;
    bool stopAtFirst = false;
};

uint8_t sCollect(const linkSpec* lspec, bool* success, void* ref) {
    Found* found = static_cast<Found*>(ref);
    found->specs.push_back(*lspec);
    *success = true;
    // Returning 0 ends the enumeration: with stopAtFirst set, ReportsEachLocalModuleOnce expects a
    // count of 1 although two modules answer.
    return found->stopAtFirst ? 0 : 1;
}

// Each field becomes an ether_answerer option; a model of 0 is used for an answerer that discovery
// must not report.
struct Answerer {
    uint32_t serial;
    int model = 19;
    int port = 7000;
    std::string address;   // announced address; empty: the answerer's own
    std::string interface; // empty: the loopback
    bool local = true;
};

// An answerer process, stopped with SIGTERM when the handle goes. With a
// namespace holder pid it runs in that namespace.
class AnswererProcess {
  public:
    // With a namespace holder pid, the command is prefixed with nsenter -t pid -n --, so the
    // answerer joins that pid's network namespace. --address, --interface and --local are passed
    // only when set.
    AnswererProcess(const Answerer& a, int namespacePid = 0) {
        ready_ =
            "/tmp/ether-answerer-" + std::to_string(getpid()) + "-" + std::to_string(gCounter++);
        std::vector<std::string> args;
        if (namespacePid) args = {NSENTER_PATH, "-t", std::to_string(namespacePid), "-n", "--"};
        char serial[16];
        // Eight uppercase hex digits, e.g. 0x40F5849A becomes "40F5849A", which the answerer
        // parses back in base 16.
        snprintf(serial, sizeof serial, "%08X", a.serial);
        for (std::string arg :
             {std::string(ANSWERER_PATH), std::string("--serial"), std::string(serial),
              std::string("--model"), std::to_string(a.model), std::string("--port"),
              std::to_string(a.port), std::string("--ready"), ready_})
            args.push_back(arg);
        if (!a.address.empty()) args.insert(args.end(), {"--address", a.address});
        if (!a.interface.empty()) args.insert(args.end(), {"--interface", a.interface});
        if (a.local) args.push_back("--local");
        tool_ = std::make_unique<BackgroundTool>(args);
    }
    ~AnswererProcess() {
        // The tool is released before the ready file is unlinked, so the file is not removed while
        // the process could still rename onto it.
        tool_.reset();
        unlink(ready_.c_str());
    }
    // What the answerer wrote once it answers ("multicast N", "beacon").
    std::string ready() {
        // The answerer writes "<ready>.part" and renames it, so once the file exists it holds the
        // whole line; a timeout yields "", which fails the callers' equality checks.
        if (!WaitForFile(ready_, 10000)) return "";
        std::ifstream in(ready_);
        std::string line;
        std::getline(in, line);
        return line;
    }

  private:
    std::string ready_;
    std::unique_ptr<BackgroundTool> tool_;
};

uint32_t sAddress(const char* text) {
    return inet_addr(text);
}

class LocalDiscovery : public ::testing::Test {
  protected:
    // Fails each test outright instead of letting it search the host's own network.
    void SetUp() override { ASSERT_EQ(0, gNamespace); }
};

TEST_F(LocalDiscovery, FindsTheServerOnTheOffsetItHolds) {
    // Offsets 0 to 2 are taken first, so the answerer process holds 3.
    aEtherAnnouncement silent;
    std::vector<aEtherAnswer*> holders;
    // Answerers with an empty announcement take the request-port offsets in order, 0, 1, 2; the
    // answerer process started next must then hold 3.
    for (int n = 0; n < 3; n++) {
        holders.push_back(aEtherAnswer_Start(&silent, 0, true));
        ASSERT_NE(nullptr, holders.back());
        EXPECT_EQ(n, aEtherAnswer_PortOffset(holders.back()));
    }
    AnswererProcess server({0x40F5849A, 19, 7001, "", "", true});
    ASSERT_EQ("multicast 3", server.ready());
    for (aEtherAnswer*& holder : holders)
        aEtherAnswer_Stop(&holder);
    // Stopped answerers have let go of their ports.
    for (int n = 0; n < 3; n++) {
        aMulticast* free =
            aMulticast_Create(0, sAddress(aETHER_MULTICAST_GROUP), aETHER_REQUEST_PORT + n, false);
        EXPECT_NE(nullptr, free) << n;
        aMulticast_Destroy(&free);
    }

    Found found;
    EXPECT_EQ(1, aDiscovery_EnumerateModules(AETHER, sCollect, &found, 0));
    ASSERT_EQ(1u, found.specs.size());
    const linkSpec& lspec = found.specs[0];
    EXPECT_EQ((uint32_t)AETHER, lspec.type);
    EXPECT_EQ(0x40F5849Au, lspec.serialNumber);
    EXPECT_EQ(19u, lspec.model);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), lspec.ipAddress);
    EXPECT_EQ(7001u, lspec.ipPort);

    linkSpec* wanted = aDiscovery_FindModule(AETHER, 0x40F5849A, sAddress("127.0.0.1"));
    ASSERT_NE(nullptr, wanted);
    EXPECT_EQ(7001u, wanted->ipPort);
    aLinkSpec_Destroy(&wanted);
    EXPECT_EQ(nullptr, aDiscovery_FindModule(AETHER, 0x12345678, 0));
}

// Reported once per serial number, only from this host, only with a model.
TEST_F(LocalDiscovery, ReportsEachLocalModuleOnce) {
    std::vector<std::unique_ptr<AnswererProcess>> servers;
    // Each process takes the next free offset, so the i-th answerer reports "multicast i". Only
    // two are listed: the second 0x11111111 is a duplicate (the one on port 7001 is kept),
    // 0x22222222 announces a non-local address, and 0x33333333 has model 0.
    for (const Answerer& a : {Answerer{0x11111111, 19, 7001, "", "", true},
                              Answerer{0x11111111, 19, 7002, "", "", true},
                              Answerer{0x22222222, 19, 7003, "192.168.1.20", "", true},
                              Answerer{0x33333333, 0, 7004, "", "", true},
                              Answerer{0x44444444, 21, 7005, "", "", true}}) {
        servers.push_back(std::make_unique<AnswererProcess>(a));
        ASSERT_EQ("multicast " + std::to_string(servers.size() - 1), servers.back()->ready());
    }
    Found found;
    EXPECT_EQ(2, aDiscovery_EnumerateModules(AETHER, sCollect, &found, 0));
    ASSERT_EQ(2u, found.specs.size());
    EXPECT_EQ(0x11111111u, found.specs[0].serialNumber);
    EXPECT_EQ(7001u, found.specs[0].ipPort);
    EXPECT_EQ(0x44444444u, found.specs[1].serialNumber);

    Found first;
    first.stopAtFirst = true;
    EXPECT_EQ(1, aDiscovery_EnumerateModules(AETHER, sCollect, &first, 0));
    EXPECT_EQ(1u, first.specs.size());
}

TEST(Multicast, SidesAndPorts) {
    ASSERT_EQ(0, gNamespace);
    uint32_t group = sAddress(aETHER_MULTICAST_GROUP);
    aMulticast* receiver = aMulticast_Create(0, group, 9870, false);
    aMulticast* sender = aMulticast_Create(0, group, 9870, true);
    ASSERT_NE(nullptr, receiver);
    ASSERT_NE(nullptr, sender);
    // The port is held: a second receiver cannot have it.
    EXPECT_EQ(nullptr, aMulticast_Create(0, group, 9870, false));
    uint8_t bytes[8] = {1, 2, 3};
    EXPECT_EQ(aMULTICAST_WRONG_SIDE, aMulticast_Send(receiver, bytes, 3));
    EXPECT_EQ(aMULTICAST_WRONG_SIDE, aMulticast_Receive(sender, bytes, sizeof bytes));
    EXPECT_EQ(aMULTICAST_NONE, aMulticast_Send(nullptr, bytes, 3));
    EXPECT_EQ(3, aMulticast_Send(sender, bytes, 3));
    EXPECT_EQ(3, aMulticast_Receive(receiver, bytes, sizeof bytes));
    // Nothing more was sent, so the receive waits and returns aMULTICAST_ERROR.
    EXPECT_EQ(aMULTICAST_ERROR, aMulticast_Receive(receiver, bytes, sizeof bytes)); // 1 s
    EXPECT_EQ(0, aMulticast_Destroy(&receiver));
    EXPECT_EQ(nullptr, receiver);
    EXPECT_EQ(0, aMulticast_Destroy(&sender));
    // The first Destroy nulled the pointer, so a second one finds no object.
    EXPECT_EQ(aMULTICAST_NONE, aMulticast_Destroy(&sender));
}

TEST(Interfaces, ConvertNeedsRoomForAnyAddress) {
    char text[16];
    EXPECT_EQ(0u, aDiscovery_ConvertIPv4Interface(0xFFFFFFFF, text, 15));
    EXPECT_EQ(15u, aDiscovery_ConvertIPv4Interface(0xFFFFFFFF, text, 16));
    EXPECT_STREQ("255.255.255.255", text);
}

// Another thread tries the lock: it gets it only while nobody holds it.
bool sLockIsFree() {
    bool free = false;
    std::thread([&] {
        // The check runs on a separate thread and is joined, so the lock is tested as another
        // thread sees it; if it was free it is released again.
        free = zBeaconInterface_setAndLock("");
        if (free) zBeaconInterface_unlock();
    }).join();
    return free;
}

TEST(BeaconInterface, OnlyValidSettingsLock) {
    // A device name and a three-part address are both refused and leave the lock free.
    EXPECT_FALSE(zBeaconInterface_setAndLock("eth0"));
    EXPECT_FALSE(zBeaconInterface_backupSetAndLock("198.51.100"));
    EXPECT_TRUE(sLockIsFree());

    ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
    EXPECT_EQ("*", zBeaconInterface_get());
    zBeaconInterface_unlock();

    // Saves the current setting ("*") as the backup before setting the new address;
    // restoreAndUnlock puts the backup back.
    ASSERT_TRUE(zBeaconInterface_backupSetAndLock("198.51.100.7"));
    EXPECT_EQ("198.51.100.7", zBeaconInterface_get());
    EXPECT_EQ("*", zBeaconInterface_getBackup());
    zBeaconInterface_restoreAndUnlock();
    EXPECT_EQ("*", zBeaconInterface_get());
    EXPECT_TRUE(sLockIsFree());
    // Leaves the empty setting in place for later tests.
    zBeaconInterface_setAndLock("");
    zBeaconInterface_unlock();
}

// A second namespace holding 198.51.100.2 on the far end of a veth pair.
class BeaconDiscovery : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The peer is built once per suite and only inside this process's own namespace; otherwise
        // SetUp fails each test with the peer's error.
        if (gNamespace == 0) peer_ = std::make_unique<NetNamespacePeer>(IP_PATH, NSENTER_PATH);
    }
    static void TearDownTestSuite() { peer_.reset(); }
    void SetUp() override {
        ASSERT_TRUE(peer_ && peer_->ready())
            << "no veth pair between namespaces" << (peer_ ? ": " + peer_->error() : "");
    }

    static std::unique_ptr<NetNamespacePeer> peer_;
};
std::unique_ptr<NetNamespacePeer> BeaconDiscovery::peer_;

TEST_F(BeaconDiscovery, FindsAServerAcrossTheVethPair) {
    AnswererProcess server({0x40F5849A, 19, 7010, "", "198.51.100.2", false}, peer_->holder());
    // Model 0, so the search below must leave it out.
    AnswererProcess unknownModel({0x55555555, 0, 7011, "", "198.51.100.2", false}, peer_->holder());
    ASSERT_EQ("beacon", server.ready());
    ASSERT_EQ("beacon", unknownModel.ready());
    uint32_t interfaces[4];
    // This namespace has one IPv4 interface, the near end of the veth pair.
    ASSERT_EQ(1u, aDiscovery_GetIPv4Interfaces(interfaces, 4));
    EXPECT_EQ(sAddress("198.51.100.1"), interfaces[0]);

    // Captured so the checks after each search can show the search restored czmq's beacon
    // interface setting.
    std::string before = zBeaconInterface_get();
    Found found;
    EXPECT_EQ(1, aDiscovery_EnumerateModules(AETHER, sCollect, &found, sAddress("198.51.100.1")));
    ASSERT_EQ(1u, found.specs.size());
    EXPECT_EQ(0x40F5849Au, found.specs[0].serialNumber);
    EXPECT_EQ(19u, found.specs[0].model);
    EXPECT_EQ(sAddress("198.51.100.2"), found.specs[0].ipAddress);
    EXPECT_EQ(7010u, found.specs[0].ipPort);
    // The search put czmq's interface setting back.
    EXPECT_EQ(before, zBeaconInterface_get());
    // An interface this host does not have finds nothing.
    Found none;
    EXPECT_EQ(0, aDiscovery_EnumerateModules(AETHER, sCollect, &none, sAddress("198.51.100.99")));
    EXPECT_TRUE(none.specs.empty());
    EXPECT_EQ(before, zBeaconInterface_get());
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The namespace is entered before any test runs; its result gates the tests that need a
    // network.
    gNamespace = NetNamespace_Enter();
    return RUN_ALL_TESTS();
}
