// The link engine over an in-memory transport: exact bytes, sync state machine,
// heartbeats, pooled writes, and an idle reader on a transport that never waits.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <thread>

#include "ScriptStream.h"
#include "aLink.h"
#include "aLinkReconnect.h"
#include "aLink_Internal.h"
#include "aUEI.h"
#include "packetfifo.h"

namespace {

using Bytes = std::vector<uint8_t>;
const Bytes kSync = {0xAD, 0x00};

bool sWaitStatus(uint32_t id, uint32_t status, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (aLink_GetStatus(id) == status) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return aLink_GetStatus(id) == status;
}

bool sWaitLength(uint32_t id, size_t length, int timeoutMs) {
    std::shared_ptr<aLink> link = sGetLink(id);
    for (int waited = 0; link && waited < timeoutMs; waited += 5) {
        if (aPacketFifo_GetLength(link->receiveFifo) >= length) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Until a caller blocks waiting for a packet of the link: its wait has begun.
bool sWaitForWaiter(uint32_t id) {
    std::shared_ptr<aLink> link = sGetLink(id);
    return link && aPacketFifo_AwaitWaiting(link->receiveFifo, 1, 5000);
}

class ScriptLink : public ::testing::Test {
  protected:
    void SetUp() override {
        id = aLink_Create(script.make());
        ASSERT_NE(id, 0u);
        // Start sends force-route 1.
        ASSERT_TRUE(script.waitWrite({0xAF, 0x01, 0x01}, 1, 2000));
        script.clearWrites();
    }
    void TearDown() override {
        if (id) {
            EXPECT_EQ(aLink_Destroy(&id), aErrNone);
        }
        EXPECT_TRUE(script.deleted()) << "the link owns and closes its stream";
    }
    ScriptStream script;
    uint32_t id = 0;
};

TEST_F(ScriptLink, SyncNeedsTwoEqualRepliesInARow) {
    EXPECT_EQ(aLink_GetStatus(id), aLINK_RUNNING);
    EXPECT_EQ(aLink_Sync(id), aErrNone);
    EXPECT_EQ(script.countWrites(kSync), 6);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_RUNNING);
    EXPECT_EQ(aLink_GetPacket(id), nullptr) << "sync replies are drained";

    script.clearWrites();
    script.setSyncReply(ScriptStream::SyncReply::Alternate); // 04 00 06 00 ...
    EXPECT_EQ(aLink_Sync(id), aErrNotReady);
    EXPECT_GT(script.countWrites(kSync), 6) << "the engine sends new sync packets";
    EXPECT_EQ(aLink_GetStatus(id), aLINK_SYNCING);
}

// The engine resyncs by itself; the module's answers to the sync packets
// beyond the two the sync needs never reach the application.
TEST_F(ScriptLink, BadBytesMakeTheEngineResync) {
    const std::initializer_list<uint8_t> bad[] = {{0x05}, {0x04, 29}};
    int syncs = 0;
    for (auto bytes : bad) {
        script.feed(bytes);
        syncs += 6;
        EXPECT_TRUE(script.waitWrite(kSync, syncs, 2000));
        EXPECT_TRUE(sWaitStatus(id, aLINK_RUNNING, 2000));
    }
    script.feed({0x04, 0x03, 0x03, 0x47, 0x05});
    aPacket* packet = aLink_AwaitPacket(id, 2000);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->address, 4);
    EXPECT_EQ(Bytes(packet->data, packet->data + packet->dataSize), (Bytes{3, 0x47, 5}));
    aPacket_Destroy(&packet);
}

TEST_F(ScriptLink, HeartbeatsAreAnsweredAndNotQueued) {
    script.feed({0x04, 0x02, 0x00, 0x01});
    script.feed({0x04, 0x02, 0x00, 0x00});
    script.feed({0x04, 0x02, 0x00, 0x07});
    script.feed({0x04, 0x03, 0x00, 0x01, 0x02});
    EXPECT_TRUE(script.waitWrite({0x04, 0x02, 0x00, 0x03}, 1, 2000));
    EXPECT_TRUE(script.waitWrite({0x04, 0x02, 0x00, 0x02}, 1, 2000));
    EXPECT_TRUE(script.waitWrite({0x04, 0x02, 0x00, 0x09}, 1, 2000));
    aPacket* packet = aLink_AwaitPacket(id, 2000);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->dataSize, 3) << "only the three-byte packet is queued";
    aPacket_Destroy(&packet);
    EXPECT_EQ(aLink_GetPacket(id), nullptr);
}

