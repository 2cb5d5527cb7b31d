// The real Updater recovers through the simulated i.MX boot ROM, over the
// emulated HID device (-s USB) and over a pseudo-terminal: the loader goes into
// the ROM's RAM, the ROM jumps to it and leaves, the loader comes up on USB as
// a module that gives its chip identifier (option 39) and takes firmware
// through the upgrade protocol. The tool runs as a child under the preload
// library; the ROM and the loader are served by this process.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <umockdev.h>

#include <memory>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "EmulatedUsbBus.h"
#include "HidRomFrontEnd.h"
#include "ImxRomModel.h"
#include "LocalUpdateServer.h"
#include "PtyRomFrontEnd.h"
#include "RecoveryLoader.h"
#include "UpdateSupport.h"
#include "UsbFrontEnd.h"

using namespace updatetest;

namespace {

constexpr uint32_t kEntry = 0x20000400;
constexpr uint32_t kStartedEntry = 0x20002000;
const char* kReversedId = "[ D0D1D2D3 C0C1C2C3 B0B1B2B3 A0A1A2A3 ]";

// A recovery image: the loader for RAM and, for one device, its firmware.
// With a start block the loader goes to kStartedEntry and starts there;
// without one it goes to kEntry, where the tool starts it by default.
std::vector<uint8_t> RecoveryBird(uint32_t serial, bool withFirmware, bool withStart,
                                  size_t loaderBytes = 6000) {
    BirdWriter writer;
    writer.Info(3000, "0.9.0", serial, aDefs_GetModelName(kModel));
    writer.Loader(withStart ? kStartedEntry : kEntry, FirmwareImage(loaderBytes, 7));
    if (withStart) writer.LoaderStart(kStartedEntry);
    if (withFirmware)
        writer.Firmware(0x8000, FirmwareImage(5000, 8)).Firmware(0x20000, FirmwareImage(2500, 9));
    return writer.Build();
}

// The default recovery image, as a download leaves it in the store.
std::string StoreDefaultImage(const ScratchDir& home, size_t loaderBytes = 6000) {
    WriteBytes(home / "updater/CBFFBBEF/3000.bird", RecoveryBird(0, false, false, loaderBytes));
    home.write("updater/CBFFBBEF/.settings", "LATEST_DOWNLOAD=3000.bird\n");
    return home / "updater/CBFFBBEF/3000.bird";
}

// What the update server has for a recovery with nothing but a port: the
// default recovery image, and for the chip identifier build 2000 of 40F5849A.
// The loader the ROM starts expects those.
imxrom::LoaderSpec ServeRecovery(const ScratchDir& root) {
    WriteBytes(root / "CBFFBBEF/3001.bird", RecoveryBird(0, false, false));
    WriteBytes(root / "40F5849A/2000.bird", RecoveryBird(kSerial, true, false));
    root.write(".recovery", "D0D1D2D3 C0C1C2C3 B0B1B2B3 A0A1A2A3 40F5849A 2000\n");
    imxrom::LoaderSpec images;
    images.recoveryBird = root / "CBFFBBEF/3001.bird";
    images.firmwareBird = root / "40F5849A/2000.bird";
    return images;
}

class ImxRecovery : public EmulatedUsbBus, public ::testing::WithParamInterface<bool> {
  protected:
    bool overHid() const { return GetParam(); }

    void unplugAll() override {
        hidRom.reset();
        ptyRom.reset();
        loader.reset();
    }

    // The ROM on its transport, and the loader it will start.
    void startRom(imxrom::RomConfig config = {}, imxrom::LoaderSpec images = {}) {
        rom = std::make_unique<imxrom::ImxRomModel>(config);
        loader = std::make_unique<imxrom::RecoveryLoader>(testbed, images);
        loader->attach(*rom);
        std::string error;
        if (overHid()) {
            hidRom = std::make_unique<imxrom::HidRomFrontEnd>(testbed, *rom);
            loader->atPortOf(*hidRom);
            ASSERT_TRUE(hidRom->plug(&error)) << error;
            port = "USB";
        } else {
            // Paced like a real line at the rate the tool sets.
            ptyRom = std::make_unique<imxrom::PtyRomFrontEnd>(*rom, true);
            ASSERT_TRUE(ptyRom->start(files / "ttyIMX", &error)) << error;
            port = ptyRom->ptyPath();
        }
    }

    ToolResult run(std::vector<std::string> args,
                   const std::string& server = "http://127.0.0.1:1/cgi/u") {
        std::vector<std::string> argv = {UPDATER_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"-i", home.path(), "-u", server});
        return runOnBus(argv, home.path());
    }

