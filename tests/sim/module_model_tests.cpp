// The simulated module's answers, seen by a host over real TCP connections and
// over a pty.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "ModuleModel.h"
#include "SimHost.h"
#include "PtyFrontEnd.h"
#include "TcpFrontEnd.h"
#include "aStream_Serial.h"
#include "aTime.h"

using namespace vzsim;

namespace {

// The identity used by all tests here. Its values come back on the wire as big-endian bytes: the
// serial as 0x40 0xF5 0x84 0x9A, the version as 0x2F 0x02 0x03 0x01, and the build 4711 = 0x1267
// as 0 0 0x12 0x67.
ModuleIdentity identity() {
    ModuleIdentity id;
    id.serial = 0x40F5849A;
    id.model = 0x13;
    id.address = 4;
    id.version = 0x2F020301;
    id.build = 4711;
    id.name = "bench module";
    return id;
}

// Starting on port 0 lets the system pick a free port, which tests read back through tcp.port().
struct SimOverTcp : ::testing::Test {
    ModuleModel model{identity()};
    TcpFrontEnd tcp{model};
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(tcp.start("127.0.0.1", 0, &error)) << error;
    }
};

} // namespace

TEST_F(SimOverTcp, AnswersSyncFromItsOwnAddressAndTakesForceRoute) {
    Host host(tcp.port());
    ASSERT_TRUE(host.connected());
    // Six sync requests go out before a force route with value 1. Each sync gets an empty reply
    // from address 4, and the force route gets none, so the seventh reply is the echo.
    for (int i = 0; i < 6; i++)
        host.send(0xAD, {});
    host.send(0xAF, {1});
    for (int i = 0; i < 6; i++) {
        std::optional<Reply> r = host.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->address, 4);
        EXPECT_TRUE(r->data.empty());
    }
    EXPECT_EQ(host.ask(4, {23, 1}), (Bytes{23, 1})); // and nothing for the force route
    ModelStats s = model.stats();
    EXPECT_EQ(s.syncRequests, 6u);
    EXPECT_EQ(s.lastForceRoute, 1);
}

TEST_F(SimOverTcp, SystemEntityGetsSetsAndErrors) {
    Host host(tcp.port());
    struct Case {
        // In every row the reply's second byte is the request's second byte with bit 0x40 flipped
        // (0x49 → 9, 0x84 → 0xC4). The third byte is 0 on success and 0x80 or 0x81 followed by a
        // code on refusal.
        Bytes request, reply;
    } cases[] = {
        {{3, 0x49, 0x20}, {3, 9, 0, 0x40, 0xF5, 0x84, 0x9A}},     // serial number
        {{3, 0x48, 0x20}, {3, 8, 0, 0x13}},                       // model
        {{3, 0x47, 0x20}, {3, 7, 0, 0x2F, 0x02, 0x03, 0x01}},     // version
        {{3, 0x41, 0x20}, {3, 1, 0, 4}},                          // module address
        {{3, 0x42, 0x20}, {3, 2, 0, 4}},                          // router: itself
        {{3, 0x6B, 0x20}, {3, 43, 0, 0, 0, 0x12, 0x67}},          // build
        {{3, 0x67, 0x20, 2}, {3, 39, 0, 0x33, 0x33, 0x33, 0x33}}, // chip id word 2
        {{3, 0x84, 0x20, 1}, {3, 0xC4, 0}},                       // LED on
        {{3, 0x44, 0x20}, {3, 4, 0, 1}},                          // reads back
        {{3, 0x94, 0x20, 1}, {3, 0xD4, 0}},                       // route to me
        {{3, 0x7F, 0x20}, {3, 63, 0x80, 29}},                     // no such option
        {{3, 0x49, 0x21}, {3, 9, 0x81, 28}},                      // no such entity
        {{3, 0x89, 0x20, 0, 0, 0, 1}, {3, 0xC9, 0x80, 7}},        // serial is read-only
        {{3, 0x84, 0x20, 1, 2}, {3, 0xC4, 0x80, 14}},             // wrong size
    };
    // The rows run in order on one connection, so the LED set by 0x84 is what the 0x44 read that
    // follows sees.
    for (const Case& c : cases)
        EXPECT_EQ(host.ask(4, c.request), c.reply);
}

