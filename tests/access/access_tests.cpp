// Devices the tool may not open: a module's USB node that refuses access for
// good (the rules are missing) or only for a while after it appeared (udev had
// not applied the rules yet), and a serial port of another group. The tool runs
// as a child under the umockdev preload library. Root passes every file
// permission check, so main() gives this process (and its children) up the
// capabilities that bypass them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "EmulatedUsbBus.h"
#include "HidRomFrontEnd.h"
#include "ImxRomModel.h"
#include "LocalUpdateServer.h"
#include "NetNamespace.h"
#include "PermissionHint.h"
#include "Recorder.h"
#include "RecoveryLoader.h"
#include "RunTool.h"
#include "UpdateSupport.h"
#include "UsbFrontEnd.h"
#include "UsbModuleBus.h"
#include "aAccess.h"
#include "aStream_Serial.h"

using namespace updatetest;

namespace {

int gNamespace = NETNS_SKIP;

const char* kHint = "Permission denied opening the module's USB device /dev/bus/usb/001/";

// The tool's error lines without the permission hint (its first line and the
// indented advice after it).
std::vector<std::string> sWithoutHint(const std::string& err) {
    std::vector<std::string> kept;
    bool inHint = false;
    for (const std::string& line : Lines(err)) {
        if (line.rfind("Permission denied opening", 0) == 0)
            inHint = true;
        else if (!inHint || line.rfind("  ", 0) != 0)
            inHint = false, kept.push_back(line);
    }
    return kept;
}

size_t sCount(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

class RefusedUsb : public UsbModuleBus {
  protected:
    void SetUp() override {
        UsbModuleBus::SetUp();
        if (gNamespace != 0) GTEST_FAIL() << "no network namespace here";
    }
    // The node refuses opens this long after each plug (-1: for ever).
    Upgrade plugRefusing(int refuseAccessMs) {
        vzsim::UsbDeviceSpec shape;
        shape.refuseAccessMs = refuseAccessMs;
        return plug({}, shape);
    }
};

// A node that never lets the user in: the commands say exactly what they say
// about a module that is not there, exit as they would, and the hint names the
// node once.
TEST_F(RefusedUsb, RefusedForGoodGivesTheHintOnceAndNothingElseChanges) {
    std::string file = bird();
    const std::vector<std::vector<std::string>> commands = {{"-D"},
                                                            {"-U", "-d", kSerialText, "-f", file}};
    std::vector<ToolResult> absent;
    for (const auto& command : commands)
        absent.push_back(run(command));
    plugRefusing(-1);
    for (size_t i = 0; i < commands.size(); i++) {
        SCOPED_TRACE(commands[i][0]);
        ToolResult refused = run(commands[i]);
        EXPECT_EQ(absent[i].status, refused.status);
        EXPECT_EQ(absent[i].out, refused.out);
        EXPECT_EQ(Lines(absent[i].err), sWithoutHint(refused.err)) << refused.err;
        EXPECT_EQ(1u, sCount(refused.err, kHint)) << refused.err;
        EXPECT_EQ(1u, sCount(refused.err, UPDATER_UDEV_RULES)) << refused.err;
        EXPECT_EQ(std::string::npos, absent[i].err.find("Permission denied")) << absent[i].err;
    }
}

// The node lets the user in only a while after each plug, as when udev is
// slow to apply the rules: the tool waits for it, finds the module and says
// nothing about permissions.
TEST_F(RefusedUsb, LateRulesAfterAReplugAreWaitedFor) {
    plugRefusing(1500);
    device->unplug();
    std::string error;
    ASSERT_TRUE(device->plug(&error)) << error;
    ToolResult result = run({"-D"});
    EXPECT_EQ(0, result.status);
    EXPECT_NE(std::string::npos, result.out.find("40F5849A  02       02      Power Base+"))
        << result.out;
    EXPECT_EQ(std::string::npos, result.err.find("Permission denied")) << result.err;
}

// An update across the module's two restarts, each followed by a node that
// refuses opens for a while: it succeeds and no hint is left over.
TEST_F(RefusedUsb, UpdateAcrossRestartsWithLateRules) {
    std::string file = bird();
    Upgrade upgrade = plugRefusing(1000);
    ToolResult result = run({"-U", "-d", kSerialText, "-f", file});
    ASSERT_EQ(0, result.status) << result.out << result.err;
    EXPECT_TRUE(upgrade.stats().firmwareMatches) << upgrade.stats().note;
    EXPECT_EQ(std::string::npos, result.err.find("Permission denied")) << result.err;
}

// The i.MX boot ROM's HID device, with a default recovery image in the store so
// that the fingerprint command gets as far as opening the node.
class RefusedHid : public EmulatedUsbBus {
  protected:
    void SetUp() override {
        EmulatedUsbBus::SetUp();
        const std::string bird = home / "updater/CBFFBBEF/3000.bird";
        BirdWriter writer;
        writer.Info(3000, "0.9.0", 0, aDefs_GetModelName(kModel));
        writer.Loader(0x20000400, FirmwareImage(6000, 7));
        WriteBytes(bird, writer.Build());
        home.write("updater/CBFFBBEF/.settings", "LATEST_DOWNLOAD=3000.bird\n");
        spec.recoveryBird = bird;
    }
    void unplugAll() override {
        rom.reset();
        loader.reset();
    }
    void plugRom(bool refuseAccess) {
        unplugAll();
        model = std::make_unique<imxrom::ImxRomModel>(imxrom::RomConfig{});
        loader = std::make_unique<imxrom::RecoveryLoader>(testbed, spec);
        loader->attach(*model);
        rom = std::make_unique<imxrom::HidRomFrontEnd>(testbed, *model);
        loader->atPortOf(*rom);
        std::string error;
        ASSERT_TRUE(rom->plug(&error, refuseAccess)) << error;
    }
    ToolResult fingerprint() {
        return runOnBus(
            {UPDATER_PATH, "-N", "-s", "USB", "-i", home.path(), "-u", "http://127.0.0.1:1/cgi/u"},
            home.path());
    }
    imxrom::LoaderSpec spec;
    std::unique_ptr<imxrom::ImxRomModel> model;
    std::unique_ptr<imxrom::RecoveryLoader> loader;
    std::unique_ptr<imxrom::HidRomFrontEnd> rom;
    ScratchDir home;
};

// A refused node fails the command exactly as a missing ROM does, and the hint
// names the node once; an accessible one gives the fingerprint and no hint.
TEST_F(RefusedHid, OnlyARefusedNodeGivesTheHint) {
    ToolResult absent = fingerprint();
    ASSERT_NO_FATAL_FAILURE(plugRom(true));
    ToolResult refused = fingerprint();
    EXPECT_EQ(1, refused.status) << refused.out;
    EXPECT_EQ(absent.status, refused.status);
    EXPECT_EQ(absent.out, refused.out);
    EXPECT_EQ(Lines(absent.err), sWithoutHint(refused.err)) << refused.err;
    EXPECT_EQ(1u, sCount(refused.err, "Permission denied opening the boot ROM's HID device " +
                                          rom->node() + "."))
        << refused.err;
    EXPECT_EQ(1u, sCount(refused.err, UPDATER_UDEV_RULES)) << refused.err;
    EXPECT_EQ(0u, model->stats().jumps);

    ASSERT_NO_FATAL_FAILURE(plugRom(false));
    ToolResult open = fingerprint();
    EXPECT_EQ(0, open.status) << open.out << open.err;
    EXPECT_NE(std::string::npos, open.out.find("[ D0D1D2D3 C0C1C2C3 B0B1B2B3 A0A1A2A3 ]"))
        << open.out;
    EXPECT_EQ(std::string::npos, open.err.find("Permission denied")) << open.err;
}

// Serial ports: a refused open is reported as a permission error and noted for
// the hint; a missing port or one that opens leaves no hint.
TEST(SerialAccess, OnlyARefusedPortLeavesAHint) {
    int master = -1, slave = -1;
    char pts[256];
    ASSERT_EQ(0, openpty(&master, &slave, pts, nullptr, nullptr));
    // Named outside /dev, which the preload library may send to a testbed.
    ScratchDir dir;
    const std::string name = dir / "ttyVZ0";
    ASSERT_EQ(0, symlink(pts, name.c_str()));
    struct Case {
        const char* what;
        mode_t mode;
        std::string path;
        aErr expected;
        bool hint;
    } cases[] = {
        {"refused", 0, name, aErrPermission, true},
        {"missing", 0600, dir / "ttyVZ1", aErrNotFound, false},
        {"open", 0600, name, aErrNone, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, fchmod(slave, c.mode));
        aStream* stream = nullptr;
        EXPECT_EQ(c.expected, aStream_CreateSerial(c.path.c_str(), 6, false, 0, 0, &stream));
        if (stream) aStream_Destroy(&stream);
        Recorder display;
        EXPECT_EQ(c.hint, _display_permission_hint(display));
        if (c.hint) {
            ASSERT_EQ(2u, display.lines.size());
            EXPECT_EQ("E:Permission denied opening the serial port " + c.path + ".",
                      display.lines[0]);
            EXPECT_NE(std::string::npos, display.lines[1].find("dialout"));
            // Once: taken with the first hint.
            EXPECT_FALSE(_display_permission_hint(display));
        }
    }
    close(slave);
    close(master);
}

} // namespace

int main(int argc, char** argv) {
    if (geteuid() == 0 && prctl(PR_CAPBSET_READ, CAP_DAC_OVERRIDE, 0, 0, 0) == 1) {
        // Dropped from the bounding set, the capabilities are gone after exec.
        if (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
            prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0) {
            perror("dropping CAP_DAC_OVERRIDE");
            return 1;
        }
        execv("/proc/self/exe", argv);
        perror("execv");
        return 1;
    }
    prctl(PR_SET_TIMERSLACK, 1);
    ::testing::InitGoogleTest(&argc, argv);
    gNamespace = NetNamespace_Enter();
    return RUN_ALL_TESTS();
}
