// The ISP client against the simulated boot ROM: what goes on the line, and
// what the ROM made of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

#include "NXPSerialClass.h"
#include "SimulatedLpcRom.h"
#include "Uuencode.h"

namespace {

// Returns a repeatable byte sequence, each byte being seed + 7*i + i/251 cut to eight bits. For
// seed 1, bytes 0 and 1 are 1 and 8. The extra one for every 251 bytes makes byte i+256 differ
// from byte i by one or two, so the pattern never simply repeats every 256 bytes.
std::vector<uint8_t> Pattern(size_t count, uint8_t seed = 1) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; i++)
        bytes[i] = (uint8_t)(seed + i * 7 + i / 251);
    return bytes;
}

// A client synchronised with a fresh ROM.
struct Session {
    // Throws if Connect or Sync fails, so a test never runs on a client that is not synchronised.
    // The default faults are empty, which gives a ROM that behaves normally.
    explicit Session(lpcrom::IspFaults faults = {}) : sim(faults) {
        if (isp.Connect(sim.port(), 115200) != aErrNone || isp.Sync() != aErrNone)
            throw std::runtime_error("no session");
    }
    // Declared before isp, so the simulated ROM is built first and destroyed last, after the
    // client has gone.
    SimulatedLpcRom sim;
    NXPSerialClass isp;
};

TEST(NxpSerialTables, CopyLengthSectorsAndStatusNames) {
    // CopyLength rounds a count up to 256, 512, 1024 or 4096. For example, 1000 becomes 1024 and
    // 1808 becomes 4096. A count above 4096 comes back unchanged.
    for (auto [count, length] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 256},
                                                                           {100, 256},
                                                                           {256, 256},
                                                                           {257, 512},
                                                                           {1000, 1024},
                                                                           {1808, 4096},
                                                                           {4096, 4096},
                                                                           {4097, 4097}})
        EXPECT_EQ(NXPSerialClass::CopyLength(count), length) << count;
    // Sectors are 4 KB up to 0x10000, so sectors 0 to 15 cover that range. After it they are 32 KB
    // each: 0x7FFFF is 16 + 0x6FFFF / 0x8000 = 16 + 13 = 29. Numbering goes on past that, so
    // 0x80000 gives 30.
    for (auto [address, sector] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 0},
                                                                             {0xFFF, 0},
                                                                             {0x1000, 1},
                                                                             {0xFFFF, 15},
                                                                             {0x10000, 16},
                                                                             {0x17FFF, 16},
                                                                             {0x7FFFF, 29},
                                                                             {0x80000, 30}})
        EXPECT_EQ(NXPSerialClass::SectorFromAddress(address), sector) << std::hex << address;
    // The status text is parsed as decimal or hex: "0x0B" is 11, which gives BUSY. Values out of
    // range, negative or not numeric all give "Unknown error".
    for (auto [line, name] :
         std::vector<std::pair<const char*, const char*>>{{"0", "CMD_SUCCESS"},
                                                          {"19", "CODE_READ_PROTECTION_ENABLED"},
                                                          {"0x0B", "BUSY"},
                                                          {"21", "Unknown error"},
                                                          {"-1", "Unknown error"},
                                                          {"x", "Unknown error"}})
        EXPECT_STREQ(NXPSerialClass::GetErrorText(line), name) << line;
}