    // The ROM took the loader of this image whole and started it.
    void expectLoaderRan(const std::string& bird, uint32_t entry = kEntry) {
        BirdFile file(bird);
        std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_LOADER);
        ASSERT_EQ(1u, blocks.size());
        EXPECT_EQ(std::vector<uint8_t>(blocks[0].data + 4, blocks[0].data + blocks[0].length),
                  rom->image(entry));
        imxrom::RomStats stats = rom->stats();
        EXPECT_EQ(1u, stats.jumps);
        EXPECT_EQ(entry, stats.jumpAddress);
        EXPECT_TRUE(loader->appeared()) << loader->note();
        EXPECT_TRUE(loader->loaderMatches()) << loader->note();
        // The ROM left its bus (or line) for the loader.
        if (overHid())
            EXPECT_FALSE(hidRom->plugged());
        else
            EXPECT_TRUE(ptyRom->hungUp());
    }

    std::unique_ptr<imxrom::ImxRomModel> rom;
    std::unique_ptr<imxrom::RecoveryLoader> loader;
    std::unique_ptr<imxrom::HidRomFrontEnd> hidRom;
    std::unique_ptr<imxrom::PtyRomFrontEnd> ptyRom;
    std::string port;
    ScratchDir home, files;
};

// The fingerprint command with nothing but a port: the default recovery image
// from the store, the loader under CBFFBBEF, the identifier words in reverse
// order, and the loader reset afterwards.
TEST_P(ImxRecovery, FingerprintThroughTheRecoveryLoader) {
    std::string bird = StoreDefaultImage(home);
    imxrom::LoaderSpec images;
    images.recoveryBird = bird;
    startRom({}, images);
    ToolResult result = run({"-N", "-s", port});
    ASSERT_EQ(0, result.status) << result.out << result.err;
    EXPECT_EQ(1u, Count(Lines(result.out), kReversedId)) << result.out;
    // What took the time is said once on standard error.
    EXPECT_EQ(1u, Count(Lines(result.err), "waiting for the recovery loader to appear on USB as "
                                           "[CBFFBBEF], up to 15 s"))
        << result.err;
    expectLoaderRan(bird);
    EXPECT_EQ(0xCBFFBBEFu, loader->serial());
    EXPECT_EQ(1u, loader->restarts());
}

// Recovery of one device from its own file: the loader comes up under the
// device's serial number, then the firmware goes to it through the upgrade
// protocol.
TEST_P(ImxRecovery, RecoverFirmwareFromAFile) {
    std::string bird = files / "device.bird";
    WriteBytes(bird, RecoveryBird(kSerial, true, true));
    imxrom::LoaderSpec images;
    images.recoveryBird = bird;
    images.firmwareBird = bird;
    startRom({}, images);
    ToolResult result = run({"-U", "-t", "RECOVER", "-s", port, "-d", kSerialText, "-f", bird});
    ASSERT_EQ(0, result.status) << result.out << result.err;
    expectLoaderRan(bird, kStartedEntry);
    EXPECT_EQ(kSerial, loader->serial());
    vzsim::UpgradeStats upgrade = loader->upgrade();
    EXPECT_TRUE(upgrade.firmwareChecked);
    EXPECT_TRUE(upgrade.firmwareMatches) << upgrade.note;
    EXPECT_EQ(1u, upgrade.reboots);
    EXPECT_TRUE(InOrder(Lines(result.out), {"Transferring firmware block 1 of 2, 5004 bytes",
                                            "Transferred 2 blocks, 7508 total bytes"}))
        << result.out;
    EXPECT_NE(std::string::npos, result.out.find("Update time: ")) << result.out;
}

// Nothing but a port: the default recovery image comes from the server (with
// the display muted), the server names device and build for the chip
// identifier, and that build's firmware goes to the loader.
TEST_P(ImxRecovery, RecoverWithTheServersAnswer) {
    ScratchDir root;
    LocalUpdateServer server(root.path());
    startRom({}, ServeRecovery(root));
    ToolResult result = run({"-U", "-t", "RECOVER", "-s", port}, server.url());
    ASSERT_EQ(0, result.status) << result.out << result.err;
    expectLoaderRan(root / "CBFFBBEF/3001.bird");
    EXPECT_EQ(0xCBFFBBEFu, loader->serial());
    EXPECT_TRUE(loader->upgrade().firmwareMatches) << loader->upgrade().note;
    EXPECT_EQ("3001.bird",
              SettingsValue(ReadText(home / "updater/CBFFBBEF/.settings"), "LATEST_DOWNLOAD"));
    EXPECT_EQ(std::string::npos, result.out.find("Retrieving build 3001")) << result.out;
    EXPECT_NE(std::string::npos, result.out.find("Retrieving build 2000")) << result.out;
}

