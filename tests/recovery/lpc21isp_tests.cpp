// The simulated LPC boot ROM driven by a client nobody on the team wrote.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "SimulatedLpcRom.h"

namespace {

TEST(Lpc21isp, FlashesA64KiBImageThroughTheSimulatedRom) {
    SimulatedLpcRom sim;
    std::vector<uint8_t> image(64 * 1024);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = (uint8_t)(i * 13 + i / 256);
    const std::string file = sim.scratch / "image.bin";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), (std::streamsize)image.size());

    const ProgramResult run = RunProgram(
        {TIMEOUT_PATH, "60", LPC21ISP_PATH, "-bin", file, sim.port(), "115200", "14746"});
    lpcrom::IspRom& rom = sim.stopped();
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    // It patches the vector checksum word so that the first 8 words sum to 0.
    const std::vector<uint8_t>& flash = rom.memory().flash();
    uint32_t sum = 0;
    for (int w = 0; w < 8; w++) {
        uint32_t word;
        memcpy(&word, flash.data() + 4 * w, 4);
        sum += word;
    }
    EXPECT_EQ(sum, 0u);
    std::vector<uint8_t> written(flash.begin(), flash.begin() + (long)image.size());
    std::copy(image.begin() + 0x1C, image.begin() + 0x20, written.begin() + 0x1C);
    EXPECT_TRUE(written == image);
    EXPECT_TRUE(std::all_of(flash.begin() + (long)image.size(), flash.end(),
                            [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(rom.stats().started);
}

// Its -verify has the ROM compare every sector it wrote, sector 0 from byte 64
// on: it passes on our ROM, which shows its vectors there, and catches a copy
// that wrote a wrong byte, in sector 0 too (it writes that one last).
TEST(Lpc21isp, VerifiesWithTheRomsCompare) {
    struct Case {
        int corruptCopy;
        bool recovers;
    };
    for (Case c : {Case{0, true}, Case{1, false}, Case{3, false}}) {
        SCOPED_TRACE(c.corruptCopy);
        lpcrom::IspFaults faults;
        faults.corruptCopy = c.corruptCopy;
        SimulatedLpcRom sim(faults);
        std::vector<uint8_t> image(12 * 1024);
        for (size_t i = 0; i < image.size(); i++)
            image[i] = (uint8_t)(i * 29 + i / 256);
        const std::string file = sim.scratch / "image.bin";
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), (std::streamsize)image.size());

        const ProgramResult run = RunProgram({TIMEOUT_PATH, "60", LPC21ISP_PATH, "-verify", "-bin",
                                              file, sim.port(), "115200", "14746"});
        lpcrom::IspRom& rom = sim.stopped();
        EXPECT_EQ(run.status == 0, c.recovers) << run.out << run.err;
        EXPECT_EQ(rom.stats().started, c.recovers);
        EXPECT_EQ(rom.stats().compares, c.recovers ? 3 : c.corruptCopy);
    }
}

} // namespace