TEST(NxpSerialTables, UuencodeLines) {
    const uint8_t zeros[3] = {0, 0, 0};
    // The length character is '#' (32 + 3). A zero group is written as '`' and not as a space.
    EXPECT_EQ(uuencode(zeros, 3), "#````");
    const std::vector<uint8_t> full = Pattern(45);
    const std::string line = uuencode(full.data(), full.size());
    EXPECT_EQ(line[0], 'M');
    // A 45-byte line is 'M' (32 + 45) followed by 45 / 3 * 4 = 60 characters, 61 in all.
    EXPECT_EQ(line.size(), 61u);
    // Each length round-trips. Lengths 1, 2 and 4 leave a partial group of three, and 45 fills a
    // whole line.
    for (size_t n : {1, 2, 4, 44, 45}) {
        const std::vector<uint8_t> bytes = Pattern(n, (uint8_t)n);
        const std::string text = uuencode(bytes.data(), n);
        std::vector<uint8_t> back(64);
        ASSERT_EQ(uudecode(text.data(), text.size(), back.data(), back.size()), n);
        back.resize(n);
        EXPECT_EQ(back, bytes);
        // A line cut short or a buffer too small gives nothing.
        EXPECT_EQ(uudecode(text.data(), text.size() - 4, back.data(), 64), 0u);
        EXPECT_EQ(uudecode(text.data(), text.size(), back.data(), n - 1), 0u);
    }
}

TEST(NxpSerialConnect, ChoosesTheFirstRateThatHoldsTheRequest) {
    SimulatedLpcRom sim;
    for (auto [asked, chosen] : std::vector<std::pair<uint32_t, uint32_t>>{
             {100000, 115200}, {0, 2400}, {230400, 230400}, {500000, 9600}}) {
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(sim.port(), asked), aErrNone);
        // The mapping expected here: 100000 goes up to 115200, 0 gives the lowest rate 2400, and
        // 230400 is kept exactly. 500000, above every rate, falls back to 9600. One simulator
        // serves all four clients.
        EXPECT_EQ(isp.baudRate, chosen) << asked;
    }
    NXPSerialClass isp;
    // A device path that does not exist makes Connect fail.
    EXPECT_NE(isp.Connect(sim.scratch / "missing", 115200), aErrNone);
}

TEST(NxpSerialCommands, IdentifiesTheChip) {
    Session s;
    ASSERT_EQ(s.isp.GetDeviceID(), aErrNone);
    // The expected words come from the simulator's default identity. The part number and boot
    // loader version 4.1 checked below come from its defaults too.
    const auto& id = lpcrom::IspIdentity{}.id;
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(s.isp.deviceId[i], id[i]);
    uint64_t part = 0;
    uint8_t major = 0, minor = 0;
    EXPECT_EQ(s.isp.GetPartNumber(part), aErrNone);
    EXPECT_EQ(part, 0x26013F37u);
    EXPECT_EQ(s.isp.GetBootLoaderVersion(major, minor), aErrNone);
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 1);
}

TEST(NxpSerialCommands, ArgumentsAreCheckedBeforeAnythingIsSent) {
    Session s;
    const std::vector<uint8_t> data = Pattern(90);
    // Each call here carries a bad argument. The first sector is after the last, the flash address
    // 0x180 is not a multiple of 256, 2048 is not one of the copy lengths, and the write counts
    // are 90 and zero.
    EXPECT_EQ(s.isp.Prepare(5, 4), aErrParam);
    EXPECT_EQ(s.isp.Erase(5, 4), aErrParam);
    EXPECT_EQ(s.isp.CopyToFlash(0x180, NXPSerialClass::WRITE_ADDRESS, 4096), aErrParam);
    EXPECT_EQ(s.isp.CopyToFlash(0x100, NXPSerialClass::WRITE_ADDRESS, 2048), aErrParam);
    EXPECT_EQ(s.isp.Write(NXPSerialClass::WRITE_ADDRESS, 90, data.data()), aErrParam);
    EXPECT_EQ(s.isp.Write(NXPSerialClass::WRITE_ADDRESS, 0, data.data()), aErrParam);
    // An empty command log shows every refusal happened inside the client.
    EXPECT_TRUE(s.sim.stopped().stats().commands.empty());
}

