// The serial download client against the simulated i.MX boot ROM, over a
// pseudo-terminal (Serial_SDPLoader) and over an emulated HID device through
// the real hidapi (HID_SDPLoader).
#include <gtest/gtest.h>

#include <umockdev.h>

#include <memory>
#include <string>
#include <vector>

#include "HID_SDPLoader.h"
#include "HidRomFrontEnd.h"
#include "ImxRomModel.h"
#include "PtyRomFrontEnd.h"
#include "SDPLoader.h"
#include "SDPRecovery.h"
#include "Serial_SDPLoader.h"
#include "aStream_USBDevice.h"

namespace {

// A ROM whose two fuse words the tests read back.
imxrom::RomConfig Fused() {
    imxrom::RomConfig config;
    config.fuses[0] = 0x01234567;
    config.fuses[1] = 0x89ABCDEF;
    return config;
}

std::vector<uint8_t> Image(size_t n) {
    std::vector<uint8_t> image(n);
    for (size_t i = 0; i < n; i++)
        image[i] = uint8_t(i * 7 + (i >> 8));
    return image;
}

TEST(SdpCommand, BuffersByteForByte) {
    struct Case {
        std::vector<uint8_t> got, want;
    } cases[] = {
        {SDPLoader::command(SDPLoader::JUMP_ADDRESS, 0x20000400, 0, 0, 0),
         {1, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {SDPLoader::command(SDPLoader::WRITE_FILE, 0x20000400, 0x20, 2500, 0),
         {1, 0x04, 0x04, 0x20, 0x00, 0x04, 0x00, 0x20, 0, 0, 0x09, 0xC4, 0, 0, 0, 0, 0}},
        {SDPLoader::command(SDPLoader::READ_REGISTER, 0x401F4410, 0x20, 4, 0),
         {1, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 4, 0, 0, 0, 0, 0}},
        {SDPLoader::command(SDPLoader::ERROR_STATUS, 0, 0, 0, 0),
         {1, 0x05, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, c.got);
}

// HID: report 3 (5 bytes) and report 4 (65 bytes), the word after the report
// number; serial: the word after the 4-byte security status.
TEST(SdpCommand, ResponseWordLayouts) {
    std::vector<uint8_t> hid(70, 0);
    hid[0] = 3;
    hid[5] = 4;
    hid[6] = 0x78, hid[7] = 0x56, hid[8] = 0x34, hid[9] = 0x12;
    std::vector<uint8_t> serial = {0x12, 0x34, 0x34, 0x12, 0x88, 0x88, 0x88, 0x88};
    HID_SDPLoader h(0x1FC9, 0x0130);
    Serial_SDPLoader s("/nonexistent");
    struct Case {
        SDPLoader_Interface* transport;
        std::vector<uint8_t> bytes;
        unsigned offset;
        bool valid;
        unsigned word;
    } cases[] = {
        {&h, hid, 0, true, 0x12345678},
        {&h, std::vector<uint8_t>(hid.begin(), hid.end() - 1), 0, false, 0},
        {&h, hid, 16, false, 0},
        {&s, serial, 0, true, 0x88888888},
        {&s, std::vector<uint8_t>(serial.begin(), serial.end() - 1), 0, false, 0},
        {&s, serial, 16, false, 0},
    };
    for (const Case& c : cases) {
        unsigned word = 0;
        EXPECT_EQ(c.valid, c.transport->getDataFromBuffer(c.bytes, c.offset, word));
        EXPECT_EQ(c.word, word);
    }
}

TEST(SdpLoader, TakesOneTransportOnly) {
    SDPLoader sdp;
    EXPECT_EQ(SDPLoader::NO_TRANSPORT, sdp.init());
    EXPECT_FALSE(sdp.setLoader(nullptr));
    auto* first = new Serial_SDPLoader("/nonexistent");
    EXPECT_TRUE(sdp.setLoader(first));
    Serial_SDPLoader second("/nonexistent/too");
    EXPECT_FALSE(sdp.setLoader(&second));
    EXPECT_EQ(SDPLoader::INIT_FAILED, sdp.init());
}

// A port name picks the transport: "USB" the HID ROM, told by where it sits,
// anything else a serial device. The pieces go in order, each counted up to
// its length, and the loader starts at the entry given.
TEST(SdpPort, NameChoosesTheTransport) {
    UMockdevTestbed* testbed = umockdev_testbed_new();
    ASSERT_TRUE(umockdev_in_mock_environment());
    {
        imxrom::ImxRomModel hidModel(imxrom::RomConfig{}), ptyModel(imxrom::RomConfig{});
        imxrom::HidRomFrontEnd hid(testbed, hidModel, 3);
        imxrom::PtyRomFrontEnd pty(ptyModel, true);
        std::string error;
        ASSERT_TRUE(hid.plug(&error)) << error;
        ASSERT_TRUE(pty.start("", &error)) << error;
        struct Case {
            std::string port;
            imxrom::ImxRomModel& model;
            bool usb;
            std::string usbPortPath;
        } cases[] = {
            {"USB", hidModel, true, hid.portPath()},
            {pty.ptyPath(), ptyModel, false, ""},
        };
        const std::vector<uint8_t> first = Image(2500), second = Image(300);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.port);
            SDP_Port rom = SDP_OpenPort(c.port);
            Vuviridor_libusb_exit(); // the next bus needs a fresh USB context
            ASSERT_EQ(SDP_Port::OPEN, rom.status) << rom.cause;
            EXPECT_EQ(c.usb, rom.usb);
            EXPECT_EQ(c.usbPortPath, rom.usbPortPath);
            std::vector<std::vector<size_t>> counted(2);
            SDP_Run run = SDP_RunLoader(*rom.sdp,
                                        {{0x20000400, first.data(), first.size()},
                                         {0x20002000, second.data(), second.size()}},
                                        0x20002000, [&](size_t piece, size_t done, size_t length) {
                                            EXPECT_EQ(piece ? second.size() : first.size(), length);
                                            counted.at(piece).push_back(done);
                                        });
            EXPECT_EQ(SDPLoader::OK, run.result) << run.cause;
            EXPECT_EQ(first, c.model.image(0x20000400));
            EXPECT_EQ(second, c.model.image(0x20002000));
            EXPECT_EQ((std::vector<std::vector<size_t>>{{1024, 2048, 2500}, {300}}), counted);
            imxrom::RomStats stats = c.model.stats();
            EXPECT_EQ(1u, stats.jumps);
            EXPECT_EQ(0x20002000u, stats.jumpAddress);
        }
    }
    g_object_unref(testbed);
}

// What cannot be had whole is refused with where and why, and no ROM hears a
// command: two ROMs on USB leave no telling which chip is meant.
TEST(SdpPort, RefusesWithTheCause) {
    UMockdevTestbed* testbed = umockdev_testbed_new();
    ASSERT_TRUE(umockdev_in_mock_environment());
    {
        imxrom::ImxRomModel firstModel(imxrom::RomConfig{}), secondModel(imxrom::RomConfig{});
        struct Case {
            std::string port;
            bool twoRoms;
            SDP_Port::Status status;
            std::vector<std::string> cause; // each somewhere in it
        } cases[] = {
            {"USB", false, SDP_Port::NO_ROM, {"no device 1FC9:0130 on USB"}},
            {"/nonexistent/ttyIMX",
             false,
             SDP_Port::NO_DEVICE,
             {"/nonexistent/ttyIMX could not be opened as a serial line"}},
            {"USB", true, SDP_Port::MANY_ROMS, {"2 boot ROMs 1FC9:0130 on USB, at ", "1-2", "1-5"}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.port);
            std::unique_ptr<imxrom::HidRomFrontEnd> first, second;
            if (c.twoRoms) {
                first = std::make_unique<imxrom::HidRomFrontEnd>(testbed, firstModel, 2);
                second = std::make_unique<imxrom::HidRomFrontEnd>(testbed, secondModel, 5);
                std::string error;
                ASSERT_TRUE(first->plug(&error)) << error;
                ASSERT_TRUE(second->plug(&error)) << error;
            }
            SDP_Port rom = SDP_OpenPort(c.port);
            // The USB context sees the bus as it was when made: the next
            // case needs a fresh one.
            Vuviridor_libusb_exit();
            EXPECT_EQ(c.status, rom.status);
            EXPECT_FALSE(rom.sdp);
            for (const std::string& part : c.cause)
                EXPECT_NE(std::string::npos, rom.cause.find(part)) << rom.cause;
        }
        EXPECT_TRUE(firstModel.stats().commands.empty());
        EXPECT_TRUE(secondModel.stats().commands.empty());
    }
    g_object_unref(testbed);
}

// One ROM, reached over either transport.
class Rom : public ::testing::TestWithParam<bool> {
  protected:
    bool hid() const { return GetParam(); }

    void SetUp() override {
        testbed = umockdev_testbed_new();
        ASSERT_TRUE(umockdev_in_mock_environment());
    }
    void TearDown() override {
        hidFront.reset();
        ptyFront.reset();
        if (testbed) g_object_unref(testbed);
    }
    // Starts the ROM and returns a client on it.
    std::unique_ptr<SDPLoader> start(imxrom::RomConfig config = {}) {
        model = std::make_unique<imxrom::ImxRomModel>(config);
        auto sdp = std::make_unique<SDPLoader>();
        std::string error;
        if (hid()) {
            hidFront = std::make_unique<imxrom::HidRomFrontEnd>(testbed, *model);
            EXPECT_TRUE(hidFront->plug(&error)) << error;
            sdp->setLoader(new HID_SDPLoader(0x1FC9, 0x0130));
        } else {
            ptyFront = std::make_unique<imxrom::PtyRomFrontEnd>(*model, true);
            EXPECT_TRUE(ptyFront->start("", &error)) << error;
            sdp->setLoader(new Serial_SDPLoader(ptyFront->ptyPath()));
        }
        EXPECT_EQ(SDPLoader::OK, sdp->init());
        return sdp;
    }

    UMockdevTestbed* testbed = nullptr;
    std::unique_ptr<imxrom::ImxRomModel> model;
    std::unique_ptr<imxrom::HidRomFrontEnd> hidFront;
    std::unique_ptr<imxrom::PtyRomFrontEnd> ptyFront;
};

TEST_P(Rom, WritesLoaderInChunksAndJumps) {
    std::unique_ptr<SDPLoader> sdp = start();
    std::vector<uint8_t> image = Image(2500);
    EXPECT_EQ(SDPLoader::OK, sdp->writeLoader(image, 0x20000400));
    EXPECT_EQ(image, model->image(0x20000400));
    sdp->startLoader(0x20000400);
    imxrom::RomStats stats = model->stats();
    ASSERT_EQ(3u, stats.commands.size());
    std::vector<uint8_t> write = SDPLoader::command(0x0404, 0x20000400, 0x20, 2500, 0);
    EXPECT_EQ(std::vector<uint8_t>(write.begin() + 1, write.end()), stats.commands[1]);
    EXPECT_EQ(1u, stats.jumps);
    EXPECT_EQ(0x20000400u, stats.jumpAddress);
    EXPECT_TRUE(model->jumped());
    if (hid()) {
        // Status, WRITE_FILE, three data reports (1024, 1024, 452 bytes), jump.
        std::vector<size_t> want = {17, 17, 1025, 1025, 453, 17};
        EXPECT_EQ(want, hidFront->outReports());
    }
}

TEST_P(Rom, ReadsTheFuseIdentifier) {
    imxrom::RomConfig config = Fused();
    std::unique_ptr<SDPLoader> sdp = start(config);
    uint64_t id = 0;
    EXPECT_EQ(SDPLoader::OK, sdp->getFingerprint(id));
    EXPECT_EQ(0x89ABCDEF01234567ull, id);
}

TEST_P(Rom, Faults) {
    struct Case {
        const char* name;
        imxrom::RomFaults faults;
        int result;
    } cases[] = {
        {"silent", {.silent = true}, SDPLoader::NO_ANSWER},
        {"chatter", {.chatter = true}, SDPLoader::DATA_DURING_TRANSFER},
        {"wrong completion", {.completion = 0x12345678}, SDPLoader::NO_COMPLETION},
    };
    for (const Case& c : cases) {
        // A serial host has usually sent every byte before the ROM speaks up:
        // only the HID exchange, one report at a time, shows chatter for sure.
        if (c.faults.chatter && !hid()) continue;
        SCOPED_TRACE(c.name);
        imxrom::RomConfig config;
        config.faults = c.faults;
        std::unique_ptr<SDPLoader> sdp = start(config);
        EXPECT_EQ(c.result, sdp->writeLoader(Image(3000), 0x20000400));
        if (c.faults.silent) {
            EXPECT_EQ(5u, model->stats().statusRequests);
        }
        sdp.reset();
        hidFront.reset();
        ptyFront.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, Rom, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Hid" : "Serial"; });

// A reply read ends with the reply: one that reads on only waits out its
// time-out for a report that is not coming. The node here wakes the host
// without input, so such a read reaches the ROM and is counted.
TEST(HidRom, ReadsNoFurtherThanTheReply) {
    UMockdevTestbed* testbed = umockdev_testbed_new();
    ASSERT_TRUE(umockdev_in_mock_environment());
    {
        imxrom::RomConfig config = Fused();
        imxrom::ImxRomModel model(config);
        imxrom::HidRomFrontEnd front(testbed, model);
        std::string error;
        ASSERT_TRUE(front.plug(&error)) << error;
        front.spuriousReadiness();
        {
            SDPLoader sdp;
            sdp.setLoader(new HID_SDPLoader(0x1FC9, 0x0130));
            ASSERT_EQ(SDPLoader::OK, sdp.init());
            uint64_t id = 0;
            EXPECT_EQ(SDPLoader::OK, sdp.getFingerprint(id));
            EXPECT_EQ(0x89ABCDEF01234567ull, id);
            std::vector<uint8_t> image = Image(2500);
            EXPECT_EQ(SDPLoader::OK, sdp.writeLoader(image, 0x20000400));
            EXPECT_EQ(image, model.image(0x20000400));
            sdp.startLoader(0x20000400);
        }
        EXPECT_EQ(1u, model.stats().jumps);
        EXPECT_EQ(0u, front.readsBeyondReply());
    }
    g_object_unref(testbed);
}

// The ROM on a pty paced like a real line, and a serial client on it.
struct SerialClient {
    explicit SerialClient(imxrom::RomConfig config = {}) : model(config), front(model, true) {
        std::string error;
        EXPECT_TRUE(front.start("", &error)) << error;
        sdp.setLoader(new Serial_SDPLoader(front.ptyPath()));
        EXPECT_EQ(SDPLoader::OK, sdp.init());
    }
    imxrom::ImxRomModel model;
    imxrom::PtyRomFrontEnd front;
    SDPLoader sdp;
};

// A line that stops taking bytes must not hold the client for ever: the write
// gives up after its bound and the transfer fails.
TEST(SerialRom, StalledLineEndsTheTransfer) {
    imxrom::RomConfig config;
    config.faults.stall = true;
    SerialClient rom(config);
    // Far more than a pty holds.
    EXPECT_EQ(SDPLoader::WRITE_STALLED, rom.sdp.writeLoader(Image(1 << 20), 0x20000400));
    EXPECT_LT(rom.model.image(0x20000400).size(), size_t(1) << 20);
}

// On a real line the completion word comes only after the last byte has
// crossed it: at 115200 baud, 6000 bytes take 0.52 s, most of it after the
// client's last write returned (an adapter buffers them). The wait for the
// word must start from there, not from the write.
TEST(SerialRom, AwaitsTheCompletionAfterTheLineHasDrained) {
    SerialClient rom;
    std::vector<uint8_t> image = Image(6000);
    EXPECT_EQ(SDPLoader::OK, rom.sdp.writeLoader(image, 0x20000400));
    EXPECT_EQ(image, rom.model.image(0x20000400));
}

// Replies are read one at a time as they complete, though the next one is
// already on its way: a read that waited for the line to go quiet would take
// the replies behind its own as well. All commands go out first; the ROM
// answers each as its last byte arrives.
TEST(SerialRom, ReadsEachReplyAsItCompletes) {
    imxrom::RomConfig config = Fused();
    imxrom::ImxRomModel model(config);
    imxrom::PtyRomFrontEnd front(model, true);
    std::string error;
    ASSERT_TRUE(front.start("", &error)) << error;
    Serial_SDPLoader serial(front.ptyPath());
    ASSERT_TRUE(serial.init());
    const std::vector<uint8_t> status = {0x56, 0x78, 0x78, 0x56};
    struct Case {
        std::vector<uint8_t> command;
        size_t responseBytes;
        std::vector<uint8_t> response;
    } cases[] = {
        {SDPLoader::command(SDPLoader::ERROR_STATUS, 0, 0, 0, 0), 4, {0xF0, 0xF0, 0xF0, 0xF0}},
        {SDPLoader::command(SDPLoader::READ_REGISTER, SDPLoader::FUSE_ID_LOW, 0x20, 4, 0),
         4,
         {0x67, 0x45, 0x23, 0x01}},
        {SDPLoader::command(SDPLoader::READ_REGISTER, SDPLoader::FUSE_ID_HIGH, 0x20, 4, 0),
         4,
         {0xEF, 0xCD, 0xAB, 0x89}},
        // The status alone: nothing to start there, but the ROM answers.
        {SDPLoader::command(SDPLoader::JUMP_ADDRESS, 0x20000400, 0, 0, 0), 0, {}},
    };
    for (const Case& c : cases)
        ASSERT_EQ(16, serial.writeData(c.command));
    for (const Case& c : cases) {
        std::vector<uint8_t> want = status;
        want.insert(want.end(), c.response.begin(), c.response.end());
        std::vector<uint8_t> reply;
        EXPECT_EQ(ssize_t(want.size()), serial.readReply(reply, c.responseBytes, 1000));
        EXPECT_EQ(want, reply);
    }
    // Nothing was left over: a reply that does not come ends the read empty.
    std::vector<uint8_t> rest;
    EXPECT_EQ(0, serial.readReply(rest, 4, 200));
    EXPECT_EQ(4u, model.stats().commands.size());
}

} // namespace