TEST_F(SimOverTcp, NameTravelsAsSequencedByteStrings) {
    Host host(tcp.port());
    // The name "bench module" comes back followed by a trailing 0x00 byte.
    EXPECT_EQ(host.ask(4, {3, 0x60, 0x20}),
              (Bytes{3, 32, 0, 'b', 'e', 'n', 'c', 'h', ' ', 'm', 'o', 'd', 'u', 'l', 'e', 0x00}));
    // Set a 30-byte name in two packets; one acknowledgement at the end.
    std::string name(30, 'n');
    // The first packet carries 3 header bytes, 24 name bytes and a trailing 0x80, 28 in all; the
    // second carries the last 6 bytes and ends with 0x01. Only the second is acknowledged, so the
    // first is sent without waiting for a reply.
    Bytes first{3, 0xA0, 0x20};
    first.insert(first.end(), name.begin(), name.begin() + 24);
    first.push_back(0x80);
    Bytes second{3, 0xA0, 0x20};
    second.insert(second.end(), name.begin() + 24, name.end());
    second.push_back(0x01);
    host.send(4, first);
    EXPECT_EQ(host.ask(4, second), (Bytes{3, 0xE0, 0}));
    host.send(4, {3, 0x60, 0x20});
    // Reading the name back splits it the same way: a is 28 bytes ending in 0x80, and b holds the
    // remaining six 'n' bytes ending in 0x01.
    std::optional<Reply> a = host.read(), b = host.read();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->data.size(), 28u);
    EXPECT_EQ(a->data.back(), 0x80);
    EXPECT_EQ(b->data, (Bytes{3, 32, 0, 'n', 'n', 'n', 'n', 'n', 'n', 0x01}));
    // This reads the model's stored name under its lock, which confirms that the two-packet set
    // actually took effect.
    EXPECT_EQ(model.locked([](ModuleModel& m) { return m.primary()->identity().name; }), name);
}

TEST_F(SimOverTcp, InfoQueriesAndEcho) {
    Host host(tcp.port());
    // The last four bytes are the build, 4711 = 0x1267.
    EXPECT_EQ(host.ask(4, {73, 0xFF}), (Bytes{73, 0xFF, 0, 0, 0x12, 0x67}));
    EXPECT_EQ(host.ask(4, {73, 1, 3, 9, 0, 0x40}), (Bytes{73, 1, 3, 9, 0, 0}));
    // The same query with 0x80 instead of 0x40 answers 7, the code the read-only serial set
    // returns above.
    EXPECT_EQ(host.ask(4, {73, 1, 3, 9, 0, 0x80}), (Bytes{73, 1, 3, 9, 0, 7}));
    // Entity 95 yields 28, the same code as the no-such-entity row above.
    EXPECT_EQ(host.ask(4, {73, 1, 95, 10, 0, 0x80}), (Bytes{73, 1, 95, 10, 0, 28}));
    EXPECT_EQ(host.ask(4, {73, 4, 3}), (Bytes{73, 4, 3, 1}));
    EXPECT_EQ(host.ask(4, {73, 4, 8}), (Bytes{73, 4, 8, 0}));
    EXPECT_EQ(host.ask(4, {73, 5, 3, 0}), (Bytes{73, 5, 3, 0, 0}));
    EXPECT_EQ(host.ask(4, {23, 9, 8, 7}), (Bytes{23, 9, 8, 7}));
}

TEST_F(SimOverTcp, IgnoresOtherAddressesAndResynchronisesAfterGarbage) {
    Host host(tcp.port());
    // Address 6 gets no reply. If one arrived, the ask below would read it instead of its own
    // answer.
    host.send(6, {3, 0x49, 0x20});                // nobody at 6
    // The ask that follows passes only if the front end skips these bytes and finds the next valid
    // packet.
    host.sendRaw({0x00, 0x05, 0x07, 0x02, 0x1F}); // zero, odd, and a size above 28
    EXPECT_EQ(host.ask(4, {3, 0x48, 0x20}), (Bytes{3, 8, 0, 0x13}));
}

