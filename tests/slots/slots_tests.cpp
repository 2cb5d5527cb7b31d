// Store slots and factory data through a Link, against the simulated module
// over real TCP.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "FactoryData.h"
#include "Link.h"
#include "SimulatedModule.h"
#include "StoreSlots.h"

using namespace Vazizori::Vuviridor;

namespace {

// The simulated module's address as the Link addresses it.
const uint8_t kModule = 2;

// n bytes counting up from first and wrapping past 255; sBytes(80, 100) is 100 through 179.
std::vector<uint8_t> sBytes(size_t n, uint8_t first = 1) {
    std::vector<uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// Starts the simulated module and connects the Link before every test; either failure stops the
// test.
class LinkToModule : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim.start());
        ASSERT_EQ(aErrNone, sim.connect(link));
    }
    // Runs f on the module's handler for command with the model locked.
    template <class Handler, class F> auto with(uint8_t command, F f) {
        return sim.model.locked([&](vzsim::ModuleModel& model) {
            return f(*dynamic_cast<Handler*>(model.primary()->handler(command)));
        });
    }
    template <class F> auto slots(F f) { return with<vzsim::StoreSlots>(vzsim::kCmdSlot, f); }
    template <class F> auto factory(F f) { return with<vzsim::FactoryData>(vzsim::kCmdFactory, f); }

    SimulatedModule sim{vzsim::ModuleIdentity{}};
    Link link{"slots"};
};

using StoreSlotTest = LinkToModule;
using FactoryDataTest = LinkToModule;

TEST_F(StoreSlotTest, LoadGoesInChunksAndReadsBack) {
    std::vector<uint8_t> data = sBytes(60);
    ASSERT_EQ(aErrNone, link.loadStoreSlot(kModule, 0, 1, data.data(), data.size()));
    slots([](vzsim::StoreSlots& s) {
        // 60 bytes go to the module as chunks of 25, 25 and 10, followed by exactly one close.
        EXPECT_EQ((std::vector<size_t>{25, 25, 10}), s.chunksWritten);
        EXPECT_EQ(1u, s.closes);
        EXPECT_EQ(0u, s.openHandles());
    });
    uint64_t size = 0, capacity = 0;
    EXPECT_EQ(aErrNone, link.storeSlotSize(kModule, 0, 1, &size));
    EXPECT_EQ(aErrNone, link.storeSlotCapacity(kModule, 0, 1, &capacity));
    EXPECT_EQ(60u, size);
    // Slot 0,1 of the default module holds up to 1024 bytes.
    EXPECT_EQ(1024u, capacity);

    // A buffer larger than the slot, so all 60 bytes come back and the call succeeds.
    std::vector<uint8_t> back(100, 0);
    uint64_t unloaded = 0;
    ASSERT_EQ(aErrNone, link.unloadStoreSlot(kModule, 0, 1, back.data(), back.size(), &unloaded));
    ASSERT_EQ(60u, unloaded);
    EXPECT_EQ(data, std::vector<uint8_t>(back.begin(), back.begin() + 60));
    EXPECT_EQ(0u, slots([](vzsim::StoreSlots& s) { return s.openHandles(); }));
}

TEST_F(StoreSlotTest, UnloadIntoAShortBufferFillsItAndSaysOverrun) {
    // Slot 2,7 has capacity 200 and holds 80 bytes valued 100 to 179.
    slots([](vzsim::StoreSlots& s) { s.addSlot(2, 7, 200, sBytes(80, 100)); });
    std::vector<uint8_t> back(40, 0);
    uint64_t unloaded = 0;
    // Only the first 40 bytes fit, so the result is aErrOverrun, yet unloaded still reports the 40
    // copied and the slot is closed.
    EXPECT_EQ(aErrOverrun,
              link.unloadStoreSlot(kModule, 2, 7, back.data(), back.size(), &unloaded));
    EXPECT_EQ(40u, unloaded);
    EXPECT_EQ(sBytes(40, 100), back);
    EXPECT_EQ(0u, slots([](vzsim::StoreSlots& s) { return s.openHandles(); }));
}