bool sTakeDebug(const aPacket* packet, void* ref) {
    if (packet->data[0] != cmdDEBUG) return false;
    ++*(std::atomic<int>*)ref;
    return true;
}

TEST_F(ScriptLink, UserFilterTakesPacketsFirst) {
    std::atomic<int> taken{0};
    ASSERT_EQ(aLink_InstallUserPacketFilter(id, sTakeDebug, &taken), aErrNone);
    script.feed({0x04, 0x01, cmdDEBUG, 0x04, 0x01, cmdINFO});
    aPacket* packet = aLink_AwaitPacket(id, 2000);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->data[0], cmdINFO);
    aPacket_Destroy(&packet);
    EXPECT_EQ(taken.load(), 1);
    ASSERT_EQ(aLink_InstallUserPacketFilter(id, nullptr, nullptr), aErrNone);
    script.feed({0x04, 0x01, cmdDEBUG});
    packet = aLink_AwaitPacket(id, 2000);
    EXPECT_NE(packet, nullptr);
    aPacket_Destroy(&packet);
}

bool sCountCalls(const aPacket*, void* ref) {
    ++*(int*)ref;
    return false;
}

TEST_F(ScriptLink, AwaitFirstOffersEachPacketOncePerCall) {
    script.feed({0x04, 0x01, cmdINFO, 0x04, 0x01, cmdDEBUG});
    uint64_t received = sGetLink(id)->receiveFifo;
    for (int i = 0; i < 400 && aPacketFifo_GetLength(received) < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(aPacketFifo_GetLength(received), 2u);
    int calls = 0;
    // Long enough for several internal wait slices.
    EXPECT_EQ(aLink_AwaitFirst(id, sCountCalls, &calls, 350), nullptr);
    EXPECT_EQ(calls, 2);
}

std::mutex gLogMutex;
std::vector<std::pair<int, Bytes>> gLog;
void sLogPacket(aPacketLog*, int kind, const uint8_t* wire, size_t length) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLog.emplace_back(kind, Bytes(wire, wire + length));
}

TEST_F(ScriptLink, PacketLogSeesWireBytesBothWays) {
    std::shared_ptr<aLink> link = sGetLink(id);
    gLinkHooks.logPacket = sLogPacket;
    aMutex_Lock(link->packetLogMutex);
    link->packetLog = (aPacketLog*)&gLog; // any non-null log
    aMutex_Unlock(link->packetLogMutex);

    script.feed({0x04, 0x02, 0x00, 0x01}); // a heartbeat is logged, then answered
    EXPECT_TRUE(script.waitWrite({0x04, 0x02, 0x00, 0x03}, 1, 2000));
    uint8_t data[1] = {cmdDEBUG};
    aPacket* packet = aPacket_CreateWithData(4, 1, data);
    aLink_PutPacket(id, packet);
    aPacket_Destroy(&packet);
    EXPECT_TRUE(script.waitWrite({0x04, 0x01, cmdDEBUG}, 1, 2000));

    aMutex_Lock(link->packetLogMutex);
    link->packetLog = nullptr;
    aMutex_Unlock(link->packetLogMutex);
    gLinkHooks.logPacket = nullptr;
    std::lock_guard<std::mutex> lock(gLogMutex);
    const std::vector<std::pair<int, Bytes>> expected = {
        {aLINK_LOG_RECEIVED, {0x04, 0x02, 0x00, 0x01}},
        {aLINK_LOG_SENT, {0x04, 0x02, 0x00, 0x03}},
        {aLINK_LOG_SENT, {0x04, 0x01, cmdDEBUG}},
    };
    EXPECT_EQ(gLog, expected);
}

