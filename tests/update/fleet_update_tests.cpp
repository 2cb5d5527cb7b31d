// Updating a rack in one command: the real Updater with -U --all (or -d A,B)
// against simulated modules on the emulated USB bus and over TCP/IP (in a
// network namespace of this process's own), each checking every byte it gets.
#include <gtest/gtest.h>

#include <umockdev.h>

#include <signal.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "EmulatedUsbBus.h"
#include "LocalUpdateServer.h"
#include "NetNamespace.h"
#include "OneJsonDocument.h"
#include "RunTool.h"
#include "SimulatedTcpipModule.h"
#include "UpdateSupport.h"
#include "UsbFrontEnd.h"

using namespace updatetest;

namespace {

int gNamespace = NETNS_SKIP;

constexpr uint32_t kUpToDate = 0x40F5849B;
constexpr uint32_t kOnUsb = 0x40F5849C;

vzsim::ModuleIdentity sModule(uint32_t serial, uint32_t build) {
    vzsim::ModuleIdentity id;
    id.serial = serial;
    id.model = kModel;
    id.build = build;
    id.version = build == 2000 ? 0x2F010300 : 0x2F010200;
    id.name = "Bench";
    return id;
}

std::string sHex(uint32_t serial) {
    char text[16];
    snprintf(text, sizeof(text), "%08X", serial);
    return text;
}

// The summary line of a module: its serial number first.
std::string sSummaryLine(const std::string& out, uint32_t serial) {
    const std::string header = "\nSerial    Model";
    const size_t table = out.rfind(header);
    if (table == std::string::npos) return "";
    const size_t at = out.find("\n" + sHex(serial) + "  ", table + 1);
    if (at == std::string::npos) return "";
    return out.substr(at + 1, out.find('\n', at + 1) - at - 1);
}

bool sHas(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class Fleet : public EmulatedUsbBus {
  protected:
    void SetUp() override {
        EmulatedUsbBus::SetUp();
        if (gNamespace != 0) GTEST_FAIL() << "no network namespace here";
    }
    void unplugAll() override {
        usb.clear();
        usbModels.clear();
        tcp.clear();
    }
    // Build 2000 of the module is in the store.
    vzsim::UpgradeConfig stored(uint32_t serial) {
        BirdSpec spec;
        spec.serial = serial;
        vzsim::UpgradeConfig c;
        c.chunkSize = 1024;
        c.restartMs = 300;
        c.expected = ModuleImages(spec);
        WriteBytes(home / ("updater/" + sHex(serial) + "/2000.bird"), ModuleBird(spec));
        return c;
    }
    Upgrade startTcp(uint32_t serial, uint32_t build, vzsim::UpgradeFaults faults = {}) {
        tcp.push_back(std::make_unique<TcpipModule>(sModule(serial, build)));
        TcpipModule& module = *tcp.back();
        vzsim::UpgradeConfig c = stored(serial);
        c.faults = faults;
        Upgrade u = InstallUpgrade(module.model, *module.model.primary(), c);
        module.start();
        return u;
    }
    Upgrade plugUsb(uint32_t serial, uint32_t build, vzsim::UpgradeFaults faults = {}) {
        usbModels.push_back(std::make_unique<vzsim::ModuleModel>(sModule(serial, build)));
        vzsim::ModuleModel& model = *usbModels.back();
        vzsim::UpgradeConfig c = stored(serial);
        c.faults = faults;
        Upgrade u = InstallUpgrade(model, *model.primary(), c);
        usb.push_back(std::make_unique<vzsim::UsbFrontEnd>(testbed, model));
        std::string error;
        EXPECT_TRUE(usb.back()->plug(&error)) << error;
        return u;
    }
    ToolResult run(std::vector<std::string> args) {
        std::vector<std::string> argv = {UPDATER_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        for (std::string a : {"-i", home.path().c_str(), "-u", "http://127.0.0.1:1/cgi/u"})
            argv.push_back(a);
        return runOnBus(argv, home.path());
    }
    // A mixed rack: one to update over TCP/IP, one already on the build, and
    // one on USB that takes the image but restarts into its old firmware.
    void mixedRack() {
        toUpdate = startTcp(kSerial, 1000);
        upToDate = startTcp(kUpToDate, 2000);
        vzsim::UpgradeFaults startsOld;
        startsOld.startsOld = true;
        failing = plugUsb(kOnUsb, 1000, startsOld);
    }

    std::vector<std::unique_ptr<vzsim::ModuleModel>> usbModels;
    std::vector<std::unique_ptr<vzsim::UsbFrontEnd>> usb;
    std::vector<std::unique_ptr<TcpipModule>> tcp;
    ScratchDir home;
    Upgrade toUpdate, upToDate, failing;
};

// Every module found gets what it needs; one failure stops no other; the
// summary says how each ended and the status is 1 because one failed.
TEST_F(Fleet, AllUpdatesWhatIsBehindAndSaysHowEachEnded) {
    mixedRack();
    ToolResult result = run({"-U", "--all"});
    EXPECT_EQ(1, result.status) << result.out << result.err;

    vzsim::UpgradeStats stats = toUpdate.stats();
    EXPECT_TRUE(stats.firmwareMatches) << stats.note;
    EXPECT_EQ(2000u, toUpdate.identity().build);
    EXPECT_EQ(0u, upToDate.stats().inits) << "a module on the build is left alone";
    EXPECT_TRUE(failing.stats().firmwareMatches) << failing.stats().note;
    EXPECT_EQ(1000u, failing.identity().build);

    const std::string updated = sSummaryLine(result.out, kSerial);
    EXPECT_TRUE(sHas(updated, "1000 -> 2000") && sHas(updated, "  updated")) << result.out;
    EXPECT_TRUE(sHas(sSummaryLine(result.out, kUpToDate), "up to date")) << result.out;
    EXPECT_TRUE(sHas(sSummaryLine(result.out, kOnUsb),
                     "failed: Module 40F5849C came back running build 1000 (1.2.0), not build "
                     "2000 (1.3.0)"))
        << result.out;
    // Off a terminal every line names its module.
    EXPECT_TRUE(sHas(result.out, "40F5849A: Transferring firmware block 1 of 2")) << result.out;
    EXPECT_TRUE(sHas(result.err, "40F5849C: Module 40F5849C came back running build 1000"))
        << result.err;
}

// A dry run says what would be done and sends no module a single upgrade request.
TEST_F(Fleet, DryRunTouchesNothing) {
    mixedRack();
    ToolResult result = run({"-U", "--all", "--dry-run"});
    EXPECT_EQ(0, result.status) << result.out << result.err;
    for (const Upgrade* upgrade : {&toUpdate, &upToDate, &failing})
        EXPECT_EQ(0u, upgrade->stats().inits);
    EXPECT_TRUE(sHas(sSummaryLine(result.out, kSerial), "would update")) << result.out;
    EXPECT_TRUE(sHas(sSummaryLine(result.out, kOnUsb), "would update")) << result.out;
    EXPECT_TRUE(sHas(sSummaryLine(result.out, kUpToDate), "up to date")) << result.out;
}

// --json: one document on standard output, one entry per module, field by
// field; every line goes to standard error.
TEST_F(Fleet, JsonDocumentHasOneEntryPerModule) {
    mixedRack();
    ToolResult result = run({"-U", "--all", "--json"});
    EXPECT_EQ(1, result.status) << result.out << result.err;
    const nlohmann::json doc = OneJsonDocument(result.out);
    ASSERT_TRUE(doc.contains("modules")) << result.out;
    std::map<std::string, nlohmann::json> bySerial;
    for (const nlohmann::json& module : doc["modules"])
        bySerial[module["serial"].get<std::string>()] = module;
    ASSERT_EQ(3u, bySerial.size()) << result.out;

    const nlohmann::json& updated = bySerial[sHex(kSerial)];
    EXPECT_EQ("updated", updated["result"]);
    EXPECT_EQ(1000, updated["build_before"]);
    EXPECT_EQ(2000, updated["build_after"]);
    EXPECT_TRUE(updated["cause"].is_null());
    EXPECT_GT(updated["seconds"].get<double>(), 0.0);
    EXPECT_EQ("Power Base+", updated["model"]);

    const nlohmann::json& same = bySerial[sHex(kUpToDate)];
    EXPECT_EQ("up to date", same["result"]);
    EXPECT_EQ(2000, same["build_before"]);
    EXPECT_EQ(2000, same["build_after"]);

    const nlohmann::json& failed = bySerial[sHex(kOnUsb)];
    EXPECT_EQ("failed", failed["result"]);
    EXPECT_EQ(1000, failed["build_after"]);
    EXPECT_NE(std::string::npos,
              failed["cause"].get<std::string>().find("came back running build 1000"));
    EXPECT_FALSE(doc["error"].is_null()) << "a failed run says why";
    EXPECT_TRUE(sHas(result.err, "40F5849A: Transferring firmware block 1 of 2")) << result.err;
}

// Modules named with -d: only those, and one that is not there fails alone.
TEST_F(Fleet, NamedModulesOnlyAndOneMissing) {
    mixedRack();
    ToolResult result = run({"-U", "-d", sHex(kSerial) + ",12345678", "--no-verify"});
    EXPECT_EQ(1, result.status) << result.out << result.err;
    EXPECT_EQ(2000u, toUpdate.identity().build);
    EXPECT_EQ(0u, failing.stats().inits) << "not named";
    EXPECT_TRUE(sHas(sSummaryLine(result.out, 0x12345678), "failed: not found")) << result.out;
}

// Ctrl+C stops every module at its own safe point, says so at once, ends with
// 130, and the same command run again completes the rack.
TEST_F(Fleet, CtrlCStopsEachSafelyAndARerunCompletes) {
    toUpdate = startTcp(kSerial, 1000);
    Upgrade other = startTcp(kUpToDate, 1000);
    const std::vector<std::string> argv = {UPDATER_PATH, "-U",  "--all",
                                           "-t",         "TCP", "-i",
                                           home.path(),  "-u",  "http://127.0.0.1:1/cgi/u"};
    bool sent = false;
    ToolResult stopped =
        RunToolWatching(argv, {"HOME=" + home.path()}, [&](int pid, const ToolResult& sofar) {
            if (!sent && sHas(sofar.out, ": Starting Load on Device")) {
                kill(pid, SIGINT);
                sent = true;
            }
        });
    ASSERT_TRUE(sent) << stopped.out;
    EXPECT_EQ(130, stopped.status) << stopped.out << stopped.err;
    EXPECT_TRUE(sHas(stopped.err, "Interrupted: each module stops at its next safe point"))
        << stopped.err;

    ToolResult rerun = RunTool(argv, {"HOME=" + home.path()});
    EXPECT_EQ(0, rerun.status) << rerun.out << rerun.err;
    EXPECT_EQ(2000u, toUpdate.identity().build);
    EXPECT_EQ(2000u, other.identity().build);
}

// On a terminal each module being updated has one line, redrawn in place.
TEST_F(Fleet, OneLinePerModuleOnATerminal) {
    toUpdate = startTcp(kSerial, 1000);
    Upgrade other = startTcp(kUpToDate, 1000);
    ToolResult result = RunOnTerminal({UPDATER_PATH, "-U", "--all", "-t", "TCP", "-i", home.path(),
                                       "-u", "http://127.0.0.1:1/cgi/u"},
                                      {"HOME=" + home.path()});
    EXPECT_EQ(0, result.status) << result.out;
    EXPECT_EQ(2000u, toUpdate.identity().build);
    EXPECT_EQ(2000u, other.identity().build);
    // Back up over the block, then each module's line anew.
    EXPECT_TRUE(sHas(result.out, "\033[2A")) << result.out;
    EXPECT_TRUE(sHas(result.out, "\r\033[K40F5849A  updated")) << result.out;
    EXPECT_TRUE(sHas(result.out, "\r\033[K40F5849B  updated")) << result.out;
    EXPECT_TRUE(sHas(result.out, "40F5849A  [")) << "a progress bar";
    // Lines are not said one by one.
    EXPECT_FALSE(sHas(result.out, "40F5849A: ")) << result.out;
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    gNamespace = NetNamespace_Enter();
    return RUN_ALL_TESTS();
}
