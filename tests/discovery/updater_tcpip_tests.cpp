// The discover command and its flows against simulated TCP/IP modules and a
// simulated router, inside a network namespace of this process's own. The
// tool runs as a child process and inherits the namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "DiscoveryResponder.h"
#include "NetNamespace.h"
#include "QuietDisplay.h"
#include "SimulatedTcpipModule.h"
#include "RouterModel.h"
#include "RunTool.h"
#include "SystemEntity.h"
#include "TcpFrontEnd.h"
#include "Updater.h"
#include "aDiscovery.h"
#include "OptionRefused.h"
#include "OneJsonDocument.h"

namespace {

// Stays NETNS_SKIP until main stores NetNamespace_Enter's result; 0 means the namespace is ready.
int gNamespace = NETNS_SKIP;

// GTEST_FAIL is fatal and returns from the enclosing function; in SetUp this means the test body
// is skipped.
#define REQUIRE_NAMESPACE()                                                                        \
    if (gNamespace != 0) GTEST_FAIL() << "no network namespace here"

// The column header exactly as the tool prints it, widths and spacing included, because listings
// are compared line for line.
const char* kIPHeader = "    Device    Module   Router  Model          Firmware Version (Build)   "
                        "[IP address]       Device Name";

// Splits on newlines; a final newline yields no empty last line.
std::vector<std::string> sLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The listing: every line after the "Searching ..." line.
std::vector<std::string> sListing(const ToolResult& result) {
    // rfind(..., 0) == 0 is a prefix test. With no such line the result is empty, so a comparison
    // with the expected lines fails instead of reading past the end.
    std::vector<std::string> lines = sLines(result.out);
    auto searching = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("Searching for Vuviridor", 0) == 0;
    });
    if (searching == lines.end()) return {};
    return std::vector<std::string>(searching + 1, lines.end());
}

// The child process inherits this process's network namespace, so it sees the simulators; HOME is
// pointed at the test home.
ToolResult sDiscover(const std::vector<std::string>& options) {
    std::vector<std::string> args = {UPDATER_PATH};
    args.insert(args.end(), options.begin(), options.end());
    return RunTool(args, {"HOME=" TEST_HOME});
}

class DiscoverCommand : public ::testing::Test {
  protected:
    // All the setup here is that namespace check; each test builds its own simulators.
    void SetUp() override { REQUIRE_NAMESPACE(); }
};

TEST_F(DiscoverCommand, ListsTwoTCPIPModules) {
    TcpipModule left(sIdentity(0x2181F0EE, 2, 17, 0x2F010203, 9876, "Left bench"));
    TcpipModule right(sIdentity(0x40F5849A, 4, 19, 0x2F02000B, 1234567, "Right bench"));
    left.start();
    right.start();
    ToolResult result = sDiscover({"-D", "-t", "TCPIP"});
    EXPECT_EQ(0, result.status) << result.err;
    std::vector<std::string> listing = sListing(result);
    ASSERT_EQ(4u, listing.size()) << result.out;
    EXPECT_EQ("Discovered Devices: (TCPIP)", listing[0]);
    EXPECT_EQ(kIPHeader, listing[1]);
    // Only the module lines are sorted, because the order of replies is not fixed; the title and
    // header stay in the first two places.
    std::sort(listing.begin() + 2, listing.end());
    EXPECT_EQ(std::string("    2181F0EE  02       02      Sensor Dock    1.2.3 (      9876)") +
                  "        [127.0.0.2]        Left bench",
              listing[2]);
    EXPECT_EQ(std::string("    40F5849A  04       04      Power Base+    2.0.11 (   1234567)") +
                  "        [127.0.0.2]        Right bench",
              listing[3]);
}

