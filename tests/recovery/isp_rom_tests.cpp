// The simulated boot ROM's own rules, fed character by character.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IspRom.h"
#include "PacedLine.h"

namespace {

// Sends a line; returns what came back, the echo included.
std::string Say(lpcrom::IspRom& rom, const std::string& text, uint32_t rate = 115200) {
    std::string out;
    for (char c : text + "\r\n")
        rom.receive((uint8_t)c, rate, out);
    return out;
}

lpcrom::IspRom Synchronised() {
    lpcrom::IspRom rom;
    std::string out;
    rom.receive('?', 115200, out);
    EXPECT_EQ(out, "Synchronized\r\n");
    EXPECT_EQ(Say(rom, "Synchronized"), "Synchronized\r\nOK\r\n");
    EXPECT_EQ(Say(rom, "14746"), "14746\r\nOK\r\n");
    return rom;
}

TEST(IspRom, AnswersWithTheRomsStatusCodes) {
    lpcrom::IspRom rom = Synchronised();
    ASSERT_EQ(Say(rom, "A 0"), "A 0\r\n0\r\n"); // echoed before it takes effect
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"E 0 1", "15"},  // CMD_LOCKED before "U"
        {"U 1234", "16"}, // INVALID_CODE
        {"U 23130", "0"},
        {"E 0 1", "9"}, // not prepared
        {"P 3 2", "7"}, // INVALID_SECTOR
        {"P 0 30", "7"},
        {"P 0 1", "0"},
        {"E 0 1", "0"},
        {"C 0 268439552 4096", "9"}, // erase relocked the sectors
        {"P 0 1", "0"},
        {"C 128 268439552 256", "3"}, // DST_ADDR_ERROR
        {"C 0 268439553 256", "2"},   // SRC_ADDR_ERROR
        {"C 0 268439552 300", "6"},   // COUNT_ERROR
        {"C 524032 268439552 512", "5"},
        {"C 0 4096 256", "4"},
        {"W 268439552 3", "6"},
        {"W 0 4", "14"},
        {"W 268435456 4", "13"}, // the ROM's own RAM
        {"B 12345 1", "17"},
        {"B 115200 3", "18"},
        {"Z", "1"},
        {"G 1 T", "13"},
    };
    for (const auto& [command, status] : steps)
        EXPECT_EQ(Say(rom, command), status + "\r\n") << command;
    EXPECT_EQ(rom.memory().eraseCount(), 1);
}

// As on a real UART: garbage that never ends a line, until a line end at the
// right rate ends it and the ROM refuses it.
TEST(IspRom, CharactersAtAnotherRateArriveGarbled) {
    lpcrom::IspRom rom = Synchronised();
    EXPECT_EQ(Say(rom, "J", 230400), "\xFF\xFF\xFF");
    EXPECT_EQ(rom.stats().framingErrors, 3);
    EXPECT_EQ(Say(rom, ""), "\r\n1\r\n");
    EXPECT_EQ(Say(rom, "B 230400 1"), "B 230400 1\r\n0\r\n");
    EXPECT_EQ(Say(rom, "J", 230400), "J\r\n0\r\n637615927\r\n");
}

TEST(IspRom, CodeReadProtectionAllowsOnlyAFullErase) {
    lpcrom::IspFaults faults;
    faults.codeReadProtection = true;
    lpcrom::IspRom rom(faults);
    std::string out;
    rom.receive('?', 115200, out);
    Say(rom, "Synchronized");
    Say(rom, "14746");
    Say(rom, "A 0");
    for (const char* command : {"U 23130", "P 0 29"})
        EXPECT_EQ(Say(rom, command), "0\r\n");
    for (const char* command : {"W 268439552 4", "R 0 4", "E 0 3", "C 0 268439552 256", "G 0 T"})
        EXPECT_EQ(Say(rom, command), "19\r\n") << command;
    EXPECT_EQ(Say(rom, "E 0 29"), "0\r\n");
}

} // namespace

namespace {

TEST(PacedLine, TenBitsPerCharacterAndTheAdapterLatencyTowardsTheHost) {
    simpty::PacedLine line(true, 16);
    for (int i = 0; i < 3; i++)
        line.inbound('A', 115200, 115200, 1000);
    // Back to back from the moment they were read: 86 us each.
    std::vector<uint64_t> due;
    while (line.inboundDue(UINT64_MAX))
        due.push_back(line.takeInbound().dueUs);
    EXPECT_EQ(due, (std::vector<uint64_t>{1086, 1172, 1258}));

    line.outbound('0', 230400, 2000);
    line.outbound('\r', 230400, 2000);
    EXPECT_FALSE(line.outboundDue(2000 + 43 + 16000 - 1));
    EXPECT_EQ(line.takeOutbound().dueUs, 2000u + 43 + 16000);
    EXPECT_EQ(line.takeOutbound().dueUs, 2000u + 86 + 16000);

    simpty::PacedLine unpaced(false, 16);
    unpaced.outbound('0', 115200, 5);
    EXPECT_TRUE(unpaced.outboundDue(5));
}

} // namespace