TEST_F(SimOverTcp, FaultsDropDelayAndClose) {
    Faults f;
    // The second reply is dropped, yet it still counts toward the four replies after which the
    // link closes, so the reads see 1, 3 and 4 and then the close.
    f.dropReplies = {2};
    f.delayMs = 30;
    f.closeAfterReplies = 4;
    model.setFaults(f);
    Host host(tcp.port());
    for (uint8_t i = 1; i <= 4; i++)
        host.send(4, {23, i});
    for (uint8_t i : {1, 3, 4}) {
        std::optional<Reply> r = host.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->data, (Bytes{23, i}));
    }
    EXPECT_TRUE(host.closedByPeer());
    EXPECT_EQ(model.stats().repliesDropped, 1u);

    // After clearing the faults, a new connection on the same port is answered normally.
    model.setFaults(Faults{});
    Host again(tcp.port());
    EXPECT_EQ(again.ask(4, {23, 5}), (Bytes{23, 5}));
}

TEST_F(SimOverTcp, SilentSyncWhenAsked) {
    Faults f;
    f.answerSync = false;
    model.setFaults(f);
    Host host(tcp.port());
    // Because this sync goes unanswered, the echo is the first reply to arrive.
    host.send(0xAD, {});
    EXPECT_EQ(host.ask(4, {23, 1}), (Bytes{23, 1})); // the next thing back is the echo
}

TEST_F(SimOverTcp, HeartbeatsExpectTheirAnswers) {
    model.setHeartbeatInterval(10);
    Host host(tcp.port());
    std::optional<Reply> hb = host.read();
    ASSERT_TRUE(hb);
    EXPECT_EQ(hb->address, 4);
    ASSERT_EQ(hb->data.size(), 2u);
    EXPECT_EQ(hb->data[0], 0);
    // A good answer is the heartbeat's second byte plus 2, and uint8_t wraps, so 0xFF answers as
    // 0x01. The {0, 9} that follows matches no heartbeat and is counted as the one bad reply.
    host.send(4, {0, uint8_t(hb->data[1] + 2)});
    host.send(4, {0, 9}); // an answer nobody asked for
    model.setHeartbeatInterval(0);
    // Anything the host sends after the answer shows it has been taken.
    host.send(4, {23, 1});
    std::optional<Reply> r;
    // Heartbeats sent before the interval was set to 0 may still be in flight, so they are skipped
    // until the echo arrives.
    do
        r = host.read();
    while (r && r->data.size() == 2 && r->data[0] == 0);
    ASSERT_TRUE(r);
    ModelStats s = model.stats();
    EXPECT_GE(s.heartbeatReplies, 1u);
    EXPECT_EQ(s.heartbeatBadReplies, 1u);
}

// A slow host answers the first heartbeat after the second went out: both
// answers are good ones, taken in order.
TEST_F(SimOverTcp, LateHeartbeatAnswersCountInOrder) {
    // Both heartbeats are read before either is answered, and the answers are then sent in the
    // order the heartbeats came.
    model.setHeartbeatInterval(10);
    Host host(tcp.port());
    std::optional<Reply> first = host.read(), second = host.read();
    ASSERT_TRUE(first && second);
    model.setHeartbeatInterval(0);
    ASSERT_EQ(first->data.size(), 2u);
    ASSERT_EQ(second->data.size(), 2u);
    host.send(4, {0, uint8_t(first->data[1] + 2)});
    host.send(4, {0, uint8_t(second->data[1] + 2)});
    host.send(4, {23, 1});
    std::optional<Reply> r;
    do
        r = host.read();
    while (r && r->data.size() == 2 && r->data[0] == 0);
    ASSERT_TRUE(r);
    ModelStats s = model.stats();
    EXPECT_EQ(s.heartbeatBadReplies, 0u);
    EXPECT_GE(s.heartbeatReplies, 2u);
}

TEST_F(SimOverTcp, ResetAcknowledgesThenDropsTheLink) {
    Host host(tcp.port());
    // The reset is acknowledged with 0xCB, after which the model closes the connection. A new
    // connection is answered normally.
    EXPECT_EQ(host.ask(4, {3, 0x8B, 0x20}), (Bytes{3, 0xCB, 0}));
    EXPECT_TRUE(host.closedByPeer());
    Host after(tcp.port());
    EXPECT_EQ(after.ask(4, {3, 0x48, 0x20}), (Bytes{3, 8, 0, 0x13}));
}

