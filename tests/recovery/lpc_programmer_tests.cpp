// The programmer against the simulated boot ROM, whose flash reads as the ROM's
// own vectors at 0..63: every copy compared in the ROM, and what a difference
// stops.
#include <gtest/gtest.h>

#include <vector>

#include "LpcProgrammer.h"
#include "SimulatedLpcRom.h"

namespace {

std::vector<uint8_t> Pattern(size_t count) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; i++)
        bytes[i] = (uint8_t)(i * 11 + i / 253 + 1);
    return bytes;
}

std::vector<std::string> Compares(const lpcrom::IspRom& rom) {
    std::vector<std::string> compares;
    for (const std::string& c : rom.stats().commands)
        if (c[0] == 'M') compares.push_back(c);
    return compares;
}

// Found, unlocked and erased.
void Ready(LpcProgrammer& chip, const SimulatedLpcRom& sim) {
    ASSERT_EQ(chip.Locate(sim.port(), LpcProgrammer::SYNC_RATE), aErrNone);
    ASSERT_EQ(chip.Unlock(), aErrNone);
    ASSERT_EQ(chip.Erase(nullptr), aErrNone);
}

TEST(LpcProgrammer, ComparesEveryCopySectorZeroFromByte64) {
    for (bool verify : {true, false}) {
        SimulatedLpcRom sim;
        const std::vector<uint8_t> data = Pattern(10000);
        {
            LpcProgrammer chip;
            chip.verifyCopies = verify;
            Ready(chip, sim);
            std::vector<uint32_t> progress;
            ASSERT_EQ(chip.Program(
                          {0, data.data(), (uint32_t)data.size()},
                          [&](uint32_t done) { progress.push_back(done); }, nullptr),
                      aErrNone)
                << chip.failure().cause;
            EXPECT_EQ(progress, (std::vector<uint32_t>{4096, 8192, 10000}));
            ASSERT_EQ(chip.Finish(), aErrNone);
            ASSERT_EQ(chip.Start(0), aErrNone);
        }
        lpcrom::IspRom& rom = sim.stopped();
        // The last chunk's copy moves 4096 bytes, its padding compared too.
        const std::vector<std::string> expected = {"M 64 268439616 4032", "M 4096 268439552 4096",
                                                   "M 8192 268439552 4096"};
        EXPECT_EQ(Compares(rom), verify ? expected : std::vector<std::string>{});
        const std::vector<uint8_t>& flash = rom.memory().flash();
        EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin()));
        EXPECT_TRUE(std::all_of(flash.begin() + (long)data.size(), flash.end(),
                                [](uint8_t b) { return b == 0xFF; }));
        EXPECT_TRUE(rom.stats().started);
    }
}

// A copy the flash does not hold stops the programming at that copy, naming
// the first differing word; a compare the ROM refuses stops it too, with the
// ROM's reason. A wrong byte among the vectors' 64 cannot be seen.
TEST(LpcProgrammer, ACopyTheFlashDoesNotHoldStopsAtThatCopy) {
    struct Case {
        const char* name;
        lpcrom::IspFaults faults;
        aErr result;
        bool mismatch;
        uint32_t address;
        const char* cause;
        int copies;
    };
    auto corrupt = [](int copy, uint32_t offset) {
        lpcrom::IspFaults f;
        f.corruptCopy = copy;
        f.corruptOffset = offset;
        return f;
    };
    lpcrom::IspFaults refused;
    refused.failCommand = 'M';
    refused.failStatus = 1;
    const std::vector<Case> cases = {
        {"sector 0", corrupt(1, 100), aErrParam, true, 0x64, "COMPARE_ERROR", 1},
        {"third copy", corrupt(3, 4095), aErrParam, true, 0x2FFC, "COMPARE_ERROR", 3},
        {"refused", refused, aErrParam, false, 0, "INVALID_COMMAND", 1},
        {"under the vectors", corrupt(1, 12), aErrNone, false, 0, "", 3},
    };
    const std::vector<uint8_t> data = Pattern(3 * 4096);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedLpcRom sim(c.faults);
        LpcProgrammer chip;
        Ready(chip, sim);
        int chunks = 0;
        EXPECT_EQ(
            chip.Program(
                {0, data.data(), (uint32_t)data.size()}, [&](uint32_t) { chunks++; }, nullptr),
            c.result);
        const LpcProgrammer::Failure& f = chip.failure();
        if (c.result != aErrNone) {
            EXPECT_EQ(f.step, LpcProgrammer::Step::Verify);
            EXPECT_EQ(f.mismatch, c.mismatch);
            EXPECT_EQ(f.address, c.address);
            EXPECT_EQ(f.cause, c.cause);
        }
        EXPECT_EQ(chunks, c.result == aErrNone ? 3 : c.copies - 1);
        lpcrom::IspRom& rom = sim.stopped();
        EXPECT_EQ(rom.stats().copies, c.copies);
        EXPECT_EQ(rom.stats().commands.back()[0], 'M');
    }
}

} // namespace
