// The real Updater against the simulated LPC boot ROM: the fingerprint
// command, and recovery from a local file or with the update server's answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include <signal.h>

#include "BirdWriter.h"
#include "OneJsonDocument.h"
#include "RunTool.h"
#include "SimulatedLpcRom.h"

namespace {

constexpr const char* kFingerprintLine = "[ 1A2B3C4D 5E6F7081 92A3B4C5 D6E7F809 ]";

struct Block {
    uint32_t address;
    std::vector<uint8_t> data;
};

// Firmware-like bytes: they must not compress beyond what a BIRD file allows.
std::vector<uint8_t> Pattern(size_t count, uint8_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(count);
    for (uint8_t& b : bytes)
        b = (uint8_t)random();
    return bytes;
}

// Two blocks: one of three chunks whose last is short, one whose length is no
// multiple of 4; then the 8-byte block that ends the list.
std::vector<Block> TwoBlocks(uint8_t seed = 1) {
    return {{0x0, Pattern(10000, seed)}, {0x10000, Pattern(5003, seed + 1)}};
}

// A recovery image scrambled for the simulated chip.
std::string RecoveryBird(const std::vector<Block>& blocks, uint32_t build = 2000,
                         bool generic = false) {
    BirdWriter writer;
    writer.Info(build, "1.0.0", generic ? 0 : 0x40F5849A, BirdWriter::ModelNames().front());
    if (generic) writer.SerialOffsets(0x100, 0x200);
    for (const Block& b : blocks)
        writer.Firmware(b.address, b.data);
    writer.Firmware(0x7FF00, {1, 2, 3, 4});
    writer.Scramble(lpcrom::IspIdentity{}.id);
    const std::vector<uint8_t> file = writer.Build();
    return std::string(file.begin(), file.end());
}

// What the flash must hold afterwards: the blocks, erased flash around them.
std::vector<uint8_t> ExpectedFlash(const std::vector<Block>& blocks) {
    std::vector<uint8_t> flash(lpcrom::LpcFlash::kFlashSize, 0xFF);
    for (const Block& b : blocks)
        std::copy(b.data.begin(), b.data.end(), flash.begin() + b.address);
    return flash;
}

ProgramResult RunUpdater(const SimulatedLpcRom& sim, std::vector<std::string> args) {
    args.insert(args.begin(), UPDATER_PATH);
    args.insert(args.end(), {"-i", sim.scratch / "home"});
    return RunProgram(args);
}

bool Has(const std::string& text, const std::string& wanted) {
    return text.find(wanted) != std::string::npos;
}

TEST(LpcFingerprint, ShowsTheIdentifierTheRomGives) {
    SimulatedLpcRom sim;
    const ProgramResult run = RunUpdater(sim, {"-N", "-s", sim.port()});
    lpcrom::IspRom& rom = sim.stopped();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Has(run.out, kFingerprintLine)) << run.out;
    // Synchronisation and "N", nothing else: the i.MX path never ran.
    EXPECT_EQ(rom.stats().commands, std::vector<std::string>{"N"});
    EXPECT_TRUE(rom.echo());
}

TEST(LpcFingerprint, ARefusedIdentifierIsNoFingerprint) {
    lpcrom::IspFaults faults;
    faults.failCommand = 'N';
    faults.failStatus = 1;
    SimulatedLpcRom sim(faults);
    const ProgramResult run = RunUpdater(sim, {"-N", "-s", sim.port()});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Has(run.err, "Got no response from chip")) << run.err;
    EXPECT_FALSE(Has(run.out, "[ ")) << run.out;
}

// The ROM program, as a user starts it: its faults come from the command line.
TEST(LpcFingerprint, TheRomProgramPlaysTheFaultItIsGiven) {
    struct Case {
        std::vector<std::string> faults;
        int status;
        const char* says; // on standard output when it succeeds, else on standard error
    } cases[] = {
        {{}, 0, kFingerprintLine},
        {{"--fault", "fail=N:1"}, 1, "Got no response from chip"},
    };
    for (const Case& c : cases) {
        ScratchDir scratch;
        std::vector<std::string> args = {
            VZLPCROM_PATH, "--pty", scratch / "tty", "--ready-file", scratch / "ready",
            "--run-for",   "60"};
        args.insert(args.end(), c.faults.begin(), c.faults.end());
        BackgroundTool rom(args);
        ASSERT_TRUE(rom.started());
        ASSERT_TRUE(WaitForFile(scratch / "ready", 5000));
        const ProgramResult run =
            RunProgram({UPDATER_PATH, "-N", "-s", scratch / "tty", "-i", scratch / "home"});
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_TRUE(Has(c.status == 0 ? run.out : run.err, c.says)) << run.out << run.err;
    }
}

