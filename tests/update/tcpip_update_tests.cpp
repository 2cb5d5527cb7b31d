// The update command of the real Updater executable against simulated modules
// reached over TCP/IP, inside a network namespace of this process's own (the
// tool runs as a child and inherits it). The modules check the loader and
// firmware bytes they receive against the BIRD file they expect.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "DiscoveryResponder.h"
#include "LocalUpdateServer.h"
#include "NetNamespace.h"
#include "OneJsonDocument.h"
#include "SimulatedTcpipModule.h"
#include "RouterModel.h"
#include "RunTool.h"
#include "SimConfig.h"
#include "TcpFrontEnd.h"
#include "UpdateSupport.h"

using namespace updatetest;

namespace {

int gNamespace = NETNS_SKIP;

vzsim::ModuleIdentity sIdentity(uint32_t serial, uint8_t address, uint32_t build) {
    vzsim::ModuleIdentity id;
    id.serial = serial;
    id.address = address;
    id.model = kModel;
    id.version = 0x2F010200;
    id.build = build;
    id.name = "Bench";
    return id;
}

class TcpipUpdate : public ::testing::Test {
  protected:
    void SetUp() override {
        if (gNamespace != 0) GTEST_FAIL() << "no network namespace here";
    }

    // A module with the upgrade command that expects the images of `images`.
    Upgrade module(vzsim::UpgradeConfig config = {}, const BirdSpec& images = {}) {
        sim = std::make_unique<TcpipModule>(sIdentity(kSerial, 2, 1000));
        config.expected = ModuleImages(images);
        Upgrade u = InstallUpgrade(sim->model, *sim->model.primary(), config);
        sim->start();
        return u;
    }
    std::string bird(const BirdSpec& lspec, const std::string& name = "2000.bird") {
        std::string path = files / name;
        WriteBytes(path, ModuleBird(lspec));
        return path;
    }
    ToolResult run(std::vector<std::string> args, const std::string& url = "") {
        std::vector<std::string> argv = {UPDATER_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        for (std::string a : {"-i", home.path().c_str(), "-u",
                              url.empty() ? "http://127.0.0.1:1/cgi/u" : url.c_str()})
            argv.push_back(a);
        return RunTool(argv, {"HOME=" + home.path()});
    }
    // As run, with watch seeing the tool's pid and output as it comes.
    ToolResult runWatching(std::vector<std::string> args,
                           const std::function<void(int, const ToolResult&)>& watch) {
        std::vector<std::string> argv = {UPDATER_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        for (std::string a : {"-i", home.path().c_str(), "-u", "http://127.0.0.1:1/cgi/u"})
            argv.push_back(a);
        return RunToolWatching(argv, {"HOME=" + home.path()}, watch);
    }
    std::string settingsPath() const {
        return home.path() + "/updater/" + kSerialText + "/.settings";
    }
    std::string settings() const { return ReadText(settingsPath()); }
    // An entry from an earlier transfer, to see that failures leave it alone.
    void earlierTransfer() {
        WriteBytes(settingsPath(), {});
        std::ofstream(settingsPath()) << "LATEST_TRANSFER=1000.bird\n"
                                      << "LAST_TRANSFER_DATE=Mon Dec  7 10:00:00 2026\n";
    }

    ScratchDir home, files;
    std::unique_ptr<TcpipModule> sim;
};

// On a terminal the loader's transfer shows the same progress bar as the
// firmware's, from its first 26-byte piece to the whole block.
TEST_F(TcpipUpdate, LoaderTransferShowsItsProgressOnATerminal) {
    std::string file = bird({});
    Upgrade upgrade = module();
    ToolResult result = RunOnTerminal({UPDATER_PATH, "-U", "-d", kSerialText, "-f", file, "-i",
                                       home.path(), "-u", "http://127.0.0.1:1/cgi/u"},
                                      {"HOME=" + home.path()});
    ASSERT_EQ(0, result.status) << result.out;
    const std::string& screen = result.out;
    size_t from = screen.find("Transferring loader block 1 of 1, 704 bytes");
    size_t to = screen.find("Transferred 1 blocks, 704 total bytes");
    ASSERT_NE(std::string::npos, from) << screen;
    ASSERT_NE(std::string::npos, to) << screen;
    const std::string loader = screen.substr(from, to - from);
    EXPECT_NE(std::string::npos, loader.find("(  3% )")) << loader;
    EXPECT_NE(std::string::npos, loader.find("(100% )")) << loader;
    EXPECT_TRUE(upgrade.stats().firmwareMatches) << upgrade.stats().note;
}

// The three ways a chunk can travel: whole as a UEI byte string (the default,
// with pooled packets), in 26-byte DATA packets when -m is off, and in DATA
// packets when the module does not offer option 10.
struct DataPath {
    const char* name;
    std::vector<std::string> options;
    bool moduleOffersUEI;
    bool expectUEI;
};

void PrintTo(const DataPath& path, std::ostream* os) {
    *os << path.name;
}

class UpdateFromFile : public TcpipUpdate, public ::testing::WithParamInterface<DataPath> {};

TEST_P(UpdateFromFile, SendsLoaderAndFirmwareAndRecordsTheTransfer) {
    const DataPath& path = GetParam();
    std::string file = bird({});
    vzsim::UpgradeConfig config;
    config.ueiData = path.moduleOffersUEI;
    config.chunkSize = 1024;
    Upgrade upgrade = module(config);

    std::vector<std::string> args = {"-U", "-d", kSerialText, "-f", file};
    args.insert(args.end(), path.options.begin(), path.options.end());
    ToolResult result = run(args);
    ASSERT_EQ(0, result.status) << result.out << result.err;

    std::vector<std::string> lines = Lines(result.out);
    EXPECT_TRUE(InOrder(lines, {"Updating from Birdfile: " + file, "Transferring loader to device",
                                "Transferring loader block 1 of 1, 704 bytes",
                                "Transferred 1 blocks, 704 total bytes", "Starting Load on Device",
                                "Transferring firmware block 1 of 2, 5004 bytes",
                                "Transferring firmware block 2 of 2, 2504 bytes",
                                "Transferred 2 blocks, 7508 total bytes"}))
        << result.out;
    // The module came back and was asked what it runs.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(0u, lines[lines.size() - 2].rfind("Update time: ", 0)) << result.out;
    EXPECT_EQ("Module 40F5849A now runs build 2000 (1.3.0)", lines.back()) << result.out;

    vzsim::UpgradeStats stats = upgrade.stats();
    EXPECT_TRUE(stats.loaderMatches) << stats.note;
    EXPECT_TRUE(stats.firmwareMatches) << stats.note;
    EXPECT_EQ(2000u, upgrade.identity().build);
    EXPECT_EQ(0x2F010300u, upgrade.identity().version);
    // Chunks of 1024 and the rest, each written with its own count.
    std::vector<uint16_t> counts = {1024, 1024, 1024, 1024, 904, 1024, 1024, 452};
    EXPECT_EQ(counts, stats.writeCounts);
    if (path.expectUEI) {
        // The loader always goes in DATA packets; each firmware chunk is one byte string.
        EXPECT_EQ(8u, stats.ueiChunks);
        EXPECT_EQ(27u, stats.dataPackets);
    } else {
        EXPECT_EQ(0u, stats.ueiChunks);
        EXPECT_EQ(27u + 4 * 40 + 35 + 2 * 40 + 18, stats.dataPackets) << "26-byte pieces";
    }
    EXPECT_EQ(file, SettingsValue(settings(), "LATEST_TRANSFER"));
    EXPECT_FALSE(SettingsValue(settings(), "LAST_TRANSFER_DATE").empty());
}

INSTANTIATE_TEST_SUITE_P(DataPaths, UpdateFromFile,
                         ::testing::Values(DataPath{"UEIBytes", {}, true, true},
                                           DataPath{"PlainPackets", {"-m", "0"}, true, false},
                                           DataPath{"ModuleWithoutUEIBytes", {}, false, false}),
                         [](const ::testing::TestParamInfo<DataPath>& info) {
                             return std::string(info.param.name);
                         });

// What modules differ in around the loader start and in their timing. Each
// shape must still get its firmware on the fast path, as whole chunks in byte
// strings, and nothing left over from waiting for the loader may be taken
// for an answer.
struct ModuleShape {
    const char* name;
    bool loaderKeepsLink;
    bool pooledPackets;
    unsigned replyDelayMs;
    unsigned heartbeatMs;
};

void PrintTo(const ModuleShape& shape, std::ostream* os) {
    *os << shape.name;
}

class ModuleShapes : public TcpipUpdate, public ::testing::WithParamInterface<ModuleShape> {};

TEST_P(ModuleShapes, FirmwareTakesTheFastPath) {
    const ModuleShape& shape = GetParam();
    std::string file = bird({});
    vzsim::UpgradeConfig config;
    config.chunkSize = 1024;
    config.loaderKeepsLink = shape.loaderKeepsLink;
    config.pooledPackets = shape.pooledPackets;
    Upgrade upgrade = module(config);
    vzsim::Faults faults;
    faults.delayMs = shape.replyDelayMs;
    sim->model.setFaults(faults);
    sim->model.setHeartbeatInterval(shape.heartbeatMs);

    ToolResult result = run({"-U", "-d", kSerialText, "-f", file});
    ASSERT_EQ(0, result.status) << result.out << result.err;
    vzsim::UpgradeStats stats = upgrade.stats();
    EXPECT_TRUE(stats.loaderMatches) << stats.note;
    EXPECT_TRUE(stats.firmwareMatches) << stats.note;
    EXPECT_EQ(8u, stats.ueiChunks) << "every firmware chunk as one byte string";
    EXPECT_EQ(27u, stats.dataPackets) << "only the loader in DATA packets";
    EXPECT_EQ(2000u, upgrade.identity().build);
    if (shape.heartbeatMs) {
        EXPECT_EQ(0u, sim->model.stats().heartbeatBadReplies);
    }
}

INSTANTIATE_TEST_SUITE_P(
    AroundTheLoader, ModuleShapes,
    ::testing::Values(ModuleShape{"DropsItsLinkUEI", false, false, 0, 0},
                      ModuleShape{"KeepsItsLinkUEI", true, false, 0, 0},
                      ModuleShape{"DropsItsLinkPooled", false, true, 0, 0},
                      ModuleShape{"KeepsItsLinkPooled", true, true, 0, 0},
                      ModuleShape{"KeepsItsLinkLateReplies", true, true, 30, 0},
                      ModuleShape{"DropsItsLinkLateReplies", false, true, 30, 0},
                      ModuleShape{"KeepsItsLinkHeartbeats", true, true, 0, 20},
                      ModuleShape{"DropsItsLinkHeartbeats", false, true, 0, 20}),
    [](const ::testing::TestParamInfo<ModuleShape>& info) { return std::string(info.param.name); });

// The server's newest build is taken when the store holds it; afterwards the
// discover command shows the module running it.
TEST_F(TcpipUpdate, StoredBuildNamedByTheServer) {
    ScratchDir served;
    std::vector<uint8_t> bytes = ModuleBird({});
    WriteBytes(served / (std::string(kSerialText) + "/2000.bird"), bytes);
    served.write(std::string(kSerialText) + "/.server", "latest=2000\n");
    std::string stored = home.path() + "/updater/" + kSerialText + "/2000.bird";
    WriteBytes(stored, bytes);
    LocalUpdateServer server(served.path());
    Upgrade upgrade = module();

    ToolResult result = run({"-U", "-d", kSerialText}, server.url());
    ASSERT_EQ(0, result.status) << result.out << result.err;
    EXPECT_TRUE(InOrder(Lines(result.out), {"Updating firmware with build: 2000",
                                            "Transferred 2 blocks, 7508 total bytes"}))
        << result.out;
    EXPECT_EQ("2000.bird", SettingsValue(settings(), "LATEST_TRANSFER"));
    EXPECT_TRUE(upgrade.stats().firmwareMatches) << upgrade.stats().note;

    ToolResult listing = run({"-D", "-t", "TCPIP"});
    EXPECT_NE(std::string::npos, listing.out.find("40F5849A  02       02      Power Base+    "
                                                  "1.3.0 (      2000)"))
        << listing.out;
}

// Without a server the store's record of the last download names the build.
TEST_F(TcpipUpdate, LatestDownloadWhenTheServerIsAway) {
    std::string stored = home.path() + "/updater/" + kSerialText + "/2000.bird";
    WriteBytes(stored, ModuleBird({}));
    std::ofstream(settingsPath()) << "LATEST_DOWNLOAD=2000.bird\n";
    Upgrade upgrade = module();
    ToolResult result = run({"-U", "-d", kSerialText});
    ASSERT_EQ(0, result.status) << result.out << result.err;
    EXPECT_TRUE(InOrder(Lines(result.out), {"Updating with the Latest Download",
                                            "Updating firmware with build: 2000"}))
        << result.out;
    EXPECT_EQ("2000.bird", SettingsValue(settings(), "LATEST_TRANSFER"));
    EXPECT_EQ("2000.bird", SettingsValue(settings(), "LATEST_DOWNLOAD"));
    EXPECT_EQ(2000u, upgrade.identity().build);
}

// The main job: download the newest build, then update the module with it.
TEST_F(TcpipUpdate, DownloadThenUpdate) {
    ScratchDir served;
    WriteBytes(served / (std::string(kSerialText) + "/2000.bird"), ModuleBird({}));
    served.write(std::string(kSerialText) + "/.server", "latest=2000\n");
    LocalUpdateServer server(served.path());
    Upgrade upgrade = module();

    ToolResult result = run({"-G", "-U", "-d", kSerialText}, server.url());
    ASSERT_EQ(0, result.status) << result.out << result.err;
    EXPECT_TRUE(InOrder(Lines(result.out),
                        {"Retrieving build 2000", "Build 2000 is valid",
                         "Updating firmware with build: 2000", "Starting Load on Device"}))
        << result.out;
    EXPECT_EQ("2000.bird", SettingsValue(settings(), "LATEST_DOWNLOAD"));
    EXPECT_EQ("2000.bird", SettingsValue(settings(), "LATEST_TRANSFER"));
    EXPECT_EQ(2000u, upgrade.identity().build);
}

// A build that is named and cannot be had ends the run before the module is
// touched, even with the newest build in the store and on the server: no other
// build is taken instead, and none is downloaded.
TEST_F(TcpipUpdate, NamedBuildOrNothing) {
    ScratchDir served;
    std::vector<uint8_t> bytes = ModuleBird({});
    WriteBytes(served / (std::string(kSerialText) + "/2000.bird"), bytes);
    served.write(std::string(kSerialText) + "/.server", "latest=2000\n");
    WriteBytes(home.path() + "/updater/" + kSerialText + "/2000.bird", bytes);
    earlierTransfer();
    const std::string before = settings();
    Upgrade upgrade = module();
    const std::vector<std::vector<std::string>> lines = {
        {"-G", "-U", "-b", "1999"}, // the server does not list it
        {"-U", "-b", "1999"},       // the store does not hold it
        {"-U", "-b", "199O"},       // no build number
        {"-G", "-U", "-b", "199O"},
    };
    for (const auto& line : lines) {
        LocalUpdateServer server(served.path());
        std::vector<std::string> args = line;
        args.insert(args.end(), {"-d", kSerialText});
        ToolResult result = run(args, server.url());
        const std::string shown = line[line.size() - 2] + " " + line.back();
        EXPECT_EQ(1, result.status) << shown << "\n" << result.out << result.err;
        EXPECT_EQ(std::string::npos, server.requests().find("op=bird")) << server.requests();
        EXPECT_EQ(0u, upgrade.stats().inits) << shown;
        EXPECT_EQ(1000u, upgrade.identity().build) << shown;
        EXPECT_EQ(before, settings()) << shown;
    }
}

// A generic image leaves the file with serial number 0; the module receives
// its own serial number at the image's serial address and descriptor.
TEST_F(TcpipUpdate, GenericImageGetsTheSerialNumber) {
    BirdSpec lspec;
    lspec.generic = true;
    std::string file = bird(lspec);
    Upgrade upgrade = module({}, lspec);
    ToolResult result = run({"-U", "-d", kSerialText, "-f", file});
    ASSERT_EQ(0, result.status) << result.out << result.err;
    vzsim::UpgradeStats stats = upgrade.stats();
    EXPECT_TRUE(stats.firmwareChecked);
    EXPECT_TRUE(stats.firmwareMatches) << stats.note;
    EXPECT_EQ(2000u, upgrade.identity().build);
}

// A file for another device is refused before anything is sent.
TEST_F(TcpipUpdate, FileForAnotherDeviceIsRefused) {
    BirdSpec lspec;
    lspec.serial = 0x11111111;
    std::string file = bird(lspec);
    Upgrade upgrade = module({}, lspec);
    earlierTransfer();
    std::string before = settings();
    ToolResult result = run({"-U", "-d", kSerialText, "-f", file});
    EXPECT_EQ(1, result.status);
    EXPECT_NE(std::string::npos, result.err.find("Birdfile failed validation")) << result.err;
    EXPECT_EQ(0u, upgrade.stats().inits);
    EXPECT_EQ(before, settings());
}

// Through a router: the member's address is found on the router's network,
// the member is updated over the router's link and routing is switched off
// again afterwards.
TEST_F(TcpipUpdate, ModuleBehindARouter) {
    const uint32_t router = 0xD272031D;
    std::string file = bird({});
    sim = std::make_unique<TcpipModule>(sIdentity(router, 4, 500));
    vzsim::ModuleDevice& member =
        vzsim::addRouterMember(sim->model, sIdentity(kSerial, 0x40, 1000));
    vzsim::makeRouter(sim->model);
    vzsim::UpgradeConfig config;
    config.expected = ModuleImages({});
    Upgrade upgrade = InstallUpgrade(sim->model, member, config);
    sim->start();

    ToolResult result = run({"-U", "-d", kSerialText, "-r", "D272031D", "-f", file});
    ASSERT_EQ(0, result.status) << result.out << result.err;
    EXPECT_EQ("Module 40F5849A now runs build 2000 (1.3.0)", Lines(result.out).back())
        << result.out;
    vzsim::UpgradeStats stats = upgrade.stats();
    EXPECT_TRUE(stats.loaderMatches) << stats.note;
    EXPECT_TRUE(stats.firmwareMatches) << stats.note;
    EXPECT_EQ(2000u, upgrade.identity().build);
    EXPECT_EQ(0u,
              sim->model.locked([](vzsim::ModuleModel& m) { return m.primary()->values()[20]; }));
}

// Faults of the module: what the tool shows, whether it succeeds, and that a
// failure leaves the device's settings as they were.
struct FaultCase {
    const char* name;
    const char* fault;
    bool succeeds;
    std::vector<std::string> expectedLines; // on stdout, in this order
    std::string error;                      // on stderr when it fails
    int retries;                            // highest "  Retry %d" shown
    bool retriesAtMost = false;             // fewer may be shown (a race decides)
    bool noFirmware = false;                // not one firmware request may go out
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateFaults : public TcpipUpdate, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(UpdateFaults, EndAsExpected) {
    const FaultCase& c = GetParam();
    std::string file = bird({});
    vzsim::UpgradeConfig config;
    ASSERT_TRUE(vzsim::parseUpgradeFault(c.fault, &config.faults));
    config.chunkSize = 1024;
    Upgrade upgrade = module(config);
    earlierTransfer();
    std::string before = settings();

    ToolResult result = run({"-U", "-d", kSerialText, "-f", file});
    std::vector<std::string> lines = Lines(result.out);
    EXPECT_EQ(c.succeeds ? 0 : 1, result.status) << result.out << result.err;
    EXPECT_TRUE(InOrder(lines, c.expectedLines)) << result.out;
    for (int r = 1; r <= 4; r++) {
        unsigned shown = Count(lines, "  Retry " + std::to_string(r));
        if (c.retriesAtMost)
            EXPECT_LE(shown, r <= c.retries ? 1u : 0u) << r << "\n" << result.out;
        else
            EXPECT_EQ(r <= c.retries ? 1u : 0u, shown) << r << "\n" << result.out;
    }
    if (c.noFirmware) {
        vzsim::UpgradeStats stats = upgrade.stats();
        EXPECT_EQ(1u, stats.prepares) << "the loader block's only";
        EXPECT_EQ(0u, stats.ueiChunks + stats.writes + stats.reboots);
    }
    if (c.succeeds) {
        EXPECT_TRUE(upgrade.stats().firmwareMatches) << upgrade.stats().note;
        EXPECT_EQ(file, SettingsValue(settings(), "LATEST_TRANSFER"));
    } else {
        EXPECT_NE(std::string::npos, result.err.find(c.error)) << result.err;
        EXPECT_EQ(before, settings());
        EXPECT_EQ(1000u, upgrade.identity().build);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Module, UpdateFaults,
    ::testing::Values(
        // The block whose sum was wrong goes again.
        FaultCase{"WrongSumOnce",
                  "wrong-sum-once",
                  true,
                  {"Transferring firmware block 1 of 2, 5004 bytes", "  Retry 1",
                   "Transferring firmware block 2 of 2, 2504 bytes"},
                  "",
                  1},
        // A miscounted piece is resent at once; no block retry.
        FaultCase{"WrongCountOnce", "wrong-count-once", true, {"Starting Load on Device"}, "", 0},
        // The connection drops after two chunks; the stream reconnects, mostly
        // before the next chunk leaves (nothing lost), else the block goes again.
        FaultCase{"DroppedConnection",
                  "drop-after=2",
                  true,
                  {"Transferring firmware block 1 of 2, 5004 bytes"},
                  "",
                  1,
                  true},
        // The module also refuses connections for a while: the stream's one
        // reconnect fails, so the block goes again on a link made afresh.
        FaultCase{"AwayAfterADrop",
                  "away-after=2",
                  true,
                  {"Transferring firmware block 1 of 2, 5004 bytes", "  Retry 1",
                   "Transferring firmware block 2 of 2, 2504 bytes"},
                  "",
                  1},
        FaultCase{
            "PrepareRefused",
            "refuse-prepare",
            false,
            {"Transferring loader block 1 of 1, 704 bytes", "Transferred 0 blocks, 0 total bytes"},
            "Firmware update failed [29, aErrInvalidOption]: loader block 1 of 1: the module "
            "refused the block at 10000000 (status 1)",
            0},
        // Resends of a miscounted piece are bounded.
        FaultCase{"CountAlwaysWrong",
                  "wrong-count-always",
                  false,
                  {"Transferred 0 blocks, 0 total bytes"},
                  "Firmware update failed [24, aErrPacket]: loader block 1 of 1: the module took "
                  "25 of 26 bytes at byte 0, 9 times in a row",
                  0},
        // A chunk size of 0 is refused; the block is tried five times.
        FaultCase{"ZeroChunkSize",
                  "zero-chunk-size",
                  false,
                  {"Transferring firmware block 1 of 2, 5004 bytes", "  Retry 4",
                   "Transferred 0 blocks, 0 total bytes"},
                  "Firmware update failed [13, aErrRange]: firmware block 1 of 2 (5 attempts): the "
                  "module asked for chunks of 0 bytes",
                  4},
        // A module that never lets its link go after the reboot request: the wait
        // for the drop is bounded (20 s).
        FaultCase{"RebootIgnored",
                  "ignore-reboot",
                  false,
                  {"Transferred 2 blocks, 7508 total bytes"},
                  "The module did not restart after the reboot request\nFirmware update failed "
                  "[18, aErrTimeout]: reboot: the link did not drop within 20 s of REBOOT",
                  0},
        // After the loader started, whatever answers must be the module being
        // updated; over TCP/IP not even the default-serial loader is.
        FaultCase{"ComesBackUnderAnotherSerial",
                  "return-as=12345678",
                  false,
                  {"Starting Load on Device"},
                  "Firmware update failed [3, aErrNotFound]: module 12345678 answered after the "
                  "loader started, not 40F5849A; no firmware was sent",
                  0,
                  false,
                  true},
        FaultCase{"ComesBackAsTheDefaultLoader",
                  "return-as=CBFFBBEF",
                  false,
                  {"Starting Load on Device"},
                  "module CBFFBBEF answered after the loader started, not 40F5849A",
                  0,
                  false,
                  true},
        // All went out and was taken, but the module restarted into its old
        // firmware: no update, and nothing recorded.
        FaultCase{"RestartsIntoTheOldFirmware",
                  "starts-old",
                  false,
                  {"Transferred 2 blocks, 7508 total bytes"},
                  "Module 40F5849A came back running build 1000 (",
                  0},
        FaultCase{"NeverComesBack",
                  "never-return",
                  false,
                  {"Starting Load on Device"},
                  "Firmware update failed [25, aErrConnection]: the module did not come back "
                  "after the loader started",
                  0,
                  false,
                  true}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// vzsim takes the upgrade settings from its JSON file as from its flags.
// Ctrl+C in each phase of an update: the tool says at once what happens, stops
// where the module is left in a state the next run recovers from, records
// nothing and ends with 130; the same command run again completes the update.
struct Interruption {
    const char* name;
    const char* line;   // the phase has begun once standard output shows this
    const char* notice; // what standard error says at once
    bool twice;         // a second Ctrl+C once the first was answered
    const char* again;  // what standard error says to the second
    unsigned loads;     // LOAD requests the module had when the tool stopped
    size_t written;     // firmware chunks written by then (at most, after a second Ctrl+C)
    bool firmwareIn;    // the module restarted into the new firmware before the tool stopped
};

void PrintTo(const Interruption& i, std::ostream* os) {
    *os << i.name;
}

class Interrupted : public TcpipUpdate, public ::testing::WithParamInterface<Interruption> {};

TEST_P(Interrupted, StopsSafelyAndARerunCompletes) {
    const Interruption& when = GetParam();
    std::string file = bird({});
    vzsim::UpgradeConfig config;
    config.chunkSize = 256; // many chunks: a second Ctrl+C lands inside the first block
    // The tool ends as the module goes to restart, as after any update; the
    // rerun must not find it away.
    if (when.firmwareIn) config.restartMs = 0;
    Upgrade upgrade = module(config);
    // Slow replies keep each phase going well past the moment its line shows.
    vzsim::Faults slow;
    slow.delayMs = 25;
    sim->model.setFaults(slow);
    earlierTransfer();

    const std::vector<std::string> args = {"-U", "-d", kSerialText, "-f", file};
    int signals = 0;
    ToolResult result = runWatching(args, [&](int pid, const ToolResult& sofar) {
        if (signals == 0 && sofar.out.find(when.line) != std::string::npos) {
            kill(pid, SIGINT);
            signals++;
        } else if (when.twice && signals == 1 && sofar.err.find(when.notice) != std::string::npos) {
            kill(pid, SIGINT);
            signals++;
        }
    });
    ASSERT_EQ(when.twice ? 2 : 1, signals) << result.out << result.err;
    EXPECT_EQ(130, result.status) << result.out << result.err;
    EXPECT_NE(std::string::npos, result.err.find(when.notice)) << result.err;
    if (when.twice) {
        EXPECT_NE(std::string::npos, result.err.find(when.again)) << result.err;
    }
    EXPECT_EQ("1000.bird", SettingsValue(settings(), "LATEST_TRANSFER")) << "nothing recorded";

    vzsim::UpgradeStats stats = upgrade.stats();
    EXPECT_EQ(when.loads, stats.loads);
    EXPECT_EQ(when.firmwareIn ? 1u : 0u, stats.reboots);
    EXPECT_EQ(when.firmwareIn ? 2000u : 1000u, upgrade.identity().build)
        << "the old firmware stays until a whole update";
    // The firmware is 20 chunks and 10: a first Ctrl+C lets the block finish,
    // a second stops inside it.
    if (when.twice) {
        EXPECT_LT(stats.writeCounts.size(), when.written);
    } else {
        EXPECT_EQ(when.written, stats.writeCounts.size());
    }

    sim->model.setFaults({});
    ToolResult rerun = run(args);
    ASSERT_EQ(0, rerun.status) << rerun.out << rerun.err;
    stats = upgrade.stats();
    EXPECT_TRUE(stats.firmwareMatches) << stats.note;
    EXPECT_EQ(2000u, upgrade.identity().build);
    EXPECT_EQ(file, SettingsValue(settings(), "LATEST_TRANSFER"));
}

INSTANTIATE_TEST_SUITE_P(
    EachPhase, Interrupted,
    ::testing::Values(
        Interruption{"BeforeTheLoader", "Updating from Birdfile: ",
                     "the module was not changed; stopping now", false, "", 0, 0, false},
        Interruption{"DuringTheLoader", "Transferring loader block 1 of 1",
                     "stopping after this loader block; the module keeps its firmware", false, "",
                     0, 0, false},
        Interruption{"WaitingForTheLoader", "Starting Load on Device",
                     "stopping once the module's loader answers; the module stays in its loader",
                     false, "", 1, 0, false},
        Interruption{"DuringTheFirmware", "Transferring firmware block 1 of 2",
                     "stopping after this firmware block; the module stays in its loader", false,
                     "", 1, 20, false},
        Interruption{"TwiceDuringTheFirmware", "Transferring firmware block 1 of 2",
                     "stopping after this firmware block; the module stays in its loader", true,
                     "Interrupted again: stopping after this chunk", 1, 20, false},
        Interruption{"AfterTheFirmware", "Transferred 2 blocks",
                     "the firmware is in; stopping once the module restarts into it", false, "", 1,
                     30, true}),
    [](const ::testing::TestParamInfo<Interruption>& info) {
        return std::string(info.param.name);
    });

// --no-verify ends the update when the module restarts: what it then runs is
// not asked, and the transfer is recorded.
TEST_F(TcpipUpdate, NoVerifyLeavesTheRestartUnchecked) {
    std::string file = bird({});
    vzsim::UpgradeConfig config;
    config.faults.startsOld = true;
    Upgrade upgrade = module(config);
    ToolResult result = run({"-U", "-d", kSerialText, "-f", file, "--no-verify"});
    ASSERT_EQ(0, result.status) << result.out << result.err;
    EXPECT_EQ(0u, Lines(result.out).back().rfind("Update time: ", 0)) << result.out;
    EXPECT_EQ(std::string::npos, result.err.find("restart into build")) << result.err;
    EXPECT_EQ(file, SettingsValue(settings(), "LATEST_TRANSFER"));
}

// --json: one document when the update ends, saying what the module ran before
// and after; every line of the update goes to stderr. The time taken varies, so
// it is checked for being there and left out of the comparison.
TEST_F(TcpipUpdate, JsonDocument) {
    using nlohmann::json;
    ScratchDir served;
    WriteBytes(served / (std::string(kSerialText) + "/2000.bird"), ModuleBird({}));
    served.write(std::string(kSerialText) + "/.server", "latest=2000\n");
    const std::string stored = home.path() + "/updater/" + kSerialText + "/2000.bird";
    struct Case {
        const char* name;
        bool otherDevice; // the file names another serial number
        bool startsOld;
        std::vector<std::string> args;
        int status;
        json document;
    } cases[] = {
        {"updated",
         false,
         false,
         {"-U"},
         0,
         {{"serial", kSerialText},
          {"result", "updated"},
          {"build", 2000},
          {"build_before", 1000},
          {"build_after", 2000},
          {"version_after", "1.3.0"},
          {"cause", nullptr}}},
        {"unchecked",
         false,
         true,
         {"-U", "--no-verify"},
         0,
         {{"serial", kSerialText},
          {"result", "updated"},
          {"build", 2000},
          {"build_before", 1000},
          {"build_after", nullptr},
          {"version_after", nullptr},
          {"cause", nullptr}}},
        {"back on the old build",
         false,
         true,
         {"-U"},
         1,
         {{"serial", kSerialText},
          {"result", "failed"},
          {"build", 2000},
          {"build_before", 1000},
          {"build_after", 1000},
          {"version_after", "1.2.0"},
          {"cause", "Module 40F5849A came back running build 1000 (1.2.0), not build 2000 "
                    "(1.3.0): the new firmware did not start"},
          {"error", "Module 40F5849A came back running build 1000 (1.2.0), not build 2000 "
                    "(1.3.0): the new firmware did not start"}}},
        {"file for another device",
         true,
         false,
         {"-U"},
         1,
         {{"serial", kSerialText},
          {"result", "failed"},
          {"build", 2000},
          {"build_before", 1000},
          {"build_after", nullptr},
          {"version_after", nullptr},
          {"cause", "Birdfile failed validation"},
          {"error", "Birdfile failed validation"}}},
        // Both commands' fields in the one document.
        {"downloaded, then updated",
         false,
         false,
         {"-G", "-U"},
         0,
         {{"serial", kSerialText},
          {"build", 2000},
          {"file", stored},
          {"result", "updated"},
          {"build_before", 1000},
          {"build_after", 2000},
          {"version_after", "1.3.0"},
          {"cause", nullptr}}},
    };
    for (const Case& c : cases) {
        LocalUpdateServer server(served.path(), {"--quiet"});
        vzsim::UpgradeConfig config;
        config.faults.startsOld = c.startsOld;
        BirdSpec file;
        if (c.otherDevice) file.serial = 0x11111111;
        Upgrade upgrade = module(config, file);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-d", kSerialText, "--json"});
        // -G stores the build -U then takes; alone, -U is given the file.
        if (args[0] != "-G") args.insert(args.end(), {"-f", bird(file)});
        ToolResult result = run(args, server.url());
        EXPECT_EQ(c.status, result.status) << c.name << "\n" << result.err;
        json document = OneJsonDocument(result.out);
        EXPECT_TRUE(document.contains("seconds") && document["seconds"].is_number() &&
                    document["seconds"] >= 0)
            << c.name << ": " << document.dump();
        document.erase("seconds");
        EXPECT_EQ(c.document, document) << c.name;
        EXPECT_NE(std::string::npos, result.err.find("Updating ")) << c.name;
    }
}

TEST(SimulatorUpgradeConfig, JsonKeysAndFaultNames) {
    std::vector<vzsim::SimModuleConfig> modules;
    std::string error;
    ASSERT_TRUE(vzsim::parseConfig(
        R"({"serial": "40F5849A", "tcp": 0, "upgrade": {"expect": {"build": 2000, "version": "1.3.0",
            "loader": [{"address": "0x10000000", "image": "pattern:3"}]}, "ueiData": false,
            "chunkSize": 512, "faults": {"wrongSumOnce": true, "neverReturn": true,
            "ignoreReboot": true, "dropAfterChunks": 3}}})",
        &modules, &error))
        << error;
    ASSERT_EQ(1u, modules.size());
    const vzsim::UpgradeConfig& up = modules[0].upgrade;
    EXPECT_TRUE(up.expected.given);
    EXPECT_EQ(2000u, up.expected.build);
    EXPECT_EQ(0x2F010300u, up.expected.version);
    EXPECT_EQ((std::vector<uint8_t>{1, 8, 15}), up.expected.loader.at(0x10000000));
    EXPECT_FALSE(up.ueiData);
    EXPECT_EQ(512, up.chunkSize);
    EXPECT_TRUE(up.faults.wrongSumOnce);
    EXPECT_TRUE(up.faults.neverReturn);
    EXPECT_TRUE(up.faults.ignoreReboot);
    EXPECT_EQ(3u, up.faults.dropAfterChunks);
    EXPECT_FALSE(up.faults.refusePrepare);

    vzsim::UpgradeFaults faults;
    for (const char* name :
         {"wrong-sum-once", "wrong-count-once", "wrong-count-always", "refuse-prepare",
          "zero-chunk-size", "never-return", "ignore-reboot", "drop-after=2", "return-as=cbffbbef"})
        EXPECT_TRUE(vzsim::parseUpgradeFault(name, &faults)) << name;
    EXPECT_EQ(2u, faults.dropAfterChunks);
    EXPECT_EQ(0xCBFFBBEFu, faults.returnSerial);
    EXPECT_FALSE(vzsim::parseUpgradeFault("drop-after=0", &faults));
    EXPECT_FALSE(vzsim::parseUpgradeFault("return-as=0", &faults));
    EXPECT_FALSE(vzsim::parseUpgradeFault("wrong-sum", &faults));
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    gNamespace = NetNamespace_Enter();
    return RUN_ALL_TESTS();
}
