// The packet log: its ring buffer, the logger thread, and a Link writing its
// packets to a file while it talks to the simulated module over TCP.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Link.h"
#include "SimulatedModule.h"
#include "aLink.h"
#include "aLink_PacketDebug.h"
#include "aLogger.h"
#include "aPacketLog.h"
#include "aTime.h"

using namespace Vazizori::Vuviridor;

namespace {

// A payload, or an expected payload, as a byte vector.
typedef std::vector<uint8_t> Bytes;

// One result of aPacketLog_Get: its code, the entry kind, and the bytes trimmed to the length the
// log wrote back.
struct Entry {
    aErr result;
    uint8_t kind;
    Bytes bytes;
};

// The buffer always holds 255 bytes, but the log is told only capacity, so a small capacity tests
// short reads. The length is kept even on failure; ShortReadLeavesTheEntry sees 6 after a capacity
// of 4.
Entry sGet(aPacketLog* log, size_t capacity = 255) {
    Entry e{aErrNone, 0, Bytes(255, 0)};
    size_t length = capacity;
    e.result = aPacketLog_Get(log, &e.kind, &length, e.bytes.data());
    e.bytes.resize(length);
    return e;
}

// A new log records nothing until enabled is set. A null result from create is passed straight on.
aPacketLog* sEnabledLog(uint32_t size) {
    aPacketLog* log = aPacketLog_Create(size);
    if (log) log->enabled = 1;
    return log;
}

// Each entry takes its payload plus 2 bytes, and one byte must stay free. In 16 bytes, 14 + 2 = 16
// is refused and 13 + 2 = 15 fits.
TEST(PacketLog, AnEntryMustLeaveOneByteFree) {
    aPacketLog* log = sEnabledLog(16);
    ASSERT_NE(nullptr, log);
    Bytes payload(14, 7);
    EXPECT_EQ(aErrOverrun, aPacketLog_Put(log, 1, 14, payload.data()));
    EXPECT_EQ(aErrNone, aPacketLog_Put(log, 1, 13, payload.data()));
    // Once something is in, 13 bytes fit only by dropping it.
    EXPECT_EQ(aErrNone, aPacketLog_Put(log, 2, 13, payload.data()));
    EXPECT_EQ(2, sGet(log).kind);
    EXPECT_EQ(aErrNotFound, sGet(log).result);
    aPacketLog_Destroy(&log);
    // Destroy sets the caller's pointer to null.
    EXPECT_EQ(nullptr, log);
}

TEST(PacketLog, KeepsTheNewestEntriesOldestFirst) {
    aPacketLog* log = sEnabledLog(16);
    // Three entries of 5 + 2 = 7 bytes need 21 bytes in a 16-byte ring. The first is dropped,
    // leaving 14 bytes used.
    for (uint8_t n = 1; n <= 3; n++) {
        Bytes payload(5, n);
        ASSERT_EQ(aErrNone, aPacketLog_Put(log, n, payload.size(), payload.data()));
    }
    EXPECT_EQ(Bytes(5, 2), sGet(log).bytes);
    EXPECT_EQ(Bytes(5, 3), sGet(log).bytes);
    EXPECT_EQ(aErrNotFound, sGet(log).result);
    aPacketLog_Destroy(&log);
}

TEST(PacketLog, ShortReadLeavesTheEntry) {
    aPacketLog* log = sEnabledLog(64);
    Bytes payload = {1, 2, 3, 4, 5, 6};
    aPacketLog_Put(log, 3, payload.size(), payload.data());
    // A capacity of 4 cannot hold 6 bytes, so the read gives aErrOverrun, reports the 6 it needs
    // and leaves the entry for the next read.
    Entry shortRead = sGet(log, 4);
    EXPECT_EQ(aErrOverrun, shortRead.result);
    EXPECT_EQ(6u, shortRead.bytes.size());
    Entry full = sGet(log);
    EXPECT_EQ(aErrNone, full.result);
    EXPECT_EQ(3, full.kind);
    EXPECT_EQ(payload, full.bytes);
    aPacketLog_Destroy(&log);
}

TEST(PacketLog, DisabledRecordsNothingAndKeepsWhatItHad) {
    aPacketLog* log = sEnabledLog(64);
    uint8_t byte = 1;
    aPacketLog_Put(log, 1, 1, &byte);
    log->enabled = 0;
    byte = 2;
    // Put still returns aErrNone while disabled, though it records nothing.
    EXPECT_EQ(aErrNone, aPacketLog_Put(log, 1, 1, &byte));
    log->enabled = 1;
    byte = 3;
    aPacketLog_Put(log, 1, 1, &byte);
    EXPECT_EQ(Bytes{1}, sGet(log).bytes);
    EXPECT_EQ(Bytes{3}, sGet(log).bytes);
    EXPECT_EQ(aErrNotFound, sGet(log).result);
    aPacketLog_Destroy(&log);
}

// Entries of every length wrapping round a small ring, against a plain model.
TEST(PacketLog, WrapsWithoutCorruption) {
    // With a 50-byte ring and payloads of 0 to 29 bytes, at most a few entries fit at once, so the
    // ring wraps often.
    const uint32_t size = 50;
    aPacketLog* log = sEnabledLog(size);
    std::deque<Bytes> model;
    size_t used = 0;
    for (unsigned n = 0; n < 400; n++) {
        // Bytes vary with both n and position, so a misplaced or stale byte fails the comparison.
        Bytes payload(n % 30, uint8_t(n));
        for (size_t i = 0; i < payload.size(); i++)
            payload[i] = uint8_t(n + i);
        ASSERT_EQ(aErrNone, aPacketLog_Put(log, 1, payload.size(), payload.data()));
        model.push_back(payload);
        // Mirrors the ring's eviction: the oldest entries go until used is below size. For
        // example, used 44 plus a new entry of 27 + 2 gives 73, so old entries are dropped until
        // under 50.
        used += payload.size() + 2;
        while (used >= size) {
            used -= model.front().size() + 2;
            model.pop_front();
        }
        // Every seventh put also reads one entry, so reads interleave with wrapping writes.
        if (n % 7 == 0) {
            Entry e = sGet(log);
            ASSERT_EQ(aErrNone, e.result);
            ASSERT_EQ(model.front(), e.bytes) << "entry " << n;
            used -= model.front().size() + 2;
            model.pop_front();
        }
    }
    // The entries still in the log must match the model's remaining entries in order.
    while (!model.empty()) {
        ASSERT_EQ(model.front(), sGet(log).bytes);
        model.pop_front();
    }
    EXPECT_EQ(aErrNotFound, sGet(log).result);
    aPacketLog_Destroy(&log);
}

// Each recorded entry tells the reader of the log; nothing else does.
TEST(PacketLog, TellsOfEveryEntryItRecords) {
    struct Case {
        const char* what;
        bool enabled;
        size_t length;
        // The number of times the notify callback is expected to run.
        int told;
    };
    const Case cases[] = {
        {"recorded", true, 3, 1},
        {"disabled", false, 3, 0},
        {"too long to fit", true, 40, 0},
    };
    for (const Case& c : cases) {
        aPacketLog* log = aPacketLog_Create(32);
        ASSERT_NE(nullptr, log);
        int told = 0;
        // A lambda without captures converts to a plain function pointer, and notifyRef carries
        // the counter to it.
        log->notify = [](void* ref) { ++*static_cast<int*>(ref); };
        log->notifyRef = &told;
        log->enabled = c.enabled;
        Bytes bytes(c.length, 0x5A);
        aPacketLog_Put(log, 1, bytes.size(), bytes.data());
        EXPECT_EQ(c.told, told) << c.what;
        aPacketLog_Destroy(&log);
    }
}

// Reader callbacks receive only a file and a number, so state they share with the test lives in
// globals.
std::atomic<int> gReads{0};
aLogger* gSelf = nullptr;
std::atomic<aErr> gSelfDestroy{aErrNone};
// These start values differ from the expected ones, so the EXPECTs pass only if the reader really
// ran and stored its results.
std::atomic<aErr> gSelfDisable{aErrUnknown};
std::mutex gSelfLock;
std::condition_variable gSelfTried;
// Guarded by gSelfLock and waited on through gSelfTried.
bool gSelfDone = false;

// Counts logger threads that have ended: a thread-local record's destructor
// runs as its thread ends, before a join of the thread returns.
std::atomic<int> gThreadsEnded{0};
// started is set only inside a reader, so only logger threads count, not other threads that touch
// the record.
struct ThreadEnd {
    bool started = false;
    ~ThreadEnd() {
        if (started) gThreadsEnded++;
    }
};
thread_local ThreadEnd tThreadEnd;

// The logger thread calls this over and over. The 1 ms sleep keeps the loop from spinning while
// the test polls gReads.
aErr sCountingReader(aFile*, uint32_t) {
    tThreadEnd.started = true;
    gReads++;
    aTime_MSSleep(1);
    return aErrNone;
}

// Runs on the logger's own thread and tries to disable and free that same logger, then records
// both results and wakes the waiting test.
aErr sSelfStoppingReader(aFile*, uint32_t) {
    gSelfDisable = aLogger_Disable(gSelf);
    gSelfDestroy = aLogger_Destroy(&gSelf);
    {
        std::lock_guard<std::mutex> hold(gSelfLock);
        gSelfDone = true;
    }
    gSelfTried.notify_all();
    aTime_MSSleep(1);
    return aErrNone;
}

// The process id in the name keeps separate test runs from sharing a file.
std::string sTempPath(const char* name) {
    return std::string("/tmp/packetlog-") + std::to_string(getpid()) + "-" + name;
}

TEST(Logger, RunsBetweenEnableAndDisable) {
    std::string path = sTempPath("logger");
    gReads = 0;
    // The count is read now so the check after disable counts only this logger's thread.
    const int ended = gThreadsEnded;
    aLogger* logger = aLogger_Create(7, sCountingReader, path.c_str());
    ASSERT_NE(nullptr, logger);
    // Disabling a logger that never ran returns aErrNone and calls no reader.
    EXPECT_EQ(aErrNone, aLogger_Disable(logger)); // not running
    EXPECT_EQ(0, gReads);
    ASSERT_EQ(aErrNone, aLogger_Enable(logger));
    // A second enable while running also returns aErrNone.
    EXPECT_EQ(aErrNone, aLogger_Enable(logger));
    while (gReads < 3)
        aTime_MSSleep(1);
    ASSERT_EQ(aErrNone, aLogger_Disable(logger));
    EXPECT_EQ(ended + 1, gThreadsEnded.load())
        << "the thread has ended by the time the disable returns";
    // The read count stays fixed from disable onward, because destroy must run no further reads.
    const int reads = gReads;
    EXPECT_EQ(aErrNone, aLogger_Destroy(&logger));
    EXPECT_EQ(reads, gReads.load());
    EXPECT_EQ(nullptr, logger);
    // Destroying through a pointer that is already null returns aErrNone.
    EXPECT_EQ(aErrNone, aLogger_Destroy(&logger));
    // Create returns null when the log file cannot be opened in a directory that does not exist.
    EXPECT_EQ(nullptr, aLogger_Create(7, sCountingReader, "/nonexistent/dir/log"));
    unlink(path.c_str());
}

// count is guarded by lock, and changed is signalled after each increment.
struct IdleReads {
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;
};
IdleReads gIdle;

// aErrNotFound stands for finding nothing to read; the test expects the logger then to wait until
// notified.
aErr sIdleReader(aFile*, uint32_t) {
    {
        std::lock_guard<std::mutex> hold(gIdle.lock);
        gIdle.count++;
    }
    gIdle.changed.notify_all();
    return aErrNotFound;
}

// Waits up to ten seconds for the count, and returns false on timeout.
bool sAwaitIdleReads(int count) {
    std::unique_lock<std::mutex> hold(gIdle.lock);
    return gIdle.changed.wait_for(hold, std::chrono::seconds(10),
                                  [count] { return gIdle.count >= count; });
}

// A reader that found nothing is called again when told of work, and a
// logger waiting for work still stops at once.
TEST(Logger, AnIdleReaderRunsAgainWhenNotified) {
    std::string path = sTempPath("idle");
    aLogger* logger = aLogger_Create(7, sIdleReader, path.c_str());
    ASSERT_NE(nullptr, logger);
    ASSERT_EQ(aErrNone, aLogger_Enable(logger));
    ASSERT_TRUE(sAwaitIdleReads(1));
    // Each notify is expected to produce exactly one more read: 2, 3, then 4.
    for (int reads = 2; reads <= 4; reads++) {
        aLogger_Notify(logger);
        ASSERT_TRUE(sAwaitIdleReads(reads)) << "notify " << reads - 1;
    }
    EXPECT_EQ(aErrNone, aLogger_Disable(logger));
    EXPECT_EQ(aErrNone, aLogger_Destroy(&logger));
    unlink(path.c_str());
}

// The logger thread cannot stop or free itself from inside its reader.
TEST(Logger, RefusesToDestroyItselfFromItsThread) {
    std::string path = sTempPath("self");
    gSelfDone = false;
    gSelf = aLogger_Create(7, sSelfStoppingReader, path.c_str());
    // owner keeps the pointer for the final destroy on the test thread, whatever the reader's call
    // does to gSelf.
    aLogger* owner = gSelf;
    ASSERT_EQ(aErrNone, aLogger_Enable(owner));
    {
        std::unique_lock<std::mutex> hold(gSelfLock);
        ASSERT_TRUE(gSelfTried.wait_for(hold, std::chrono::seconds(20), [] { return gSelfDone; }))
            << "the reader never ran";
    }
    // From its own thread, disable succeeds but destroy is refused with aErrBusy. The logger is
    // then freed here.
    EXPECT_EQ(aErrNone, gSelfDisable.load());
    EXPECT_EQ(aErrBusy, gSelfDestroy.load());
    EXPECT_EQ(aErrNone, aLogger_Destroy(&owner));
    unlink(path.c_str());
}

class LinkPacketLog : public ::testing::Test {
  protected:
    // The link connects first, then any old log file is removed, so each test reads only what it
    // wrote.
    void SetUp() override {
        ASSERT_TRUE(sim.start());
        ASSERT_EQ(aErrNone, sim.connect(link));
        unlink(path.c_str());
    }
    void TearDown() override { unlink(path.c_str()); }
    // Sends a debug packet and waits for its echo.
    void echo(uint8_t value) {
        // The bytes are value and value + 1, so both appear at the end of the logged lines.
        const uint8_t data[] = {value, uint8_t(value + 1)};
        ASSERT_EQ(aErrNone, link.sendPacket(2, cmdDEBUG, sizeof data, data));
        // On input, length is the number of match bytes: the command and the first data byte.
        const uint8_t match[] = {cmdDEBUG, value};
        uint8_t reply[aPACKET_MAXDATA];
        size_t length = sizeof match;
        ASSERT_EQ(aErrNone, link.receivePacket(2, match, &length, reply));
    }
    // The log file without the force-route the link sent when it started,
    // which may leave after the log was enabled.
    std::string file() {
        std::ifstream in(path, std::ios::binary);
        std::string text, line;
        while (std::getline(in, line))
            if (line.rfind("3 > 0xAF ", 0) != 0) text += line + "\n";
        return text;
    }
    SimulatedModule sim{vzsim::ModuleIdentity{}};
    Link link{"logged"};
    std::string path = sTempPath("link.log");
};

TEST_F(LinkPacketLog, WritesStartAndEveryPacketByDisable) {
    // Before any log exists, disable gives aErrNotReady.
    EXPECT_EQ(aErrNotReady, link.disablePacketLog()); // no log yet
    ASSERT_EQ(aErrNone, link.enablePacketLog(path.c_str()));
    echo(0x41);
    ASSERT_EQ(aErrNone, link.disablePacketLog());
    // The expected file holds the START marker with its NUL byte, then one sent line and one
    // received line, each ending in CR LF.
    std::string expected = std::string("6 < START") + '\0' +
                           "\r\n"
                           "5 > 0x2 0x3 0x17 0x41 0x42 \r\n"
                           "5 < 0x2 0x3 0x17 0x41 0x42 \r\n";
    EXPECT_EQ(expected, file());
    // Nothing is recorded while disabled; enabling again appends.
    echo(0x51);
    ASSERT_EQ(aErrNone, link.enablePacketLog(path.c_str()));
    echo(0x61);
    ASSERT_EQ(aErrNone, link.disablePacketLog());
    std::string text = file();
    EXPECT_EQ(std::string::npos, text.find("0x51"));
    // The second START follows the first session's lines, which shows enabling again appends to
    // the file and does not truncate it.
    EXPECT_NE(std::string::npos,
              text.find(expected + std::string("6 < START") + '\0' + "\r\n5 > 0x2 0x3 0x17 0x61"));
}

// Disconnecting or resetting the link loses nothing that was recorded, and
// recording goes on after a reset.
TEST_F(LinkPacketLog, ResetAndDisconnectKeepTheLog) {
    ASSERT_EQ(aErrNone, link.enablePacketLog(path.c_str()));
    echo(0x41);
    // After the reset, the loop polls up to 500 × 10 ms = 5 s for the link to come back.
    ASSERT_EQ(aErrNone, link.reset());
    for (int wait = 0; wait < 500 && !link.isConnected(); wait++)
        aTime_MSSleep(10);
    ASSERT_TRUE(link.isConnected());
    echo(0x51);
    ASSERT_EQ(aErrNone, link.disconnect());
    std::string text = file();
    EXPECT_NE(std::string::npos, text.find("5 < 0x2 0x3 0x17 0x41 0x42 \r\n")) << text;
    EXPECT_NE(std::string::npos, text.find("5 < 0x2 0x3 0x17 0x51 0x52 \r\n")) << text;
}

// Packets written in one pooled block are each in the log.
TEST_F(LinkPacketLog, PooledPacketsAreAllLogged) {
    // Pooling is turned on before logging starts, so every logged send goes through the pooled
    // path.
    ASSERT_EQ(aErrNone, link.enablePooledPackets(true));
    ASSERT_EQ(aErrNone, link.enablePacketLog(path.c_str()));
    const int count = 40;
    // All 40 packets are sent before any reply is read, so several can share one written block.
    for (int n = 0; n < count; n++) {
        const uint8_t data[] = {uint8_t(0x80 + n)};
        ASSERT_EQ(aErrNone, link.sendPacket(2, cmdDEBUG, sizeof data, data));
    }
    for (int n = 0; n < count; n++) {
        const uint8_t match[] = {cmdDEBUG, uint8_t(0x80 + n)};
        uint8_t reply[aPACKET_MAXDATA];
        size_t length = sizeof match;
        ASSERT_EQ(aErrNone, link.receivePacket(2, match, &length, reply)) << n;
    }
    ASSERT_EQ(aErrNone, link.disablePacketLog());
    std::string text = file();
    for (int n = 0; n < count; n++) {
        char line[64];
        // Each sent packet needs its own line; for example, n = 0 gives "0x80".
        snprintf(line, sizeof line, "4 > 0x2 0x2 0x17 0x%X \r\n", 0x80 + n);
        EXPECT_NE(std::string::npos, text.find(line)) << line;
    }
}

TEST(LinkPacketDebug, OperationsNeedALinkAndALog) {
    uint8_t kind = 0, byte = 0;
    size_t length = 1;
    // 12345 is not a link id, so each operation is refused with aErrParam.
    EXPECT_EQ(aErrParam, aLink_PacketDebug_Enable(12345));
    EXPECT_EQ(aErrParam, aLink_PacketDebug_SetLogSize(12345, 100));
    EXPECT_EQ(aErrParam, aLink_PacketDebug_Read(12345, &kind, &length, &byte));
    EXPECT_EQ(aErrParam, aLink_PacketDebug_Write(12345, 3, 1, &byte));
    EXPECT_EQ(aErrParam, aLink_PacketDebug_Disable(12345));

    SimulatedModule sim{vzsim::ModuleIdentity{}};
    ASSERT_TRUE(sim.start());
    // The link is created straight from the simulator's address and port; an id of 0 would mean
    // failure.
    uint32_t id = aLink_CreateTCPIP(sim.lspec().ipAddress, sim.lspec().ipPort);
    ASSERT_NE(0u, id);
    // The link's opening force-route goes out on its own time; once the module
    // has answered a later packet it is out, and only the marker gets logged.
    aPacket* query = aPacket_CreateWithData(aPACKET_MAGIC_ADDRESS, 0, &byte);
    ASSERT_EQ(aErrNone, aLink_PutPacket(id, query));
    aPacket_Destroy(&query);
    aPacket* answer = aLink_AwaitFirst(
        id, [](const aPacket* p, void*) { return p->dataSize == 0; }, nullptr, 5000);
    ASSERT_NE(nullptr, answer);
    aPacket_Destroy(&answer);
    // No log has been created yet, so read, write and disable give aErrNotReady.
    EXPECT_EQ(aErrNotReady, aLink_PacketDebug_Read(id, &kind, &length, &byte));
    EXPECT_EQ(aErrNotReady, aLink_PacketDebug_Write(id, 3, 1, &byte));
    EXPECT_EQ(aErrNotReady, aLink_PacketDebug_Disable(id));
    // The size is checked against aPACKETLOG_MAX_SIZE, and it can be changed only while the log is
    // not enabled.
    EXPECT_EQ(aErrParam, aLink_PacketDebug_SetLogSize(id, aPACKETLOG_MAX_SIZE + 1));
    EXPECT_EQ(aErrNone, aLink_PacketDebug_SetLogSize(id, 20));
    ASSERT_EQ(aErrNone, aLink_PacketDebug_Enable(id));
    EXPECT_EQ(aErrBusy, aLink_PacketDebug_SetLogSize(id, 100));
    // The 20-byte log takes a 17-byte marker but not an 18-byte one.
    Bytes text(18, 'x');
    // 18 + 2 = 20 would leave no free byte, the same rule as in AnEntryMustLeaveOneByteFree.
    EXPECT_EQ(aErrOverrun, aLink_PacketDebug_Write(id, 3, 18, text.data()));
    ASSERT_EQ(aErrNone, aLink_PacketDebug_Disable(id));
    EXPECT_EQ(aErrNone, aLink_PacketDebug_Write(id, 3, 17, text.data())); // not recorded
    ASSERT_EQ(aErrNone, aLink_PacketDebug_Enable(id));
    // Once re-enabled, the 17-byte marker is recorded. The reads below find it as the only entry.
    EXPECT_EQ(aErrNone, aLink_PacketDebug_Write(id, 3, 17, text.data()));
    uint8_t bytes[32];
    length = sizeof bytes;
    ASSERT_EQ(aErrNone, aLink_PacketDebug_Read(id, &kind, &length, bytes));
    EXPECT_EQ(3, kind);
    EXPECT_EQ(17u, length);
    length = sizeof bytes;
    EXPECT_EQ(aErrNotFound, aLink_PacketDebug_Read(id, &kind, &length, bytes));
    // Destroy takes the id by pointer.
    aLink_Destroy(&id);
}

} // namespace