// A slot whose contents end before its reported size ends the reads instead
// of waiting for data that never comes.
TEST_F(StoreSlotTest, UnloadStopsWhereTheModuleHasNoMore) {
    struct ShortSlot : vzsim::StoreSlots {
        void handle(vzsim::ModuleDevice& device, const vzsim::SimPacket& request,
                    std::vector<vzsim::SimPacket>& replies) override {
            vzsim::StoreSlots::handle(device, request, replies);
            // Claims twice the size it holds.
            if (request.data[1] == 2 && replies.back().data.size() == 6)
                replies.back().data[5] *= 2;
        }
    };
    sim.model.locked([](vzsim::ModuleModel& m) {
        auto slots = std::make_shared<ShortSlot>();
        slots->addSlot(0, 0, 100, sBytes(30));
        // The short slot replaces the module's slot handler for the rest of this test; its 30
        // bytes are reported as 60.
        m.primary()->setHandler(vzsim::kCmdSlot, slots);
    });
    std::vector<uint8_t> back(100, 0);
    uint64_t unloaded = 0;
    EXPECT_EQ(aErrNone, link.unloadStoreSlot(kModule, 0, 0, back.data(), back.size(), &unloaded));
    // The Link stops at the 30 bytes actually returned and still reports success.
    EXPECT_EQ(30u, unloaded);
}

TEST_F(StoreSlotTest, WrongSumFailsTheLoadAndStillCloses) {
    // A 60-byte load makes three chunks; chunk 1 fails the first of them and chunk 3 the last.
    for (unsigned chunk : {1u, 3u}) {
        SCOPED_TRACE(chunk);
        slots([&](vzsim::StoreSlots& s) {
            // The counters are reset so each pass sees only its own load.
            s.wrongSumAtChunk = chunk;
            s.chunksWritten.clear();
            s.closes = 0;
        });
        std::vector<uint8_t> data = sBytes(60);
        EXPECT_EQ(aErrIO, link.loadStoreSlot(kModule, 0, 2, data.data(), data.size()));
        slots([&](vzsim::StoreSlots& s) {
            // Whichever chunk is bad, it is the last one written.
            EXPECT_EQ(chunk, s.chunksWritten.size()); // nothing after the bad chunk
            EXPECT_EQ(1u, s.closes);
            EXPECT_EQ(0u, s.openHandles());
        });
    }
}

TEST_F(StoreSlotTest, ModuleRefusalsReachTheCaller) {
    uint64_t value = 0;
    std::vector<uint8_t> big = sBytes(40);
    // Slot 1,1 has capacity 30, less than the 40-byte load.
    slots([](vzsim::StoreSlots& s) { s.addSlot(1, 1, 30); });
    // A slot that does not exist cannot be opened.
    EXPECT_EQ(aErrMedia, link.loadStoreSlot(kModule, 9, 9, big.data(), big.size()));
    // Size of a missing slot: the module's own code.
    EXPECT_EQ(aErrNotFound, link.storeSlotSize(kModule, 9, 9, &value));
    // More than the capacity: the module's code, and the slot is closed.
    EXPECT_EQ(aErrOverrun, link.loadStoreSlot(kModule, 1, 1, big.data(), big.size()));
    EXPECT_EQ(0u, slots([](vzsim::StoreSlots& s) { return s.openHandles(); }));
}

// Replies the simulator never makes by itself.
TEST_F(StoreSlotTest, OddSizeRepliesAreRecognised) {
    // Answers every request with one fixed reply, so the Link can be fed reply shapes the real
    // handler never sends.
    struct Canned : vzsim::CommandHandler {
        std::vector<uint8_t> reply;
        void handle(vzsim::ModuleDevice&, const vzsim::SimPacket&,
                    std::vector<vzsim::SimPacket>& replies) override {
            vzsim::SimPacket p;
            p.data = reply;
            replies.push_back(p);
        }
    };
    // Each case pairs a reply with the code storeSlotSize must turn it into; the last names slot 4
    // while slot 3 is asked for, so the Link passes it over until it times out.
    struct Case {
        std::vector<uint8_t> reply;
        aErr expected;
    } cases[] = {
        {{4, 2, 0, 3, 0}, aErrUnknown},          // 5 data bytes
        {{4, 0x82, 0, 3, 31}, aErrMedia},        // the module's error code
        {{4, 2, 0, 3, 0x01, 0x02}, aErrNone},    // 258
        {{4, 2, 0, 4, 0x01, 0x02}, aErrTimeout}, // another slot's reply
    };
    auto canned = std::make_shared<Canned>();
    sim.model.locked(
        [&](vzsim::ModuleModel& m) { m.primary()->setHandler(vzsim::kCmdSlot, canned); });
    for (const Case& c : cases) {
        // The reply is swapped under the model's lock, the same way every handler change here is
        // made.
        sim.model.locked([&](vzsim::ModuleModel&) { canned->reply = c.reply; });
        uint64_t size = 0;
        EXPECT_EQ(c.expected, link.storeSlotSize(kModule, 0, 3, &size));
        if (c.expected == aErrNone) {
            // The two size bytes read high byte first: 0x01 × 256 + 0x02 = 258.
            EXPECT_EQ(258u, size);
        }
    }
}