TEST(NxpSerialCommands, StatusCodesWithAndWithoutEcho) {
    // 10 ends in "0": with echo on it must still read as a failure.
    for (bool echo : {true, false}) {
        lpcrom::IspFaults faults;
        // Only the Prepare command is made to fail, with status 10.
        faults.failCommand = 'P';
        faults.failStatus = 10;
        Session s(faults);
        ASSERT_EQ(s.isp.SetEcho(echo), aErrNone);
        EXPECT_EQ(s.isp.Prepare(0, 1), aErrParam) << echo;
        EXPECT_EQ(s.isp.LastError(), "COMPARE_ERROR");
        // Unlock succeeds under the same fault, so only 'P' is affected.
        EXPECT_EQ(s.isp.Unlock(), aErrNone);
        EXPECT_EQ(s.isp.CopyToFlash(0x100, NXPSerialClass::WRITE_ADDRESS, 4096), aErrParam);
        // The copy fails in the ROM because the Prepare before it did not succeed.
        EXPECT_EQ(s.isp.LastError(), "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION");
        // Numbers go out in decimal: WRITE_ADDRESS, 0x10001000, is sent as 268439552.
        EXPECT_EQ(s.sim.stopped().stats().commands.back(), "C 256 268439552 4096");
    }
}

// "M": only the command crosses the line. A difference comes with the ROM's
// offset on a line of its own, read so that the next command finds the line
// clean; arguments the ROM would refuse are refused before anything is sent.
TEST(NxpSerialCommands, ComparesInTheRomAndReadsWhereTheyDiffer) {
    constexpr uint32_t kOther = 0x2007C000; // the other RAM bank
    for (bool echo : {true, false}) {
        Session s;
        ASSERT_EQ(s.isp.SetEcho(echo), aErrNone);
        const std::vector<uint8_t> data = Pattern(512);
        std::vector<uint8_t> other = data;
        // Flips one bit of byte 301, so the first 300 bytes still match.
        other[301] ^= 1;
        ASSERT_EQ(s.isp.Write(NXPSerialClass::WRITE_ADDRESS, 512, data.data()), aErrNone);
        ASSERT_EQ(s.isp.Write(kOther, 512, other.data()), aErrNone);
        uint32_t offset = 99;
        // Offset starts at 99, so reading 0 shows that Compare writes it on success too.
        EXPECT_EQ(s.isp.Compare(NXPSerialClass::WRITE_ADDRESS, kOther, 300, offset), aErrNone);
        EXPECT_EQ(offset, 0u);
        EXPECT_EQ(s.isp.Compare(NXPSerialClass::WRITE_ADDRESS, kOther, 512, offset), aErrParam);
        EXPECT_EQ(s.isp.LastError(), "COMPARE_ERROR");
        EXPECT_EQ(s.isp.LastStatus(), NXPSerialClass::COMPARE_ERROR);
        // 300 is the start of the four-byte word that holds byte 301.
        EXPECT_EQ(offset, 300u) << echo;
        // An unaligned first or second address, a count of 6 (not a multiple of four) and a count
        // of zero are all refused.
        for (auto [first, second, count] :
             std::vector<std::array<uint32_t, 3>>{{NXPSerialClass::WRITE_ADDRESS + 2, kOther, 4},
                                                  {NXPSerialClass::WRITE_ADDRESS, kOther + 1, 4},
                                                  {NXPSerialClass::WRITE_ADDRESS, kOther, 6},
                                                  {NXPSerialClass::WRITE_ADDRESS, kOther, 0}})
            EXPECT_EQ(s.isp.Compare(first, second, count, offset), aErrParam) << count;
        // Succeeds only if the mismatch's offset line was read, since a leftover line would be
        // taken as this command's answer.
        EXPECT_EQ(s.isp.GetDeviceID(), aErrNone);
        EXPECT_EQ(s.isp.deviceId[3], lpcrom::IspIdentity{}.id[3]);
        const std::vector<std::string>& commands = s.sim.stopped().stats().commands;
        // Two M commands, the matching and the mismatching compare, show that none of the four
        // refused calls reached the ROM.
        EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                                [](const std::string& c) { return c[0] == 'M'; }),
                  2);
    }
}

