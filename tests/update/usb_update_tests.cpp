// The update command over USB, the default transport, against a simulated
// module on an emulated device (umockdev). The module leaves the bus when its
// loader starts and comes back under the same serial number, then leaves again
// on the reboot and returns running the new build. The tool runs as a child
// under the preload library and is served by this process's emulated device.
#include <gtest/gtest.h>

#include <umockdev.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <ostream>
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
    Upgrade upgrade = plug();
    ToolResult result = run({"-U", "-d", kSerialText, "-f", file, "-X", "1"});
    ASSERT_EQ(0, result.status) << result.out << result.err;
    // Standard error says what the tool waited for, once; the trace says what was done.
    EXPECT_EQ(1u, Count(Lines(result.err), "waiting for 40F5849A to restart, up to 20 s"))
        << result.err;
    EXPECT_NE(std::string::npos, result.err.find("Updated device firmware: " +
                                                 std::string(kSerialText) + " from " + file + "\n"))
        << result.err;
    EXPECT_TRUE(InOrder(Lines(result.out), {"Starting Load on Device",
                                            "Transferring firmware block 1 of 2, 5004 bytes",
                                            "Transferred 2 blocks, 7508 total bytes"}))
        << result.out;
    EXPECT_EQ("Module 40F5849A now runs build 2000 (1.3.0)", Lines(result.out).back())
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

// A module that takes the whole image but comes back on its old firmware was
// not updated: status 1, what it runs, and nothing recorded.
TEST_F(UsbUpdate, ComingBackOnTheOldBuildIsAFailedUpdate) {
    std::string file = bird();
    vzsim::UpgradeConfig config;
    config.faults.startsOld = true;
    Upgrade upgrade = plug(config);
    ToolResult result = run({"-U", "-d", kSerialText, "-f", file});
    EXPECT_EQ(1, result.status) << result.out << result.err;
    EXPECT_NE(std::string::npos,
              result.err.find("Module 40F5849A came back running build 1000 (1.2.0), not build "
                              "2000 (1.3.0): the new firmware did not start"))
        << result.err;
    EXPECT_TRUE(upgrade.stats().firmwareMatches) << upgrade.stats().note;
    EXPECT_EQ("", SettingsValue(settings(), "LATEST_TRANSFER"));
}