// Sends 16 zero bytes to the discovery reply port every 100 ms, as a stray
// peer might, until stopped or until its own limit has passed.
class JunkSender {
  public:
    // The socket is never bound; the thread starts sending at once, to the reply port on
    // 127.0.0.1.
    explicit JunkSender(std::chrono::milliseconds limit) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        thread_ = std::thread([this, limit] { run(limit); });
    }
    ~JunkSender() {
        stop();
        if (fd_ >= 0) close(fd_);
    }
    // stopped_ is set under the mutex before the notify, so the sender cannot check it and then
    // sleep through the wake-up. Because of the joinable check a second call, as from the
    // destructor, does nothing.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // Whether it stopped sending on its own, before stop() was called.
    bool ranOut() const { return ranOut_; }
    // Counts only datagrams that went out in full.
    int sent() const { return sent_; }

  private:
    // The lock is held throughout, except inside wait_for, which releases it. With a 10 s limit
    // and no stop, the loop sends roughly 100 datagrams and then sets ranOut_.
    void run(std::chrono::milliseconds limit) {
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(aDISCOVERY_REPLY_PORT);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const uint8_t junk[aDISCOVERY_DATAGRAM] = {};
        auto end = std::chrono::steady_clock::now() + limit;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopped_) {
            if (std::chrono::steady_clock::now() >= end) {
                ranOut_ = true;
                return;
            }
            if (sendto(fd_, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                sizeof junk)
                ++sent_;
            // Returns early as soon as stopped_ is set; otherwise it waits 100 ms before the next
            // datagram.
            wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopped_; });
        }
    }
    int fd_ = -1;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    // Atomic because the test thread reads these fields while the sender thread writes them.
    std::atomic<bool> ranOut_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

// A stray sender on the reply port neither keeps the search going nor shows
// up as a module: the search ends while the junk is still coming.
TEST_F(DiscoverCommand, JunkOnTheReplyPortIsNotListedAndEndsNothing) {
    TcpipModule module(sIdentity(0x2181F0EE, 2, 17, 0x2F010203, 9876, "Left bench"));
    module.start();
    // A 10 s window, chosen to outlast the search, so the search has to end on its own while junk
    // is still arriving.
    JunkSender junk(std::chrono::seconds(10));
    ToolResult result = sDiscover({"-D", "-t", "TCPIP"});
    // Read before stop(): it shows whether the limit passed during the search itself.
    bool stillSending = !junk.ranOut();
    junk.stop();
    EXPECT_TRUE(stillSending) << "the search lasted as long as the junk came";
    EXPECT_GT(junk.sent(), 0);
    EXPECT_EQ(0, result.status) << result.err;
    std::vector<std::string> listing = sListing(result);
    // Title, header and the one real module; the zero datagrams must not add a line.
    ASSERT_EQ(3u, listing.size()) << result.out;
    EXPECT_EQ(std::string("    2181F0EE  02       02      Sensor Dock    1.2.3 (      9876)") +
                  "        [127.0.0.2]        Left bench",
              listing[2]);
}

TEST_F(DiscoverCommand, NothingFoundPrintsNoHeader) {
    // With no simulator running, the listing is the title line followed by the "No devices found."
    // line, and no header.
    ToolResult result = sDiscover({"-D", "-t", "TCPIP"});
    EXPECT_EQ(0, result.status);
    std::vector<std::string> expected = {"Discovered Devices: (TCPIP)", "    No devices found."};
    EXPECT_EQ(expected, sListing(result));
}

// Members are found behind the router by I2C probing and listed with their
// own identity; the router itself and a member that gives no serial number
// are not listed.
TEST_F(DiscoverCommand, RouterSearchListsItsMembers) {
    TcpipModule router(sIdentity(0xD272031D, 4, 25, 0x2F010000, 500, "Router"));
    vzsim::addRouterMember(router.model, sIdentity(0x11223344, 0x40, 20, 0x2F030201, 77, "Meter"),
                           true);
    vzsim::addRouterMember(router.model, sIdentity(0x2181F0EE, 0x0A, 17, 0x2F010203, 9876, "Dock"),
                           true);
    // This member is kept by reference so that its handler 3 can be cleared through the model's
    // locked call before the router is made.
    vzsim::ModuleDevice& mute =
        vzsim::addRouterMember(router.model, sIdentity(0x55555555, 0x20, 17, 0, 0, "Mute"));
    router.model.locked([&](vzsim::ModuleModel&) {
        mute.setHandler(3, nullptr);
        return 0;
    });
    vzsim::makeRouter(router.model);
    router.start();

    // -r takes the router's serial number in hex instead of a transport.
    ToolResult result = sDiscover({"-D", "-r", "D272031D"});
    EXPECT_EQ(0, result.status) << result.err;
    // The members show their own addresses (0A and 40) with the router's address 04; neither the
    // router nor the mute member is listed.
    std::vector<std::string> expected = {
        "Discovered Devices: (Unknown)",
        kIPHeader,
        // The router search reads no names.
        "    2181F0EE  0A       04      Sensor Dock    1.2.3 (      9876)        [127.0.0.2]       "
        " ",
        "    11223344  40       04      Meter S        3.2.1 (        77)        [127.0.0.2]       "
        " ",
    };
    EXPECT_EQ(expected, sListing(result)) << result.out;
    // The router was told to stop routing to this host again.
    EXPECT_EQ(0u,
              router.model.locked([](vzsim::ModuleModel& m) { return m.primary()->values()[20]; }));
}

