// The simulated boot ROM's own rules, fed character by character.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "IspRom.h"
#include "PacedLine.h"
#include "Uuencode.h"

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
    for (const char* command :
         {"W 268439552 4", "R 0 4", "E 0 3", "C 0 268439552 256", "M 64 268439616 4", "G 0 T"})
        EXPECT_EQ(Say(rom, command), "19\r\n") << command;
    EXPECT_EQ(Say(rom, "E 0 29"), "0\r\n");
}

// "M" compares word by word and names the first word that differs; the ROM's
// own vectors stand over flash 0..63 for "R" and "M", whatever was written.
TEST(IspRom, ComparesWordsAndSeesItsVectorsOverTheFlash) {
    lpcrom::IspRom rom = Synchronised();
    Say(rom, "A 0");
    lpcrom::LpcFlash& memory = rom.memory();
    std::vector<uint8_t> bytes(256);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (uint8_t)(i * 7 + 3);
    memory.program(0, bytes.data(), 256);
    std::copy(bytes.begin(), bytes.end(), memory.ram(0x10001000, 256));
    std::copy(bytes.begin(), bytes.end(), memory.ram(0x2007C000, 256));
    memory.ram(0x2007C000, 256)[201] ^= 1;
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"M 64 268439616 192", "0\r\n"},
        {"M 0 268439552 256", "10\r\n0\r\n"}, // the vectors
        {"M 60 268439612 8", "10\r\n0\r\n"},
        {"M 268439552 537378816 256", "10\r\n200\r\n"},
        {"M 537378816 268439552 200", "0\r\n"},
        {"M 2 268439552 4", "13\r\n"}, // ADDR_ERROR
        {"M 0 268439554 4", "13\r\n"},
        {"M 64 268439616 6", "6\r\n"}, // COUNT_ERROR
        {"M 64 268439616 0", "6\r\n"},
        {"M 524288 268439552 4", "14\r\n"}, // ADDR_NOT_MAPPED
        {"M 64 268439616", "12\r\n"},
    };
    for (const auto& [command, answer] : steps)
        EXPECT_EQ(Say(rom, command), answer) << command;
    EXPECT_EQ(rom.stats().compares, 5);

    // Two lines, then the checksum.
    std::istringstream read(Say(rom, "R 0 64"));
    std::string status, first, second, sum;
    std::getline(read, status);
    std::getline(read, first);
    std::getline(read, second);
    std::getline(read, sum);
    EXPECT_EQ(status, "0\r");
    std::vector<uint8_t> seen(64);
    ASSERT_EQ(uudecode(first.data(), first.size() - 1, seen.data(), 45), 45u);
    ASSERT_EQ(uudecode(second.data(), second.size() - 1, seen.data() + 45, 19), 19u);
    EXPECT_TRUE(std::equal(seen.begin(), seen.end(), lpcrom::LpcFlash::bootVectors()));
    EXPECT_FALSE(std::equal(seen.begin(), seen.end(), bytes.begin()));
    EXPECT_EQ(Say(rom, "OK"), "");
    // Underneath, the flash holds what was written.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), memory.flash().begin()));
}

// The fault switch: the chosen copy writes one wrong byte and says success;
// only a compare finds it.
TEST(IspRom, ACorruptCopyIsFoundOnlyByACompare) {
    lpcrom::IspFaults faults;
    faults.corruptCopy = 2;
    lpcrom::IspRom rom(faults);
    std::string out;
    rom.receive('?', 115200, out);
    Say(rom, "Synchronized");
    Say(rom, "14746");
    Say(rom, "A 0");
    Say(rom, "U 23130");
    std::vector<uint8_t> bytes(4096);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (uint8_t)(i * 5 + i / 256);
    std::copy(bytes.begin(), bytes.end(), rom.memory().ram(0x10001000, 4096));
    for (const char* copy : {"C 4096 268439552 4096", "C 8192 268439552 4096"}) {
        EXPECT_EQ(Say(rom, "P 1 2"), "0\r\n");
        EXPECT_EQ(Say(rom, copy), "0\r\n") << copy;
    }
    EXPECT_EQ(Say(rom, "M 4096 268439552 4096"), "0\r\n");
    EXPECT_EQ(Say(rom, "M 8192 268439552 4096"), "10\r\n100\r\n");
    EXPECT_EQ(rom.memory().flash()[8192 + 100], (uint8_t)(bytes[100] ^ 0x5A));
    EXPECT_EQ(rom.stats().copies, 2);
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
