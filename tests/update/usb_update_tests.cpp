// The update command over USB, the default transport, against a simulated
// module on an emulated device (umockdev). The module leaves the bus when its
// loader starts and comes back under the same serial number, then leaves again
// on the reboot and returns running the new build. The tool runs as a child
// under the preload library and is served by this process's emulated device.
#include <gtest/gtest.h>

#include <umockdev.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "EmulatedUsbBus.h"
#include "LocalUpdateServer.h"
#include "RunTool.h"
#include "UpdateSupport.h"
#include "UsbModuleBus.h"
#include "UsbFrontEnd.h"
#include "aStream_USBDevice.h"

using namespace updatetest;

namespace {

class UsbUpdate : public UsbModuleBus {
  protected:
    std::string settings() const {
        return ReadText(home.path() + "/updater/" + kSerialText + "/.settings");
    }
};

TEST_F(UsbUpdate, ModuleRestartsIntoItsLoaderAndComesBackWithTheNewBuild) {
    std::string file = bird();
    Upgrade upgrade = plug(file);
    ToolResult result = run({"-U", "-d", kSerialText, "-f", file});
    ASSERT_EQ(0, result.status) << result.out << result.err;
    EXPECT_TRUE(InOrder(Lines(result.out), {"Starting Load on Device",
                                            "Transferring firmware block 1 of 2, 5004 bytes",
                                            "Transferred 2 blocks, 7508 total bytes"}))
        << result.out;
    vzsim::UpgradeStats stats = upgrade.stats();
    EXPECT_TRUE(stats.loaderMatches) << stats.note;
    EXPECT_TRUE(stats.firmwareMatches) << stats.note;
    EXPECT_GT(stats.ueiChunks, 0u);
    EXPECT_EQ(file, SettingsValue(settings(), "LATEST_TRANSFER"));
    EXPECT_TRUE(device->plugged());

    ToolResult listing = run({"-D"});
    EXPECT_NE(std::string::npos,
              listing.out.find("40F5849A  02       02      Power Base+    1.3.0 (      2000)"))
        << listing.out;
}

// A module whose loader never shows up again: the tool looks for it a bounded
// number of times and fails without recording anything.
TEST_F(UsbUpdate, ModuleThatNeverComesBack) {
    std::string file = bird();
    vzsim::UpgradeConfig config;
    config.faults.neverReturn = true;
    Upgrade upgrade = plug(file, config);
    ToolResult result = run({"-U", "-d", kSerialText, "-f", file});
    EXPECT_EQ(1, result.status) << result.out;
    EXPECT_NE(std::string::npos, result.err.find("Firmware update failed")) << result.err;
    EXPECT_EQ(1u, upgrade.stats().loads);
    EXPECT_EQ(0u, upgrade.stats().writes);
    EXPECT_EQ("", SettingsValue(settings(), "LATEST_TRANSFER"));
    EXPECT_FALSE(device->plugged());
}

} // namespace