// --json: the fingerprint as one document, the chip named; a chip that does not
// answer leaves both null and says why in "error".
TEST(LpcFingerprint, JsonDocument) {
    using nlohmann::json;
    struct Case {
        const char* name;
        bool refused;
        int status;
        json chip;
        json fingerprint;
    } cases[] = {
        {"answered", false, 0, "lpc", {"1A2B3C4D", "5E6F7081", "92A3B4C5", "D6E7F809"}},
        {"refused", true, 1, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        lpcrom::IspFaults faults;
        if (c.refused) {
            faults.failCommand = 'N';
            faults.failStatus = 1;
        }
        SimulatedLpcRom sim(faults);
        // The i.MX path asks a server for its loader image: one that is not there.
        const ProgramResult run =
            RunUpdater(sim, {"-N", "-s", sim.port(), "-u", "127.0.0.1:1", "--json"});
        EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.err;
        json expected = {{"port", sim.port()}, {"chip", c.chip}, {"fingerprint", c.fingerprint}};
        if (c.refused)
            expected["error"] = "No recovery image for [CBFFBBEF] in the store or on the update "
                                "server";
        EXPECT_EQ(OneJsonDocument(run.out), expected) << c.name;
        EXPECT_TRUE(Has(run.err, "Updater (Version: ")) << run.err;
    }
}

TEST(LpcRecovery, FindsTheRomStillSynchronisedByTheFingerprintCommand) {
    SimulatedLpcRom sim;
    sim.scratch.write("image.bird", RecoveryBird(TwoBlocks()));
    ASSERT_EQ(RunUpdater(sim, {"-N", "-s", sim.port()}).status, 0);
    const ProgramResult run = RunUpdater(
        sim, {"-U", "-t", "RECOVER", "-s", sim.port(), "-f", sim.scratch / "image.bird"});
    lpcrom::IspRom& rom = sim.stopped();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(rom.memory().flash() == ExpectedFlash(TwoBlocks()));
    EXPECT_TRUE(rom.stats().started);
}

TEST(LpcRecovery, WritesALocalImageAndStartsTheChip) {
    // A checksum refused once is sent again and costs nothing else.
    for (bool resendOnce : {false, true}) {
        lpcrom::IspFaults faults;
        faults.resendOnce = resendOnce;
        SimulatedLpcRom sim(faults);
        sim.scratch.write("image.bird", RecoveryBird(TwoBlocks()));
        const ProgramResult run = RunUpdater(
            sim, {"-U", "-t", "RECOVER", "-s", sim.port(), "-f", sim.scratch / "image.bird"});
        lpcrom::IspRom& rom = sim.stopped();
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        // Every copy moves a whole copy size: what is past a block's end is
        // erased flash, not what the staging buffer held before.
        EXPECT_TRUE(rom.memory().flash() == ExpectedFlash(TwoBlocks()));
        EXPECT_TRUE(rom.stats().started);
        EXPECT_EQ(rom.stats().startAddress, 0u);
        EXPECT_TRUE(rom.echo());
        EXPECT_EQ(rom.memory().eraseCount(), 1);
        EXPECT_EQ(rom.stats().resends, resendOnce ? 1 : 0);
        // Every copy compared in the ROM; the first one from byte 64 on, as
        // the ROM shows its own vectors below that.
        EXPECT_EQ(rom.stats().copies, 5);
        EXPECT_EQ(rom.stats().compares, 5);
        EXPECT_NE(std::find(rom.stats().commands.begin(), rom.stats().commands.end(),
                            "M 64 268439616 4032"),
                  rom.stats().commands.end());
        for (const char* line :
             {"Transferring firmware block 1 of 2, 10000 bytes",
              "Transferring firmware block 2 of 2, 5003 bytes",
              "Transferred 2 blocks, 15003 total bytes", "Rebooting Device", "Update time: "})
            EXPECT_TRUE(Has(run.out, line)) << line << "\n" << run.out;
    }
}

TEST(LpcRecovery, RunsAtTheRateAsked) {
    for (uint32_t rate : {230400u, 57600u}) {
        SimulatedLpcRom sim;
        sim.scratch.write("image.bird", RecoveryBird(TwoBlocks()));
        const ProgramResult run =
            RunUpdater(sim, {"-U", "-t", "RECOVER", "-s", sim.port(), "-o", std::to_string(rate),
                             "-f", sim.scratch / "image.bird"});
        lpcrom::IspRom& rom = sim.stopped();
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(rom.memory().flash() == ExpectedFlash(TwoBlocks()));
        ASSERT_FALSE(rom.stats().writeRates.empty());
        for (uint32_t seen : rom.stats().writeRates)
            EXPECT_EQ(seen, rate);
        EXPECT_EQ(rom.stats().framingErrors, 0);
    }
}

// A chip keeps its last rate until reset. A run that fails after asking for
// another rate puts the ROM back to the identification rate; where the ROM
// cannot be put back, the next run finds it in command mode at the rate it was
// left at. Either way the same command, run again, recovers the chip.
TEST(LpcRecovery, RunsAgainAfterFailingAtAnotherRate) {
    struct Case {
        const char* name;
        char failing; // fails once, after the rate was switched
        const char* message;
        bool keepsRate; // "B" back is refused
    };
    for (const Case& c : {
             Case{"erase", 'E', "Could not erase the flash: BUSY", false},
             Case{"copy, echo off", 'C', "Transfer to flash failed: COMPARE_ERROR", false},
             Case{"erase, rate kept", 'E', "Could not erase the flash: BUSY", true},
             Case{"copy, rate kept", 'C', "Transfer to flash failed: COMPARE_ERROR", true},
         }) {
        SCOPED_TRACE(c.name);
        lpcrom::IspFaults faults;
        faults.failCommand = c.failing;
        faults.failStatus = c.failing == 'E' ? 11 : 10;
        faults.failOnce = true;
        faults.keepsFirstRate = c.keepsRate;
        SimulatedLpcRom sim(faults);
        sim.scratch.write("image.bird", RecoveryBird(TwoBlocks()));
        const std::vector<std::string> args = {"-U",     "-t",       "RECOVER",
                                               "-s",     sim.port(), "-o",
                                               "230400", "-f",       sim.scratch / "image.bird"};
        const ProgramResult failed = RunUpdater(sim, args);
        EXPECT_EQ(failed.status, 1);
        EXPECT_TRUE(Has(failed.err, c.message)) << failed.err;
        const ProgramResult again = RunUpdater(sim, args);
        lpcrom::IspRom& rom = sim.stopped();
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_TRUE(rom.memory().flash() == ExpectedFlash(TwoBlocks()));
        EXPECT_TRUE(rom.stats().started);
        // Up, back, up again; or up once and kept.
        EXPECT_EQ(rom.stats().rateChanges, c.keepsRate ? 1 : 3);
        for (uint32_t seen : rom.stats().writeRates)
            EXPECT_EQ(seen, 230400u);
    }
}

TEST(LpcRecovery, TakesTheImageTheServerNamesForTheChip) {
    struct Case {
        std::vector<std::string> extra;
        uint32_t build; // the build that must reach the flash
    };
    for (const Case& c : {Case{{}, 2000}, Case{{"-b", "1234"}, 1234}}) {
        SimulatedLpcRom sim;
        ScratchDir root;
        root.write(".recovery", "1A2B3C4D 5E6F7081 92A3B4C5 D6E7F809 40F5849A 2000\n");
        root.write("40F5849A/2000.bird", RecoveryBird(TwoBlocks(1), 2000));
        root.write("40F5849A/1234.bird", RecoveryBird(TwoBlocks(7), 1234));
        LocalUpdateServer server(root.path());
        std::vector<std::string> args = {"-U",       "-t", "RECOVER",   "-s",
                                         sim.port(), "-u", server.url()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ProgramResult run = RunUpdater(sim, args);
        lpcrom::IspRom& rom = sim.stopped();
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(rom.memory().flash() == ExpectedFlash(TwoBlocks(c.build == 2000 ? 1 : 7)))
            << c.build;
        EXPECT_TRUE(rom.stats().started);
        // Downloaded into the device's store on the way.
        EXPECT_FALSE(
            ReadFile(sim.scratch / "home/updater/40F5849A/" + std::to_string(c.build) + ".bird")
                .empty());
    }
}

// Every failure ends with its cause and status 1; whatever could be found out
// before erasing was found out before erasing.
TEST(LpcRecovery, FailuresSayWhyAndEraseOnlyWhenUnavoidable) {
    struct Case {
        const char* name;
        lpcrom::IspFaults faults;
        std::vector<std::string> extra;
        std::vector<Block> blocks;
        const char* message;
        int erases;
    };
    auto fail = [](char command, int status) {
        lpcrom::IspFaults f;
        f.failCommand = command;
        f.failStatus = status;
        return f;
    };
    lpcrom::IspFaults silent, crp, resend, hangUp;
    silent.silent = true;
    crp.codeReadProtection = true;
    resend.resendAlways = true;
    hangUp.hangUpAfterLines = 40;
    const std::vector<Block> good = TwoBlocks();
    const std::vector<Block> unaligned = {{0x180, Pattern(300, 3)}};
    const std::vector<Block> tooLong = {{0x7F000, Pattern(8192, 3)}};
    const std::vector<Case> cases = {
        {"silent", silent, {}, good, "Could not get Device Identifier", 0},
        {"crp",
         crp,
         {},
         good,
         "The device refuses writes to its RAM, nothing was erased: CODE_READ_PROTECTION_ENABLED",
         0},
        {"resend",
         resend,
         {},
         good,
         "The device refuses writes to its RAM, nothing was erased: checksum refused too often",
         0},
        {"unlock", fail('U', 16), {}, good, "Could not unlock the device: INVALID_CODE", 0},
        {"prepare", fail('P', 11), {}, good, "Could not prepare the flash: BUSY", 0},
        {"erase", fail('E', 11), {}, good, "Could not erase the flash: BUSY", 0},
        {"rate refused",
         fail('B', 17),
         {"-o", "230400"},
         good,
         "The device refused the baud rate: INVALID_BAUD_RATE",
         0},
        {"rate unknown",
         {},
         {"-o", "500000"},
         good,
         "Baud rate 500000 cannot be used for recovery",
         0},
        {"unaligned block",
         {},
         {},
         unaligned,
         "Firmware block 1 (300 bytes at 0x00000180) cannot be written",
         0},
        {"block past the flash",
         {},
         {},
         tooLong,
         "Firmware block 1 (8192 bytes at 0x0007F000) cannot be written",
         0},
        {"copy", fail('C', 10), {}, good, "Transfer to flash failed: COMPARE_ERROR", 1},
        {"compare refused", fail('M', 1), {}, good, "Verify failed: INVALID_COMMAND", 1},
        {"hang-up", hangUp, {}, good, "Write to RAM failed: ", 1},
        {"echo", fail('A', 12), {}, good, "Recovery Error transfering data to device ==> [2, ", 1},
    };
    for (const Case& c : cases) {
        SimulatedLpcRom sim(c.faults);
        sim.scratch.write("image.bird", RecoveryBird(c.blocks));
        std::vector<std::string> args = {
            "-U", "-t", "RECOVER", "-s", sim.port(), "-f", sim.scratch / "image.bird"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ProgramResult run = RunUpdater(sim, args);
        lpcrom::IspRom& rom = sim.stopped();
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_TRUE(Has(run.err, c.message)) << c.name << ": " << run.err;
        EXPECT_EQ(rom.memory().eraseCount(), c.erases) << c.name;
        EXPECT_FALSE(rom.stats().started) << c.name;
    }
}

// A copy that the ROM's compare finds differing stops the recovery there: the
// message names the first differing word, the chip is not started, the status
// is 1, and the ROM goes back to its identification rate for the rerun.
TEST(LpcRecovery, ACopyTheFlashDoesNotHoldStopsBeforeTheChipStarts) {
    struct Case {
        int copy; // the copy that writes a wrong byte, 100 bytes in
        const char* message;
    };
    for (const Case& c : {
             Case{1, "Verify failed: the flash at 0x00000064 differs from what was written"},
             Case{4, "Verify failed: the flash at 0x00010064 differs from what was written"},
         }) {
        SCOPED_TRACE(c.copy);
        lpcrom::IspFaults faults;
        faults.corruptCopy = c.copy;
        SimulatedLpcRom sim(faults);
        sim.scratch.write("image.bird", RecoveryBird(TwoBlocks()));
        const ProgramResult run = RunUpdater(sim, {"-U", "-t", "RECOVER", "-s", sim.port(), "-o",
                                                   "230400", "-f", sim.scratch / "image.bird"});
        lpcrom::IspRom& rom = sim.stopped();
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(Has(run.err, c.message)) << run.err;
        EXPECT_FALSE(Has(run.out, "Rebooting Device")) << run.out;
        EXPECT_FALSE(Has(run.out, "Transferred 2 blocks")) << run.out;
        EXPECT_FALSE(rom.stats().started);
        EXPECT_EQ(rom.stats().copies, c.copy);
        // Nothing after the failed compare but the rate put back.
        const std::vector<std::string>& commands = rom.stats().commands;
        ASSERT_GE(commands.size(), 2u);
        EXPECT_EQ(commands[commands.size() - 2][0], 'M');
        EXPECT_EQ(commands.back(), "B 115200 1");
    }
}

// Ctrl+C while the flash is written: the tool says at once what happens, stops
// after the chunk in hand with the ROM back at its identification rate, never
// starts a half-written chip and ends with 130; the same command run again
// recovers the chip. A second Ctrl+C stops at once, inside the ROM's transfer,
// and says that the chip needs a reset first.
TEST(LpcRecovery, CtrlCStopsBetweenChunksAndARerunRecovers) {
    struct Case {
        const char* name;
        bool twice;
        const char* notice;
    };
    for (const Case& c : {
             Case{"once", false, "stopping after this chunk; the chip stays in its boot ROM"},
             Case{"twice", true,
                  "Interrupted again: stopping now; the boot ROM is left inside a "
                  "transfer: reset the chip into it before the next run"},
         }) {
        SCOPED_TRACE(c.name);
        SimulatedLpcRom sim({}, {.paced = true});
        sim.scratch.write("image.bird", RecoveryBird(TwoBlocks()));
        const std::vector<std::string> args = {"-U",     "-t",       "RECOVER",
                                               "-s",     sim.port(), "-o",
                                               "230400", "-f",       sim.scratch / "image.bird"};
        std::vector<std::string> argv = {UPDATER_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"-i", sim.scratch / "home"});
        int signals = 0;
        const ToolResult stopped = RunToolWatching(argv, {}, [&](int pid, const ToolResult& sofar) {
            if (signals == 0 && Has(sofar.out, "Transferring firmware block 1 of 2")) {
                kill(pid, SIGINT);
                signals++;
            } else if (c.twice && signals == 1 && Has(sofar.err, "Interrupted: ")) {
                kill(pid, SIGINT);
                signals++;
            }
        });
        ASSERT_EQ(signals, c.twice ? 2 : 1) << stopped.out << stopped.err;
        EXPECT_EQ(stopped.status, 130) << stopped.err;
        EXPECT_TRUE(Has(stopped.err, c.notice)) << stopped.err;
        EXPECT_FALSE(Has(stopped.out, "Rebooting Device")) << stopped.out;
        if (c.twice) {
            EXPECT_FALSE(sim.stopped().stats().started);
            continue;
        }

        const ProgramResult again = RunUpdater(sim, args);
        lpcrom::IspRom& rom = sim.stopped();
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_TRUE(rom.memory().flash() == ExpectedFlash(TwoBlocks()));
        // Up, back, up again: the stopped run put the ROM back to its first rate.
        EXPECT_EQ(rom.stats().rateChanges, 3);
    }
}

TEST(LpcRecovery, RefusesAGenericImage) {
    SimulatedLpcRom sim;
    sim.scratch.write("generic.bird", RecoveryBird(TwoBlocks(), 2000, true));
    const ProgramResult run = RunUpdater(
        sim, {"-U", "-t", "RECOVER", "-s", sim.port(), "-f", sim.scratch / "generic.bird"});
    lpcrom::IspRom& rom = sim.stopped();
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Has(run.err, "Updater does not support offline recovery")) << run.err;
    EXPECT_EQ(rom.memory().eraseCount(), 0);
    EXPECT_EQ(rom.stats().commands, std::vector<std::string>{"N"});
}

} // namespace