TEST_F(ScriptLink, PooledWritesStayWithin4096Bytes) {
    ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
    uint8_t data[28] = {cmdUPGRADE};
    aPacket* packet = aPacket_CreateWithData(4, 28, data);
    script.closeGate();
    ASSERT_EQ(aLink_PutPacket(id, packet), aErrNone);
    ASSERT_TRUE(script.waitBlocked(1, 2000));
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(aLink_PutPacket(id, packet), aErrNone);
    aPacket_Destroy(&packet);
    script.openGate();
    size_t total = 0;
    for (int waited = 0; waited < 2000 && total < 201 * 30; waited += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        total = 0;
        for (const Bytes& w : script.writes())
            total += w.size();
    }
    std::vector<size_t> sizes;
    for (const Bytes& w : script.writes())
        sizes.push_back(w.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{30, 136 * 30, 64 * 30}));
}

// Sends a byte string as a module would get it, packet by packet, each put
// for the connection the first went on; the first failing put ends it.
aErr sSendString(uint32_t id, const std::vector<uint8_t>& bytes) {
    uei request{};
    request.module = 4;
    request.command = cmdSYSTEM;
    request.option = aUEI_SET | 32;
    request.specifier = aUEI_REQUEST;
    request.type = ueiBytes;
    request.value.bytes.data = bytes.data();
    request.value.bytes.length = bytes.size();
    const uint32_t reopens = aLink_GetReopenCount(id);
    aErr result = aErrNone;
    for (size_t n = 0; n < aUEI_BytesPacketCount(bytes.size()) && result == aErrNone; n++) {
        aPacket* packet = aUEI_CreateBytesPacket(&request, n);
        result = aLink_PutPacketOn(id, packet, reopens);
        aPacket_Destroy(&packet);
    }
    return result;
}

// The string again from everything written: chunks in sequence order, or
// empty at the first packet that is missing or out of place.
std::vector<uint8_t> sStringFromWrites(const std::vector<Bytes>& writes) {
    Bytes wire;
    for (const Bytes& w : writes)
        wire.insert(wire.end(), w.begin(), w.end());
    std::vector<uint8_t> out;
    uint8_t expected = 0;
    for (size_t at = 0; at + 2 <= wire.size();) {
        uint8_t address = wire[at], size = wire[at + 1];
        const uint8_t* data = &wire[at + 2];
        at += 2 + size;
        if (address != 4 || size < 4 || data[0] != cmdSYSTEM) continue;
        uint8_t sequence = data[size - 1];
        if ((sequence & aUEI_BYTES_SEQMASK) != expected) return {};
        out.insert(out.end(), data + 3, data + size - 1);
        expected = (expected + 1) & aUEI_BYTES_SEQMASK;
        if (!(sequence & aUEI_BYTES_CONTINUE)) break;
    }
    return out;
}

// A byte string longer than the send queue, put faster than the writer can
// write (its stream is held): the puts wait for room instead of emptying the
// queue, and the module gets the whole string in order.
TEST_F(ScriptLink, ByteStringLongerThanTheSendQueueArrivesWhole) {
    ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
    std::vector<uint8_t> text((aPACKETFIFO_CAPACITY + 300) * aUEI_BYTES_CHUNK);
    for (size_t i = 0; i < text.size(); i++)
        text[i] = uint8_t('a' + i % 26);
    script.closeGate();
    std::atomic<aErr> sent{aErrUnknown};
    std::thread sender([&] { sent = sSendString(id, text); });
    // The writer holds its first pool at the gate; the queue fills behind it.
    ASSERT_TRUE(script.waitBlocked(1, 2000));
    std::shared_ptr<aLink> link = sGetLink(id);
    ASSERT_TRUE(link);
    bool full = false;
    for (int waited = 0; waited < 2000 && !full; waited++) {
        full = aPacketFifo_GetLength(link->sendFifo) == aPACKETFIFO_CAPACITY;
        if (!full) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(full) << "the queue fills and stays full";
    script.openGate();
    sender.join();
    EXPECT_EQ(sent.load(), aErrNone);
    std::vector<uint8_t> got;
    for (int waited = 0; waited < 4000 && got.size() < text.size(); waited += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        got = sStringFromWrites(script.writes());
    }
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text) << "every packet of the string, in order";
}