TEST_F(FactoryDataTest, SetSendsChunksAndEndMessage) {
    std::vector<uint8_t> data = sBytes(30);
    // 30 bytes go out as a 26-byte chunk, a 4-byte chunk and an end message carrying the length
    // 30.
    ASSERT_EQ(aErrNone, link.setFactoryData(kModule, 3, data.data(), data.size()));
    std::vector<uint8_t> first = {94, 0x53}, second = {94, 0x13};
    first.insert(first.end(), data.begin(), data.begin() + 26);
    second.insert(second.end(), data.begin() + 26, data.end());
    factory([&](vzsim::FactoryData& f) {
        EXPECT_EQ((std::vector<std::vector<uint8_t>>{first, second, {94, 0x20, 0, 30}}),
                  f.requests);
        EXPECT_EQ(data, f.data[3]);
        f.requests.clear();
    });
    // With no data, only the end message is sent, with length 0.
    ASSERT_EQ(aErrNone, link.setFactoryData(kModule, 4, nullptr, 0));
    factory([&](vzsim::FactoryData& f) {
        EXPECT_EQ((std::vector<std::vector<uint8_t>>{{94, 0x20, 0, 0}}), f.requests);
    });
}

TEST_F(FactoryDataTest, GetNeedsOneByteMoreThanTheData) {
    // 30 bytes fit in one packet; 52 is exactly two full 26-byte packets, so an empty packet
    // closes the read.
    for (size_t size : {30u, 52u}) { // 52: the last full packet is followed by an empty one
        SCOPED_TRACE(size);
        std::vector<uint8_t> data = sBytes(size);
        ASSERT_EQ(aErrNone, link.setFactoryData(kModule, 5, data.data(), data.size()));
        // One byte more than the data succeeds; a buffer of exactly size bytes gives aErrOverrun
        // on the same read.
        std::vector<uint8_t> back(size + 1, 0);
        uint64_t length = 0;
        ASSERT_EQ(aErrNone, link.getFactoryData(kModule, 5, back.data(), back.size(), &length));
        ASSERT_EQ(size, length);
        EXPECT_EQ(data, std::vector<uint8_t>(back.begin(), back.begin() + size));
        EXPECT_EQ(aErrOverrun, link.getFactoryData(kModule, 5, back.data(), size, &length));
    }
}

TEST_F(FactoryDataTest, RefusalsAndBadArguments) {
    uint8_t buffer[64];
    uint64_t length = 0;
    // Index 9 was never written.
    EXPECT_EQ(aErrNotFound, link.getFactoryData(kModule, 9, buffer, sizeof buffer, &length));
    // A capacity of 20 makes the 30-byte write fail.
    factory([](vzsim::FactoryData& f) { f.capacity = 20; });
    std::vector<uint8_t> data = sBytes(30);
    EXPECT_EQ(aErrOverrun, link.setFactoryData(kModule, 1, data.data(), data.size()));
    // A failed write is never ended, so the module keeps nothing of it.
    factory([](vzsim::FactoryData& f) {
        EXPECT_EQ(0u, f.data.count(1));
        // The last request the module recorded is not an end message.
        EXPECT_NE(0x20, f.requests.back()[1]);
    });
    // Index 16 is refused as a bad parameter for both set and get.
    EXPECT_EQ(aErrParam, link.setFactoryData(kModule, 16, data.data(), data.size()));
    EXPECT_EQ(aErrParam, link.getFactoryData(kModule, 16, buffer, sizeof buffer, &length));
}

// A Link that never connected returns aErrConnection from every slot and factory call.
TEST(StoreSlotsUnconnected, EveryOperationNeedsAConnection) {
    Link link("none");
    uint8_t buffer[8] = {};
    uint64_t value = 0;
    EXPECT_EQ(aErrConnection, link.loadStoreSlot(kModule, 0, 0, buffer, 8));
    EXPECT_EQ(aErrConnection, link.unloadStoreSlot(kModule, 0, 0, buffer, 8, &value));
    EXPECT_EQ(aErrConnection, link.storeSlotSize(kModule, 0, 0, &value));
    EXPECT_EQ(aErrConnection, link.storeSlotCapacity(kModule, 0, 0, &value));
    EXPECT_EQ(aErrConnection, link.getFactoryData(kModule, 0, buffer, 8, &value));
    EXPECT_EQ(aErrConnection, link.setFactoryData(kModule, 0, buffer, 8));
}

} // namespace