// A module that cannot be reached says why: another program holds it, or it
// does not answer (as one still restarting from an update would not).
TEST_F(UsbUpdate, ConnectFailuresSayWhy) {
    std::string file = bird();
    struct Case {
        const char* name;
        bool plugged;
        int claimErrno;
        const char* cause;
    } cases[] = {
        {"held by another program", true, EBUSY, "module 40F5849A is in use by another program\n"},
        {"not there", false, 0, "no answer; if it was just updated it may still be restarting\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unplugAll();
        if (c.plugged) {
            vzsim::UsbDeviceSpec shape;
            shape.claimErrno = c.claimErrno;
            plug({}, shape);
        }
        ToolResult result = run({"-U", "-d", kSerialText, "-f", file});
        EXPECT_EQ(1, result.status);
        EXPECT_NE(
            std::string::npos,
            result.err.find(std::string("Failed to connect to module [40F5849A]\n") + c.cause))
            << result.err;
    }
}

// A loader that restarts the module re-enumerates; one that runs in place
// keeps the link. Both must get the firmware as whole byte strings, with and
// without pooled packets.
struct LoaderShape {
    const char* name;
    bool keepsLink;
    bool pooled;
};

void PrintTo(const LoaderShape& shape, std::ostream* os) {
    *os << shape.name;
}

class UsbLoaderShapes : public UsbUpdate, public ::testing::WithParamInterface<LoaderShape> {};

TEST_P(UsbLoaderShapes, FirmwareTakesTheFastPath) {
    std::string file = bird();
    vzsim::UpgradeConfig config;
    config.chunkSize = 1024;
    config.loaderKeepsLink = GetParam().keepsLink;
    config.pooledPackets = GetParam().pooled;
    Upgrade upgrade = plug(config);
    ToolResult result = run({"-U", "-d", kSerialText, "-f", file});
    ASSERT_EQ(0, result.status) << result.out << result.err;
    vzsim::UpgradeStats stats = upgrade.stats();
    EXPECT_TRUE(stats.firmwareMatches) << stats.note;
    EXPECT_EQ(8u, stats.ueiChunks) << "every firmware chunk as one byte string";
}

INSTANTIATE_TEST_SUITE_P(AroundTheLoader, UsbLoaderShapes,
                         ::testing::Values(LoaderShape{"DropsItsLinkUEI", false, false},
                                           LoaderShape{"KeepsItsLinkUEI", true, false},
                                           LoaderShape{"DropsItsLinkPooled", false, true},
                                           LoaderShape{"KeepsItsLinkPooled", true, true}),
                         [](const ::testing::TestParamInfo<LoaderShape>& info) {
                             return std::string(info.param.name);
                         });

// Over USB a loader may come back as the default-serial recovery loader: the
// firmware goes to it. Any other serial number is not looked for, and a
// module that never comes back stops the update before the firmware phase.
struct ReturnCase {
    const char* name;
    const char* fault;
    bool succeeds;
    const char* error;
};

void PrintTo(const ReturnCase& c, std::ostream* os) {
    *os << c.name;
}

class UsbLoaderReturns : public UsbUpdate, public ::testing::WithParamInterface<ReturnCase> {};

TEST_P(UsbLoaderReturns, OnlyTheModuleOrTheDefaultLoaderGetsFirmware) {
    const ReturnCase& c = GetParam();
    std::string file = bird();
    vzsim::UpgradeConfig config;
    ASSERT_TRUE(vzsim::parseUpgradeFault(c.fault, &config.faults));
    Upgrade upgrade = plug(config);
    ToolResult result = run({"-U", "-d", kSerialText, "-f", file});
    EXPECT_EQ(c.succeeds ? 0 : 1, result.status) << result.out << result.err;
    vzsim::UpgradeStats stats = upgrade.stats();
    EXPECT_EQ(1u, stats.loads);
    if (c.succeeds) {
        EXPECT_TRUE(stats.firmwareMatches) << stats.note;
        EXPECT_EQ(file, SettingsValue(settings(), "LATEST_TRANSFER"));
    } else {
        EXPECT_NE(std::string::npos, result.err.find(c.error)) << result.err;
        EXPECT_EQ(0u, stats.writes + stats.ueiChunks);
        EXPECT_EQ("", SettingsValue(settings(), "LATEST_TRANSFER"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    AfterTheLoader, UsbLoaderReturns,
    ::testing::Values(ReturnCase{"AsTheDefaultLoader", "return-as=CBFFBBEF", true, ""},
                      ReturnCase{"UnderAnotherSerial", "return-as=12345678", false,
                                 "Firmware update failed [25, aErrConnection]: the module did "
                                 "not come back after the loader started"},
                      ReturnCase{"Never", "never-return", false,
                                 "Firmware update failed [25, aErrConnection]: the module did "
                                 "not come back after the loader started"}),
    [](const ::testing::TestParamInfo<ReturnCase>& info) { return std::string(info.param.name); });

// Another module sits in the default-serial loader on the same bus (bricked
// and waiting for recovery, or being updated by someone else). Only a loader
// at the port where our module was is ours: the other gets nothing, whether
// ours comes back as that loader, under its own serial number a while later,
// or not at all.
struct NeighbourCase {
    const char* name;
    const char* fault; // of our module
    bool awayOnRestart;
    bool succeeds;
};

void PrintTo(const NeighbourCase& c, std::ostream* os) {
    *os << c.name;
}

class UsbBesideAnotherLoader : public UsbUpdate,
                               public ::testing::WithParamInterface<NeighbourCase> {
  protected:
    void unplugAll() override {
        other.reset();
        otherModel.reset();
        UsbUpdate::unplugAll();
    }
    // A module in the default-serial loader at port 1 of the bus.
    Upgrade plugOther() {
        vzsim::ModuleIdentity id;
        id.serial = 0xCBFFBBEF;
        id.model = kModel;
        id.name = "Recovery loader";
        otherModel = std::make_unique<vzsim::ModuleModel>(id);
        vzsim::UpgradeConfig config;
        config.loaderRunning = true;
        Upgrade u = InstallUpgrade(*otherModel, *otherModel->primary(), config);
        vzsim::UsbDeviceSpec at;
        at.port = 1;
        other = std::make_unique<vzsim::UsbFrontEnd>(testbed, *otherModel, at);
        std::string error;
        EXPECT_TRUE(other->plug(&error)) << error;
        return u;
    }
    std::unique_ptr<vzsim::ModuleModel> otherModel;
    std::unique_ptr<vzsim::UsbFrontEnd> other;
};

TEST_P(UsbBesideAnotherLoader, TheOtherModuleGetsNothing) {
    const NeighbourCase& c = GetParam();
    Upgrade neighbour = plugOther();
    std::string file = bird();
    vzsim::UpgradeConfig config;
    if (*c.fault) {
        ASSERT_TRUE(vzsim::parseUpgradeFault(c.fault, &config.faults));
    }
    config.restartMs = 2000;
    vzsim::UsbDeviceSpec shape;
    shape.awayOnRestart = c.awayOnRestart;
    Upgrade upgrade = plug(config, shape);
    ToolResult result = run({"-U", "-d", kSerialText, "-f", file});
    EXPECT_EQ(c.succeeds ? 0 : 1, result.status) << result.out << result.err;
    if (c.succeeds) {
        EXPECT_TRUE(upgrade.stats().firmwareMatches) << upgrade.stats().note;
    } else {
        EXPECT_NE(std::string::npos,
                  result.err.find("the module did not come back after the loader started"))
            << result.err;
    }
    vzsim::UpgradeStats untouched = neighbour.stats();
    EXPECT_EQ(0u, untouched.inits + untouched.prepares + untouched.dataPackets +
                      untouched.ueiChunks + untouched.writes + untouched.loads + untouched.reboots);
    EXPECT_TRUE(other->plugged());
}

INSTANTIATE_TEST_SUITE_P(
    OnOneBus, UsbBesideAnotherLoader,
    ::testing::Values(NeighbourCase{"OursBackAsTheDefaultLoader", "return-as=CBFFBBEF", false,
                                    true},
                      NeighbourCase{"OursBackUnderItsOwnSerialLater", "", true, true},
                      NeighbourCase{"OursNeverBack", "never-return", false, false}),
    [](const ::testing::TestParamInfo<NeighbourCase>& info) {
        return std::string(info.param.name);
    });

} // namespace