// What a newcomer does by hand: the simulator program answers discovery and
// the tool finds it.
TEST_F(DiscoverCommand, FindsTheSimulatorProgram) {
    // The pid in the file name keeps parallel test processes apart; removing any old file means
    // WaitForFile sees only this run's.
    std::string ready = std::string(TEST_HOME) + "/vzsim-ready-" + std::to_string(getpid());
    unlink(ready.c_str());
    BackgroundTool vzsim({VZSIM_PATH,
                          "--serial",
                          "2181F0EE",
                          "--model",
                          "17",
                          "--version",
                          "1.2.3",
                          "--build",
                          "9876",
                          "--name",
                          "Left bench",
                          "--tcp",
                          "0",
                          "--bind",
                          NETNS_MODULE_ADDRESS,
                          "--discovery",
                          NETNS_MODULE_ADDRESS,
                          "--ready-file",
                          ready,
                          "--run-for",
                          "30"});
    ASSERT_TRUE(vzsim.started());
    // The search starts only once the simulator has written its ready file, within 5 s.
    ASSERT_TRUE(WaitForFile(ready, 5000));
    std::vector<std::string> expected = {
        "Discovered Devices: (TCPIP)",
        kIPHeader,
        "    2181F0EE  02       02      Sensor Dock    1.2.3 (      9876)        [127.0.0.2]       "
        " "
        "Left bench",
    };
    // The whole listing is compared, including the trailing name column.
    EXPECT_EQ(expected, sListing(sDiscover({"-D", "-t", "TCPIP"})));
}

// The build is read before the version, so a module whose version query
// fails keeps its build number next to the error.
TEST_F(DiscoverCommand, FailedVersionQueryIsKeptWithItsError) {
    TcpipModule module(sIdentity(0x40F5849A, 4, 19, 0x2F02000B, 31337, "Right bench"));
    module.model.locked([](vzsim::ModuleModel& m) {
        // The replacement handler for 3 refuses the version query, while the build can still be
        // read.
        m.primary()->setHandler(3, std::make_shared<OptionRefused>(OptionRefused::kVersion));
        return 0;
    });
    module.start();
    QuietDisplay display;
    // Here the updater runs in this process rather than as a child; the server URL at port 1 on
    // localhost is not contacted by discovery.
    Updater updater("http://127.0.0.1:1/", TEST_HOME, display);
    std::vector<DeviceInfo> list = updater.Discover_Devices(TCPIP);
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(aErrInvalidOption, list[0].error);
    EXPECT_EQ(31337u, list[0].build_number);
    EXPECT_EQ(0x40F5849Au, list[0].spec.serialNumber);
    EXPECT_EQ("Power Base+", list[0].model_name);
    EXPECT_TRUE(list[0].device_name.empty());
    // The failed query is kept in the device's error field and is not reported through the
    // display.
    EXPECT_TRUE(display.errors.empty());
}

// A router that cannot be used ends the search with the empty list and says
// why; the router found but not reachable, and the router refusing to route.
TEST_F(DiscoverCommand, UnusableRouterGivesAnEmptyList) {
    {
        vzsim::DiscoveryIdentity id;
        id.serial = 0xD272031D;
        id.module = 4;
        id.tcpPort = 1; // nothing listens there
        // Only the discovery responder runs, advertising port 1, so the router is found but the
        // connection to it fails.
        vzsim::DiscoveryResponder responder(id, NETNS_MODULE_ADDRESS);
        std::string error;
        ASSERT_TRUE(responder.start(&error)) << error;
        QuietDisplay display;
        Updater updater("http://127.0.0.1:1/", TEST_HOME, display);
        EXPECT_TRUE(updater.Discover_QBNetwork_Devices(0xD272031D, TCPIP).empty());
        EXPECT_EQ(std::vector<std::string>{"Error 25 on connectFromSpec"}, display.errors);
    }
    TcpipModule router(sIdentity(0xD272031D, 4, 25, 0x2F010000, 500, "Router"));
    vzsim::addRouterMember(router.model, sIdentity(0x11223344, 0x40, 20, 0x2F030201, 77, "M"));
    vzsim::makeRouter(router.model);
    // The router is made first and then its handler 3 is replaced, so the route request is
    // refused.
    router.model.locked([](vzsim::ModuleModel& m) {
        m.primary()->setHandler(3, std::make_shared<OptionRefused>(OptionRefused::kRouteToMe));
        return 0;
    });
    router.start();
    QuietDisplay display;
    Updater updater("http://127.0.0.1:1/", TEST_HOME, display);
    EXPECT_TRUE(updater.Discover_QBNetwork_Devices(0xD272031D, TCPIP).empty());
    EXPECT_EQ(std::vector<std::string>{"Error 29 on route to me"}, display.errors);
    // A router nobody answers for: empty, and it says so.
    QuietDisplay quiet;
    Updater other("http://127.0.0.1:1/", TEST_HOME, quiet);
    // Starts as true, so the later EXPECT_FALSE shows that the call really wrote the flag.
    bool probed = true;
    EXPECT_TRUE(other.Discover_QBNetwork_Devices(0x0BADF00D, TCPIP, &probed).empty());
    EXPECT_FALSE(probed);
    EXPECT_EQ(std::vector<std::string>{"Router 0BADF00D was not found"}, quiet.errors);
}

