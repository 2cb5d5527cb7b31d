// Stream keys and the decoding of stream samples.
#include <gtest/gtest.h>

#include "Link.h"
#include "StreamSamples.h"

using namespace Vazizori::Vuviridor;

TEST(StreamKey, PacksFiveElementsAndGivesThemBack) {
    // The elements are packed one per byte: element 0 sits at bits 24–31, 1 at 16–23, 2 at 8–15, 3
    // at 0–7 and 4 at 32–39. So (2, 3, 0xFF, 0, 0xFF) gives 0xFF0203FF00.
    uint64_t key = Link::createStreamKey(2, 3, 0xFF, 0, 0xFF);
    EXPECT_EQ(0xFF0203FF00ull, key);
    const uint8_t expected[5] = {2, 3, 0xFF, 0, 0xFF};
    for (uint8_t element = 0; element < 5; element++)
        EXPECT_EQ(expected[element], Link::getStreamKeyElement(key, element)) << int(element);
    // An element index past 4 reads as 0.
    EXPECT_EQ(0, Link::getStreamKeyElement(key, 5));

    uint32_t high = 0, low = 0;
    // The 64-bit timestamp splits into its upper and lower 32-bit halves.
    Link::getTimestampParts(0x0102030405060708ull, &high, &low);
    EXPECT_EQ(0x01020304u, high);
    EXPECT_EQ(0x05060708u, low);
}

// The type is judged from the header alone, but the sample decodes only when the length fits the
// kind exactly. The "one too long" and "one too short" cases keep their type yet fail with
// aErrPacket, and a byte-string part has a type but gives aErrSize. A third byte without 0x40, a
// kind of 9, or an option byte with its top bit set gives no type at all.
TEST(StreamSample, DecodesEachKindAndRefusesBadOnes) {
    const uint64_t ts = 0x1122334455667788ull;
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        Link::STREAM_PACKET kind;
        aErr result;
        uint32_t value;
        uint8_t subindex;
    } cases[] = {
        {"byte", sampleBytes(3, 7, 1, -1, ts, 0x2A, 1), Link::STREAM_PACKET_BYTE, aErrNone, 0x2A,
         0},
        {"short", sampleBytes(3, 7, 2, -1, ts, 0xBEEF, 2), Link::STREAM_PACKET_SHORT, aErrNone,
         0xBEEF, 0},
        {"int", sampleBytes(3, 7, 3, -1, ts, 0xDEADBEEF, 4), Link::STREAM_PACKET_INT, aErrNone,
         0xDEADBEEF, 0},
        {"byte with subindex", sampleBytes(3, 39, 5, 2, ts, 0x80, 1),
         Link::STREAM_PACKET_SUBINDEX_BYTE, aErrNone, 0x80, 2},
        {"short with subindex", sampleBytes(3, 39, 6, 9, ts, 0x8001, 2),
         Link::STREAM_PACKET_SUBINDEX_SHORT, aErrNone, 0x8001, 9},
        {"int with subindex", sampleBytes(3, 39, 7, 3, ts, 0x44444444, 4),
         Link::STREAM_PACKET_SUBINDEX_INT, aErrNone, 0x44444444, 3},
        {"byte one too long", sampleBytes(3, 7, 1, -1, ts, 0x2A, 1, 1), Link::STREAM_PACKET_BYTE,
         aErrPacket, 0, 0},
        {"int one too short", sampleBytes(3, 7, 3, -1, ts, 0xDEADBE, 3), Link::STREAM_PACKET_INT,
         aErrPacket, 0, 0},
        {"byte string part", sampleBytes(3, 32, 4, -1, ts, 0x41424344, 4, 0, 0x80),
         Link::STREAM_PACKET_BYTES, aErrSize, 0, 0},
        {"kind out of range", sampleBytes(3, 7, 9, -1, ts, 0x2A, 1), Link::STREAM_PACKET_NONE,
         aErrPacket, 0, 0},
        {"get reply",
         {3, 7, 0x00, 0x2F, 0x01, 0x02, 0x00},
         Link::STREAM_PACKET_NONE,
         aErrPacket,
         0,
         0},
        {"set request flags",
         {3, 0x87, 0x40, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x2A, 0},
         Link::STREAM_PACKET_NONE,
         aErrPacket,
         0,
         0},
    };
    for (const Case& c : cases) {
        aPacket* packet = aPacket_CreateWithData(2, uint8_t(c.data.size()), c.data.data());
        ASSERT_NE(nullptr, packet) << c.what;
        // Preset to INT so the test sees getStreamPacketType write NONE when it refuses the
        // packet.
        Link::STREAM_PACKET kind = Link::STREAM_PACKET_INT;
        EXPECT_EQ(c.kind != Link::STREAM_PACKET_NONE, Link::getStreamPacketType(packet, &kind))
            << c.what;
        EXPECT_EQ(c.kind, kind) << c.what;
        // isStreamSample holds only for packets that decode without error.
        EXPECT_EQ(c.result == aErrNone, Link::isStreamSample(packet)) << c.what;
        uint64_t timestamp = 0;
        uint32_t value = 0;
        // Preset to 0xEE so kinds without a subindex must write 0.
        uint8_t subindex = 0xEE;
        EXPECT_EQ(c.result, Link::getStreamSample(packet, &timestamp, &value, &subindex)) << c.what;
        if (c.result == aErrNone) {
            EXPECT_EQ(ts, timestamp) << c.what;
            EXPECT_EQ(c.value, value) << c.what;
            EXPECT_EQ(c.subindex, subindex) << c.what;
        }
        aPacket_Destroy(&packet);
    }
}