// A writer that makes no progress at all: the put fails with an error the
// caller sees, after the stall bound, and nothing queued is thrown away.
TEST_F(ScriptLink, PutIntoAStalledFullSendQueueFails) {
    uint8_t data[4] = {cmdSYSTEM, 1, 2, 3};
    aPacket* packet = aPacket_CreateWithData(4, sizeof data, data);
    script.closeGate();
    ASSERT_EQ(aLink_PutPacket(id, packet), aErrNone);
    ASSERT_TRUE(script.waitBlocked(1, 2000));
    for (int i = 0; i < aPACKETFIFO_CAPACITY; i++)
        ASSERT_EQ(aLink_PutPacket(id, packet), aErrNone);
    EXPECT_EQ(aLink_PutPacket(id, packet), aErrOverrun);
    std::shared_ptr<aLink> link = sGetLink(id);
    ASSERT_TRUE(link);
    EXPECT_EQ(aPacketFifo_GetLength(link->sendFifo), size_t(aPACKETFIFO_CAPACITY));
    script.clearWrites();
    script.openGate();
    EXPECT_TRUE(script.waitWrite(Bytes{4, 4, cmdSYSTEM, 1, 2, 3}, aPACKETFIFO_CAPACITY, 4000))
        << "everything queued goes out";
    aPacket_Destroy(&packet);
}

// Packets nobody takes never block the reader: the oldest go, counted, and
// the newest (a reply someone may wait for) is there.
TEST_F(ScriptLink, FullReceiveQueueDropsTheOldestAndCounts) {
    for (int i = 0; i < aPACKETFIFO_CAPACITY + 5; i++)
        script.feed({0x04, 0x02, cmdINFO, uint8_t(i)});
    script.feed({0x04, 0x02, cmdDEBUG, 0x01});
    uint8_t wanted = cmdDEBUG;
    aPacket* packet = aLink_AwaitFirst(
        id, [](const aPacket* p, void* ref) { return p->data[0] == *(uint8_t*)ref; }, &wanted,
        4000);
    ASSERT_NE(packet, nullptr);
    aPacket_Destroy(&packet);
    EXPECT_EQ(aLink_GetReceiveDropped(id), 6u);
    packet = aLink_GetPacket(id);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->data[1], 6) << "the oldest left first";
    aPacket_Destroy(&packet);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_RUNNING);
}

TEST_F(ScriptLink, ForceRouteAndStop) {
    EXPECT_EQ(aLink_ForceRoute(id, 1), aErrNone);
    EXPECT_TRUE(script.waitWrite({0xAF, 0x01, 0x01}, 1, 2000));
    std::shared_ptr<aLink> link = sGetLink(id);
    ASSERT_TRUE(link);
    EXPECT_EQ(aLink_Stop(link.get()), aErrNone);
    EXPECT_EQ(script.countWrites({0xAF, 0x01, 0x00}), 1)
        << "stop routes back before the writer ends";
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STOPPED);
    EXPECT_EQ(aLink_Stop(link.get()), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STOPPED);
    EXPECT_EQ(aLink_AwaitFirst(id, drainAll, nullptr, 5000), nullptr);
    EXPECT_EQ(aLink_Sync(id), aErrNotReady);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STOPPED);
    EXPECT_EQ(aLink_Stop(nullptr), aErrParam);
}

TEST_F(ScriptLink, DestroyEndsWaitersAndSendsForceRouteZero) {
    uint32_t mine = id;
    std::thread waiter([mine] {
        EXPECT_EQ(aLink_AwaitFirst(mine, drainAll, nullptr, 60000), nullptr);
        EXPECT_EQ(aLink_PutPacket(mine, nullptr), aErrParam);
    });
    ASSERT_TRUE(sWaitForWaiter(id));
    uint32_t gone = id;
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_EQ(id, 0u);
    waiter.join();
    EXPECT_EQ(script.countWrites({0xAF, 0x01, 0x00}), 1);
    EXPECT_EQ(aLink_GetStatus(gone), aLINK_NOSTREAM);
    EXPECT_EQ(aLink_Destroy(&gone), aErrParam);
    EXPECT_EQ(gone, 0u);
}

