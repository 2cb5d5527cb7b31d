// The simulated module's stream entity and its samples, seen on the wire.
#include <gtest/gtest.h>

#include <string>

#include "ModuleModel.h"
#include "SimHost.h"
#include "TcpFrontEnd.h"

using namespace vzsim;

namespace {

// Address the model is built with; every request, key and expected reply in these tests names it.
const uint8_t kAddress = 4;

// A four-byte stream key of address, command and option, with a zero last byte.
Bytes sKey(uint8_t command, uint8_t option) {
    return {kAddress, command, option, 0};
}

// Wraps a key in a set request whose second byte is the option with 0x80 added, so option 1 goes
// out as 0x81 and option 2 as 0x82. The key must hold at least four bytes.
Bytes sSet(uint8_t option, const Bytes& key) {
    return {93, uint8_t(0x80 | option), 0x20, key[0], key[1], key[2], key[3]};
}

// Each test gets its own model and a TCP front end listening on an ephemeral loopback port (port
// 0). SetUp fails the test, with the front end's message, if the listener cannot start.
struct SimStreams : ::testing::Test {
    ModuleModel model{[] {
        ModuleIdentity id;
        id.address = kAddress;
        id.name = "a name of twenty bytes";
        return id;
    }()};
    TcpFrontEnd tcp{model};
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(tcp.start("127.0.0.1", 0, &error)) << error;
    }
};

TEST_F(SimStreams, EnableRefuseStatusAndDisable) {
    Host host(tcp.port());
    ASSERT_TRUE(host.connected());
    // Rate 0 keeps samples off the wire while the request and reply pairs are checked.
    model.setStreamRate(0);
    // The status reply's last byte counts the enabled streams: 0 here, and 1 only after the one
    // accepted key below.
    EXPECT_EQ((Bytes{93, 1, 0, 0}), host.ask(kAddress, {93, 0x41, 0x20}));
    // Three keys are refused, each with its own code in the last reply byte; the third names
    // address 6 rather than this module's 4.
    EXPECT_EQ((Bytes{93, 0xC1, 0x80, 28}), host.ask(kAddress, sSet(1, sKey(50, 0xFF))));
    EXPECT_EQ((Bytes{93, 0xC1, 0x80, 29}), host.ask(kAddress, sSet(1, sKey(3, 5))));
    EXPECT_EQ((Bytes{93, 0xC1, 0x80, 2}), host.ask(kAddress, sSet(1, {6, 3, 0xFF, 0})));
    // A key for this module with option 0xFF is accepted, and that reply carries no code byte.
    EXPECT_EQ((Bytes{93, 0xC1, 0}), host.ask(kAddress, sSet(1, sKey(3, 0xFF))));
    EXPECT_EQ((Bytes{93, 1, 0, 1}), host.ask(kAddress, {93, 0x41, 0x20}));
    // A disable of the whole module covers the entity-wide key.
    EXPECT_EQ((Bytes{93, 0xC2, 0}), host.ask(kAddress, sSet(2, {kAddress, 0xFF, 0xFF, 0xFF})));
    EXPECT_EQ((Bytes{93, 1, 0, 0}), host.ask(kAddress, {93, 0x41, 0x20}));
}

// A byte string streams as sequenced packets of the sample header and up to
// 15 bytes; scalar samples carry the value after the timestamp.
TEST_F(SimStreams, SamplesOfEachKind) {
    Host host(tcp.port());
    ASSERT_TRUE(host.connected());
    // Enabling at rate 0 stops sample packets from arriving ahead of the four enable replies.
    model.setStreamRate(0);
    for (uint8_t option : {32, 8, 9, 39})
        ASSERT_EQ((Bytes{93, 0xC1, 0}), host.ask(kAddress, sSet(1, sKey(3, option))));
    model.setStreamRate(1000);
    host.send(kAddress, {93, 0x41, 0x20}); // wakes the front end, which was idle
    std::string name;
    bool sawModel = false, sawSerial = false, sawChip = false;
    // Reading stops once the name is complete and the other three kinds have been seen, or after
    // 60 packets, so a missing kind fails the test instead of hanging it.
    for (int n = 0; n < 60 && !(name.size() == 22 && sawModel && sawSerial && sawChip); n++) {
        std::optional<Reply> r = host.read();
        ASSERT_TRUE(r.has_value());
        const Bytes& d = r->data;
        if (d[0] == 93) continue; // the status reply
        ASSERT_GE(d.size(), 14u);
        EXPECT_EQ(kAddress, r->address);
        // In every sample, byte 2 is 0x40 and the value starts at byte 12, or at byte 13 for
        // option 39.
        EXPECT_EQ(0x40, d[2]);
        if (d[1] == 32) {
            EXPECT_EQ(4, d[3]);
            uint8_t sequence = d.back();
            // Sequence 0 starts the string over, so packets read from the middle of one pass leave
            // no partial name.
            if ((sequence & 0x7F) == 0) name.clear();
            name.append(d.begin() + 12, d.end() - 1);
            // Packets other than the last are 20 bytes (12 header, 7 data, 1 sequence) and the
            // last, marked by 0x80, is 28 (15 data), so the 22-byte name arrives as one 7-byte and
            // one 15-byte packet.
            EXPECT_EQ(sequence & 0x80 ? 28u : 20u, d.size());
        } else if (d[1] == 8) {
            sawModel = d.size() == 14 && d[3] == 1 && d[12] == 0x13 && d[13] == 0;
        } else if (d[1] == 9) {
            sawSerial = d.size() == 17 && d[3] == 3 &&
                        Bytes(d.begin() + 12, d.end() - 1) == Bytes{0x40, 0xF5, 0x84, 0x9A};
        } else if (d[1] == 39 && d[4] == 3) {
            sawChip = d.size() == 18 && d[3] == 7 &&
                      Bytes(d.begin() + 13, d.end() - 1) == Bytes{0x44, 0x44, 0x44, 0x44};
        }
    }
    EXPECT_EQ("a name of twenty bytes", name);
    EXPECT_TRUE(sawModel);
    EXPECT_TRUE(sawSerial);
    EXPECT_TRUE(sawChip);
}

} // namespace