// The router search fails with status 1 when the router is missing or cannot be
// used; a router with nobody behind it is an empty answer and status 0.
TEST_F(DiscoverCommand, RouterSearchFailsUnlessTheRouterAnswers) {
    // world builds one case's simulators and returns them behind a type-erased shared_ptr that
    // keeps them alive; an empty pointer means no simulator at all.
    struct Case {
        const char* name;
        std::function<std::shared_ptr<void>()> world;
        int status;
        std::string err;
    } cases[] = {
        {"no such router", [] { return std::shared_ptr<void>(); }, 1,
         "Router D272031D was not found\n"},
        {"router not reachable",
         [] {
             vzsim::DiscoveryIdentity id;
             id.serial = 0xD272031D;
             id.module = 4;
             id.tcpPort = 1; // nothing listens there
             auto responder = std::make_shared<vzsim::DiscoveryResponder>(id, NETNS_MODULE_ADDRESS);
             std::string error;
             EXPECT_TRUE(responder->start(&error)) << error;
             return std::shared_ptr<void>(responder);
         },
         1, "Error 25 on connectFromSpec\n"},
        {"router refuses to route",
         [] {
             auto router = std::make_shared<TcpipModule>(
                 sIdentity(0xD272031D, 4, 25, 0x2F010000, 500, "Router"));
             vzsim::makeRouter(router->model);
             router->model.locked([](vzsim::ModuleModel& m) {
                 m.primary()->setHandler(
                     3, std::make_shared<OptionRefused>(OptionRefused::kRouteToMe));
                 return 0;
             });
             router->start();
             return std::shared_ptr<void>(router);
         },
         1, "Error 29 on route to me\n"},
        {"router with nobody behind it",
         [] {
             auto router = std::make_shared<TcpipModule>(
                 sIdentity(0xD272031D, 4, 25, 0x2F010000, 500, "Router"));
             vzsim::makeRouter(router->model);
             router->start();
             return std::shared_ptr<void>(router);
         },
         0, ""},
    };
    for (const Case& c : cases) {
        // world goes out of scope at the end of each pass, so one case's simulators are gone
        // before the next case starts.
        std::shared_ptr<void> world = c.world();
        ToolResult result = sDiscover({"-D", "-r", "D272031D"});
        EXPECT_EQ(c.status, result.status) << c.name;
        EXPECT_EQ(c.err, result.err) << c.name;
        std::vector<std::string> expected = {"Discovered Devices: (Unknown)",
                                             "    No devices found."};
        // In every case the listing holds only the title and "No devices found."; the router case
        // with no members succeeds and the others print their error on stderr.
        EXPECT_EQ(expected, sListing(result)) << c.name << "\n" << result.out;
    }
}