TEST_F(ScriptLink, AwaitRunningWakesOnTheChangeOrTheDestroy) {
    EXPECT_EQ(aLink_AwaitRunning(id, 0), aErrNone);
    EXPECT_EQ(aLink_AwaitRunning(123456, 0), aErrNotFound);

    // Out of sync with a module whose sync replies never agree.
    script.setSyncReply(ScriptStream::SyncReply::Alternate);
    script.feed({0x05});
    ASSERT_TRUE(sWaitStatus(id, aLINK_SYNCING, 2000));
    EXPECT_EQ(aLink_AwaitRunning(id, 50), aErrTimeout);

    uint32_t mine = id;
    std::thread waiter([mine] { EXPECT_EQ(aLink_AwaitRunning(mine, 60000), aErrNone); });
    script.setSyncReply(ScriptStream::SyncReply::Address4);
    waiter.join();
    EXPECT_EQ(aLink_GetStatus(id), aLINK_RUNNING);

    script.setSyncReply(ScriptStream::SyncReply::Alternate);
    script.feed({0x05});
    ASSERT_TRUE(sWaitStatus(id, aLINK_SYNCING, 2000));
    std::thread destroyed([mine] { EXPECT_EQ(aLink_AwaitRunning(mine, 60000), aErrNotFound); });
    ASSERT_TRUE(aLink_AwaitStatusWaiters(id, 1, 5000));
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    destroyed.join();
}

bool sIsCommand77(const aPacket* packet, void*) {
    return packet->dataSize > 0 && packet->data[0] == 0x77;
}

// The writer thread's failed write is the link's I/O error, and a caller
// waiting for the reply to the lost packet hears of it without its time-out;
// a packet that had come before is still handed out.
TEST_F(ScriptLink, FailedWriteIsAnIoError) {
    script.feed({0x04, 0x01, 0x33});
    ASSERT_TRUE(sWaitLength(id, 1, 2000));
    uint32_t mine = id;
    std::thread waiter(
        [mine] { EXPECT_EQ(aLink_AwaitFirst(mine, sIsCommand77, nullptr, 60000), nullptr); });
    ASSERT_TRUE(sWaitForWaiter(id));
    script.failWrites(aErrIO);
    aPacket* packet = aPacket_CreateWithData(4, 1, (const uint8_t*)"\x01");
    EXPECT_EQ(aLink_PutPacket(id, packet), aErrNone) << "queued; the writer fails it";
    aPacket_Destroy(&packet);
    EXPECT_TRUE(sWaitStatus(id, aLINK_IOERROR, 2000)) << "status " << aLink_GetStatus(id);
    waiter.join();
    aPacket* earlier = aLink_AwaitFirst(id, drainAll, nullptr, 1000);
    ASSERT_NE(earlier, nullptr);
    EXPECT_EQ(earlier->data[0], 0x33);
    aPacket_Destroy(&earlier);

    // Once the stream writes again a sync brings the link back.
    script.failWrites(aErrNone);
    EXPECT_EQ(aLink_Sync(id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_RUNNING);
}

// The processor time an idle link costs is measured by bench/link
// (BM_IdleTcpLinkCpu); here the reader's gets are counted.
TEST_F(ScriptLink, IdleReaderOnANonWaitingTransportDoesNotSpin) {
    long getsBefore = script.gets();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long gets = script.gets() - getsBefore;
    // A spinning reader makes millions of gets.
    EXPECT_LT(gets, 5000);
    // Bytes still arrive promptly after the idle time.
    script.feed({0x04, 0x01, cmdINFO});
    aPacket* packet = aLink_AwaitPacket(id, 1000);
    EXPECT_NE(packet, nullptr);
    aPacket_Destroy(&packet);
}

TEST(LinkTable, UnknownIdentifiers) {
    EXPECT_EQ(aLink_GetStatus(123456), aLINK_NOSTREAM);
    uint32_t none = 123456;
    EXPECT_EQ(aLink_Destroy(&none), aErrParam);
    EXPECT_EQ(aLink_Destroy(nullptr), aErrParam);
    EXPECT_EQ(aLink_Start(123456), aErrParam);
    EXPECT_EQ(aLink_Sync(123456), aErrParam);
    EXPECT_EQ(aLink_Reset(123456), aErrParam);
    EXPECT_EQ(aLink_ForceRoute(123456, 1), aErrNotFound);
    EXPECT_EQ(aLink_DrainPackets(123456, drainAll, nullptr), 0u);
    EXPECT_EQ(aLink_Create(nullptr), 0u);
}

} // namespace