TEST(SimOverPty, SyncsAndAnswersOverTheSerialStream) {
    ModuleModel model(identity());
    PtyFrontEnd pty(model);
    // mkdtemp fills in the XXXXXX, and the pty link is created inside the new directory so that it
    // is removed at the end.
    char dir[] = "/tmp/sim_pty.XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string link = std::string(dir) + "/ttyVZ0";
    std::string error;
    ASSERT_TRUE(pty.start(link, &error)) << error;

    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateSerial(link.c_str(), 6, false, 0, 0, &s), aErrNone);
    // Two syncs (0xAD 0x00) come first, then a packet for address 4 of length 3 carrying the
    // serial read 3 0x49 0x20.
    const uint8_t request[] = {0xAD, 0x00, 0xAD, 0x00, 0x04, 0x03, 0x03, 0x49, 0x20};
    ASSERT_EQ(aStream_Write(s, request, sizeof(request)), aErrNone);
    // Expected are two empty sync replies (4 0) and then address 4 with length 7, followed by the
    // serial reply.
    Bytes expect{4, 0, 4, 0, 4, 7, 3, 9, 0, 0x40, 0xF5, 0x84, 0x9A};
    Bytes got;
    uint64_t end = aTime_GetMSTicks() + 2000;
    // Bytes are read one at a time until the expected count arrives or 2 s pass.
    while (got.size() < expect.size() && aTime_GetMSTicks() < end) {
        uint8_t b;
        if (aStream_Read(s, &b, 1) == aErrNone) got.push_back(b);
    }
    EXPECT_EQ(got, expect);
    aStream_Destroy(&s);
    pty.stop();
    rmdir(dir);
}

TEST(SimOverPty, ADroppedLinkHangsUpAndAFreshPtyTakesItsPlace) {
    ModuleModel model(identity());
    Faults f;
    f.closeAfterReplies = 1;
    model.setFaults(f);
    PtyFrontEnd pty(model);
    char dir[] = "/tmp/sim_pty.XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string link = std::string(dir) + "/ttyVZ0";
    std::string error;
    ASSERT_TRUE(pty.start(link, &error)) << error;

    // Sends the echo 23 7 to address 4 and reads until four bytes have arrived and the stream
    // reports not-ready, until any other result such as EOF, or until 2 s pass. The last read
    // result is left in *last.
    auto exchange = [&](aStream* s, aErr* last) {
        const uint8_t ping[] = {0x04, 0x02, 23, 7};
        EXPECT_EQ(aStream_Write(s, ping, sizeof(ping)), aErrNone);
        Bytes got;
        uint64_t end = aTime_GetMSTicks() + 2000;
        *last = aErrNone;
        while (aTime_GetMSTicks() < end) {
            uint8_t b;
            *last = aStream_Read(s, &b, 1);
            if (*last == aErrNone)
                got.push_back(b);
            else if (*last != aErrNotReady || got.size() == 4)
                break;
        }
        return got;
    };
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateSerial(link.c_str(), 6, false, 0, 0, &s), aErrNone);
    aErr last;
    EXPECT_EQ(exchange(s, &last), (Bytes{4, 2, 23, 7}));
    uint8_t b;
    uint64_t end = aTime_GetMSTicks() + 2000;
    // With closeAfterReplies at 1, the link is hung up after the echo reply, so the read moves
    // from not-ready to EOF.
    while ((last = aStream_Read(s, &b, 1)) == aErrNotReady && aTime_GetMSTicks() < end) {
    }
    EXPECT_EQ(last, aErrEOF); // hung up: nothing will come any more
    aStream_Destroy(&s);

    model.setFaults(Faults{});
    // With the faults cleared, the same path opens again and answers the echo.
    ASSERT_EQ(aStream_CreateSerial(link.c_str(), 6, false, 0, 0, &s), aErrNone);
    EXPECT_EQ(exchange(s, &last), (Bytes{4, 2, 23, 7}));
    aStream_Destroy(&s);
    pty.stop();
    rmdir(dir);
}