// --json: the modules found as one document on stdout, the search's lines on
// stderr. Ports are the simulators' own, so they are checked for being there
// and then left out of the comparison; the order of modules is the search's.
TEST_F(DiscoverCommand, JsonDocument) {
    using nlohmann::json;
    // version, build and name are taken as json values, so a case can pass nullptr for fields the
    // tool reports as null.
    const auto module = [](const char* serial, int address, int router, const char* model,
                           json version, json build, json name) {
        return json{{"serial", serial},   {"transport", "TCPIP"}, {"address", "127.0.0.2"},
                    {"module", address},  {"router", router},     {"model", model},
                    {"version", version}, {"build", build},       {"name", name}};
    };
    struct Case {
        const char* name;
        std::function<std::shared_ptr<void>()> world;
        std::vector<std::string> args;
        int status;
        json document;
    } cases[] = {
        {"two modules",
         [] {
             // The two modules live in one vector owned by the shared_ptr, so a single world keeps
             // both running.
             auto both = std::make_shared<std::vector<std::unique_ptr<TcpipModule>>>();
             both->push_back(std::make_unique<TcpipModule>(
                 sIdentity(0x2181F0EE, 2, 17, 0x2F010203, 9876, "Left bench")));
             both->push_back(std::make_unique<TcpipModule>(
                 sIdentity(0x40F5849A, 4, 19, 0x2F02000B, 1234567, "Right bench")));
             for (auto& m : *both)
                 m->start();
             return std::shared_ptr<void>(both);
         },
         {"-D", "-t", "TCPIP"},
         0,
         {{"modules",
           {module("2181F0EE", 2, 2, "Sensor Dock", "1.2.3", 9876, "Left bench"),
            module("40F5849A", 4, 4, "Power Base+", "2.0.11", 1234567, "Right bench")}}}},
        {"a module that refuses its version",
         [] {
             auto m = std::make_shared<TcpipModule>(
                 sIdentity(0x40F5849A, 4, 19, 0x2F02000B, 31337, "Right bench"));
             m->model.locked([](vzsim::ModuleModel& model) {
                 model.primary()->setHandler(
                     3, std::make_shared<OptionRefused>(OptionRefused::kVersion));
                 return 0;
             });
             m->start();
             return std::shared_ptr<void>(m);
         },
         {"-D", "-t", "TCPIP"},
         0,
         {{"modules", {[&] {
               // The lambda is called at once; it adds the error text to the expected module,
               // whose version, build and name are null.
               json m = module("40F5849A", 4, 4, "Power Base+", nullptr, nullptr, nullptr);
               m["error"] = "Invalid option code";
               return m;
           }()}}}},
        {"nothing found",
         [] { return std::shared_ptr<void>(); },
         {"-D", "-t", "TCPIP"},
         0,
         {{"modules", json::array()}}},
        {"members of a router",
         [] {
             auto router = std::make_shared<TcpipModule>(
                 sIdentity(0xD272031D, 4, 25, 0x2F010000, 500, "Router"));
             vzsim::addRouterMember(
                 router->model, sIdentity(0x2181F0EE, 0x0A, 17, 0x2F010203, 9876, "Dock"), true);
             vzsim::makeRouter(router->model);
             router->start();
             return std::shared_ptr<void>(router);
         },
         {"-D", "-r", "D272031D"},
         0,
         {{"router", "D272031D"},
          {"modules", {module("2181F0EE", 0x0A, 4, "Sensor Dock", "1.2.3", 9876, "")}}}},
        {"no such router",
         [] { return std::shared_ptr<void>(); },
         {"-D", "-r", "D272031D"},
         1,
         {{"router", "D272031D"},
          {"modules", json::array()},
          {"error", "Router D272031D was not found"}}},
    };
    for (const Case& c : cases) {
        std::shared_ptr<void> world = c.world();
        std::vector<std::string> args = c.args;
        // The same arguments as the listing runs, with --json appended.
        args.push_back("--json");
        ToolResult result = sDiscover(args);
        EXPECT_EQ(c.status, result.status) << c.name << "\n" << result.err;
        json document = OneJsonDocument(result.out);
        // Each port is checked to be a nonzero unsigned number and then removed, since simulators
        // pick their own ports; the modules are then sorted by serial string, so the expected
        // lists are written in that order.
        if (document.contains("modules")) {
            for (json& m : document["modules"]) {
                EXPECT_TRUE(m.contains("port") && m["port"].is_number_unsigned() && m["port"] != 0)
                    << c.name << ": " << m.dump();
                m.erase("port");
            }
            std::sort(document["modules"].begin(), document["modules"].end(),
                      [](const json& a, const json& b) { return a["serial"] < b["serial"]; });
        }
        EXPECT_EQ(c.document, document) << c.name;
        // In JSON mode the search line goes to stderr, leaving stdout for the document alone.
        EXPECT_NE(std::string::npos, result.err.find("Searching for Vuviridor")) << c.name;
    }
}

} // namespace

// InitGoogleTest first strips gtest's own flags; the namespace is entered before any test or
// thread runs, and its result is checked inside each test by REQUIRE_NAMESPACE.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    gNamespace = NetNamespace_Enter();
    return RUN_ALL_TESTS();
}