TEST(NxpSerialTransfer, WritesLinesInChecksumGroupsAndReadsThemBack) {
    struct Case {
        uint32_t count;
        int lines;
        int checksums;
    };
    for (bool echo : {true, false})
        for (Case c : {Case{88, 2, 1}, Case{1000, 23, 2}, Case{4096, 92, 5}}) {
            Session s;
            ASSERT_EQ(s.isp.SetEcho(echo), aErrNone);
            const std::vector<uint8_t> data = Pattern(c.count, (uint8_t)c.count);
            ASSERT_EQ(s.isp.Write(NXPSerialClass::WRITE_ADDRESS, c.count, data.data()), aErrNone);
            std::vector<uint8_t> back(c.count);
            ASSERT_EQ(s.isp.Read(NXPSerialClass::WRITE_ADDRESS, c.count, back.data()), aErrNone);
            EXPECT_EQ(back, data);
            lpcrom::IspRom& rom = s.sim.stopped();
            EXPECT_EQ(rom.stats().dataLines, c.lines) << c.count << " echo " << echo;
            EXPECT_EQ(rom.stats().checksums, c.checksums);
            // Beyond the read-back, the ROM's own RAM must hold the data at the write address.
            EXPECT_EQ(0, memcmp(rom.memory().ram(NXPSerialClass::WRITE_ADDRESS, c.count),
                                data.data(), c.count));
        }
}

TEST(NxpSerialTransfer, ResendRoundsAreSharedByTheWholeTransfer) {
    lpcrom::IspFaults always;
    // The ROM asks for every group to be sent again.
    always.resendAlways = true;
    Session refused(always);
    const std::vector<uint8_t> data = Pattern(1000);
    EXPECT_EQ(refused.isp.Write(NXPSerialClass::WRITE_ADDRESS, 1000, data.data()), aErrTimeout);
    // The first group of 20 lines went out three times, and nothing more.
    EXPECT_EQ(refused.sim.stopped().stats().dataLines, 60);
    // Three checksums, one for each sending of the first group, before the client gives up with a
    // timeout.
    EXPECT_EQ(refused.sim.rom.stats().checksums, 3);

    lpcrom::IspFaults once;
    // The ROM asks for a group to be sent again only once.
    once.resendOnce = true;
    Session resent(once);
    EXPECT_EQ(resent.isp.Write(NXPSerialClass::WRITE_ADDRESS, 1000, data.data()), aErrNone);
    lpcrom::IspRom& rom = resent.sim.stopped();
    // A normal transfer is 23 lines, so 43 = 23 + 20 means one 20-line group went out twice.
    EXPECT_EQ(rom.stats().dataLines, 43);
    EXPECT_EQ(0, memcmp(rom.memory().ram(NXPSerialClass::WRITE_ADDRESS, 1000), data.data(), 1000));
}

TEST(NxpSerialCommands, ResumesARomSynchronisedBefore) {
    // One simulated ROM outlives both clients, so the second client meets the state the first left
    // behind.
    SimulatedLpcRom sim;
    for (bool echo : {true, false}) {
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(sim.port(), 115200), aErrNone);
        if (echo) {
            ASSERT_EQ(isp.Sync(), aErrNone);
            ASSERT_EQ(isp.SetEcho(false), aErrNone); // the state a failed recovery leaves
            continue;
        }
        // The second session finds the ROM in command mode with echo off.
        EXPECT_NE(isp.Sync(), aErrNone);
        // Resume brings the client back into step without the synchronisation handshake, and
        // GetDeviceID then proves commands work.
        ASSERT_EQ(isp.Resume(), aErrNone);
        ASSERT_EQ(isp.GetDeviceID(), aErrNone);
        EXPECT_EQ(isp.deviceId[0], lpcrom::IspIdentity{}.id[0]);
    }
    // After the resumed session the ROM's echo is on again, although the first session turned it
    // off.
    EXPECT_TRUE(sim.stopped().echo());
}

} // namespace
