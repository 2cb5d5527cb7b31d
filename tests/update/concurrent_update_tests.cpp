// Two updates at once, of two modules, by two Updater processes: both on the
// emulated USB bus, one on USB and one over TCP/IP, or both over TCP/IP (in a
// network namespace of this process's own). Each must succeed, and neither may disturb the
// other: each module sees exactly one update, and checks every byte of it.
#include <gtest/gtest.h>

#include <umockdev.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "EmulatedUsbBus.h"
#include "LocalUpdateServer.h"
#include "NetNamespace.h"
#include "RunTool.h"
#include "SimulatedTcpipModule.h"
#include "UpdateSupport.h"
#include "UsbFrontEnd.h"

using namespace updatetest;

namespace {

int gNamespace = NETNS_SKIP;

constexpr uint32_t kOtherSerial = 0x40F5849B;

vzsim::ModuleIdentity sModule(uint32_t serial) {
    vzsim::ModuleIdentity id;
    id.serial = serial;
    id.model = kModel;
    id.build = 1000;
    id.version = 0x2F010200;
    id.name = "Bench";
    return id;
}

std::string sHex(uint32_t serial) {
    char text[16];
    snprintf(text, sizeof(text), "%08X", serial);
    return text;
}

class TwoUpdates : public EmulatedUsbBus {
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
    Upgrade plugUsb(uint32_t serial) {
        usbModels.push_back(std::make_unique<vzsim::ModuleModel>(sModule(serial)));
        vzsim::ModuleModel& model = *usbModels.back();
        Upgrade u = InstallUpgrade(model, *model.primary(), config(serial));
        usb.push_back(std::make_unique<vzsim::UsbFrontEnd>(testbed, model));
        std::string error;
        EXPECT_TRUE(usb.back()->plug(&error)) << error;
        return u;
    }
    Upgrade startTcp(uint32_t serial) {
        tcp.push_back(std::make_unique<TcpipModule>(sModule(serial)));
        TcpipModule& module = *tcp.back();
        Upgrade u = InstallUpgrade(module.model, *module.model.primary(), config(serial));
        module.start();
        return u;
    }
    vzsim::UpgradeConfig config(uint32_t serial) {
        BirdSpec spec;
        spec.serial = serial;
        spec.firmwareBytes = 20000; // long enough for the two transfers to overlap
        vzsim::UpgradeConfig c;
        c.chunkSize = 1024;
        c.expected = ModuleImages(spec);
        WriteBytes(files / (sHex(serial) + ".bird"), ModuleBird(spec));
        return c;
    }
    // The second process starts with five more descriptors open: umockdev
    // names a process's uevent socket after its descriptor number, and a
    // second process with the same number would take the first one's events
    // (a kernel sends them to both).
    std::future<ToolResult> update(uint32_t serial, bool second) {
        std::vector<std::string> argv = {UPDATER_PATH, "-U",
                                         "-d",         sHex(serial),
                                         "-f",         files / (sHex(serial) + ".bird"),
                                         "-i",         home.path(),
                                         "-u",         "http://127.0.0.1:1/cgi/u"};
        if (second)
            argv.insert(argv.begin(), {"/bin/sh", "-c",
                                       "exec \"$0\" \"$@\" 5</dev/null 6</dev/null 7</dev/null "
                                       "8</dev/null 9</dev/null"});
        std::string where = home.path();
        return std::async(std::launch::async, [argv, where] { return runOnBus(argv, where); });
    }
    static void expectUpdated(const ToolResult& result, const Upgrade& upgrade) {
        EXPECT_EQ(0, result.status) << result.out << result.err;
        vzsim::UpgradeStats stats = upgrade.stats();
        EXPECT_EQ(1u, stats.inits) << "one update, and only its own";
        EXPECT_EQ(1u, stats.loads);
        EXPECT_TRUE(stats.loaderMatches) << stats.note;
        EXPECT_TRUE(stats.firmwareMatches) << stats.note;
        EXPECT_EQ(2000u, upgrade.identity().build);
    }
    // Both tools run at once; each must update its own module.
    void updateBoth(const Upgrade& first, const Upgrade& second) {
        std::future<ToolResult> a = update(kSerial, false);
        std::future<ToolResult> b = update(kOtherSerial, true);
        expectUpdated(a.get(), first);
        expectUpdated(b.get(), second);
    }

    std::vector<std::unique_ptr<vzsim::ModuleModel>> usbModels;
    std::vector<std::unique_ptr<vzsim::UsbFrontEnd>> usb;
    std::vector<std::unique_ptr<TcpipModule>> tcp;
    ScratchDir home, files;
};

TEST_F(TwoUpdates, BothOnUsb) {
    Upgrade first = plugUsb(kSerial);
    Upgrade second = plugUsb(kOtherSerial);
    updateBoth(first, second);
}

TEST_F(TwoUpdates, OneOnUsbOneOverTcpip) {
    Upgrade onUsb = plugUsb(kSerial);
    Upgrade overTcpip = startTcp(kOtherSerial);
    updateBoth(onUsb, overTcpip);
}

// Both look for their module on the network at the same time.
TEST_F(TwoUpdates, BothOverTcpip) {
    Upgrade first = startTcp(kSerial);
    Upgrade second = startTcp(kOtherSerial);
    updateBoth(first, second);
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    gNamespace = NetNamespace_Enter();
    return RUN_ALL_TESTS();
}