// A ROM that misbehaves fails the command with the cause, and nothing starts.
TEST_P(ImxRecovery, RomFaults) {
    struct Case {
        const char* name;
        imxrom::RomFaults faults;
        const char* message;
        size_t loaderBytes = 6000;
    } cases[] = {
        {"silent",
         {.silent = true},
         "Recovery loader block 1 failed: the boot ROM does not answer"},
        {"wrong completion",
         {.completion = 0x12345678},
         "Recovery loader block 1 failed: no completion status after the transfer"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // A serial line that stops taking bytes (HID reports always go through);
    // more than a pty holds, so the line fills up.
    if (!overHid())
        all.push_back({"stall",
                       {.stall = true},
                       "Recovery loader block 1 failed: the boot ROM stopped taking data",
                       256 * 1024});
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        StoreDefaultImage(home, c.loaderBytes);
        imxrom::RomConfig config;
        config.faults = c.faults;
        startRom(config);
        ToolResult result = run({"-N", "-s", port});
        EXPECT_EQ(1, result.status) << result.out;
        EXPECT_NE(std::string::npos, result.err.find(c.message)) << result.err;
        EXPECT_NE(std::string::npos, result.err.find("Got no response from chip")) << result.err;
        EXPECT_EQ(0u, rom->stats().jumps);
        EXPECT_FALSE(loader->appeared());
        unplugAll();
    }
}

// The ROM runs the loader but nothing comes up on USB: the tool looks for it a
// bounded number of times (about 15 s) and fails.
TEST_P(ImxRecovery, LoaderNeverAppears) {
    StoreDefaultImage(home);
    startRom();
    rom->onJump(nullptr);
    ToolResult result = run({"-N", "-s", port});
    EXPECT_EQ(1, result.status) << result.out;
    EXPECT_NE(std::string::npos,
              result.err.find("The recovery loader did not appear on USB as [CBFFBBEF]"))
        << result.err;
    EXPECT_EQ(1u, rom->stats().jumps);
}

// Another module already sits in the default-serial loader on the bus
// (bricked and waiting, or being recovered by someone else): it is not the one
// the jump started, so it gets nothing. Over HID ours comes up where the ROM
// was; over a serial line ours is the one loader that arrived.
TEST_P(ImxRecovery, AnotherModuleInTheDefaultLoaderGetsNothing) {
    vzsim::ModuleIdentity id;
    id.serial = 0xCBFFBBEF;
    id.name = "Recovery loader";
    id.chipId[0] = 0x0BADC0DE;
    vzsim::ModuleModel otherModel(id);
    vzsim::UpgradeConfig loaderRunning;
    loaderRunning.loaderRunning = true;
    Upgrade other = InstallUpgrade(otherModel, *otherModel.primary(), loaderRunning);
    vzsim::UsbDeviceSpec at;
    at.port = 1;
    vzsim::UsbFrontEnd otherDevice(testbed, otherModel, at);
    std::string error;
    ASSERT_TRUE(otherDevice.plug(&error)) << error;

    ScratchDir root;
    LocalUpdateServer server(root.path());
    startRom({}, ServeRecovery(root));
    ToolResult result = run({"-U", "-t", "RECOVER", "-s", port}, server.url());
    EXPECT_EQ(0, result.status) << result.out << result.err;
    EXPECT_TRUE(loader->upgrade().firmwareMatches) << loader->upgrade().note;
    if (overHid()) {
        EXPECT_EQ(hidRom->portPath(), loader->portPath());
    }
    vzsim::UpgradeStats untouched = other.stats();
    EXPECT_EQ(0u, untouched.inits + untouched.prepares + untouched.ueiChunks + untouched.writes +
                      untouched.loads + untouched.reboots);
    unplugAll();
}

INSTANTIATE_TEST_SUITE_P(Transports, ImxRecovery, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Hid" : "Pty"; });

// Refusals that need no ROM at all.
class ImxRecoveryRefusal : public EmulatedUsbBus {
  protected:
    void unplugAll() override {}
    ScratchDir home;
};

TEST_F(ImxRecoveryRefusal, NoRomAndFileWithoutSerial) {
    std::string bird = StoreDefaultImage(home);
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-N", "-s", "USB"}, "No i.MX boot ROM found on USB (1FC9:0130)"},
        {{"-N", "-s", "USB", "-f", bird},
         "Add serial number or remove the bird filename to use a default recovery image."},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {UPDATER_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {"-i", home.path(), "-u", "http://127.0.0.1:1/cgi/u"});
        ToolResult result = runOnBus(argv, home.path());
        EXPECT_EQ(1, result.status) << result.out;
        EXPECT_NE(std::string::npos, result.err.find(c.message)) << result.err;
    }
}

// Two chips wait in their boot ROMs on one bus: the tool cannot know which
// one the user means, so it sends neither a single command.
TEST_F(ImxRecoveryRefusal, TwoBootRomsOnTheBus) {
    StoreDefaultImage(home);
    imxrom::ImxRomModel first(imxrom::RomConfig{}), second(imxrom::RomConfig{});
    imxrom::HidRomFrontEnd firstDevice(testbed, first), secondDevice(testbed, second);
    std::string error;
    ASSERT_TRUE(firstDevice.plug(&error)) << error;
    ASSERT_TRUE(secondDevice.plug(&error)) << error;
    ToolResult result = runOnBus(
        {UPDATER_PATH, "-N", "-s", "USB", "-i", home.path(), "-u", "http://127.0.0.1:1/cgi/u"},
        home.path());
    EXPECT_EQ(1, result.status) << result.out;
    EXPECT_NE(std::string::npos,
              result.err.find("More than one i.MX boot ROM found on USB (1FC9:0130)"))
        << result.err;
    EXPECT_TRUE(first.stats().commands.empty());
    EXPECT_TRUE(second.stats().commands.empty());
}

} // namespace

int main(int argc, char** argv) {
    prctl(PR_SET_TIMERSLACK, 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
