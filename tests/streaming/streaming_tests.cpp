// Link streaming against the simulated module over real TCP: registration with
// the module's stream entity, samples taken off the reader thread, values kept
// for gets, and callbacks on the worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "Module.h"
#include "ProcessThreads.h"
#include "PtyFrontEnd.h"
#include "SimulatedModule.h"
#include "StreamProbe.h"
#include "StreamSamples.h"
#include "SystemClass.h"

using namespace Vazizori::Vuviridor;

namespace {

const uint8_t kAddress = 2;
const uint8_t kSystem = 3;
const uint8_t kAny = 0xFF;

vzsim::ModuleIdentity sIdentity() {
    vzsim::ModuleIdentity id;
    id.serial = 0x51A7E0B1;
    id.address = kAddress;
    id.version = 0x2F020305;
    return id;
}

// Polls until done() holds; generous, as the machine may be loaded.
bool sWaitFor(const std::function<bool()>& done, int limitMs = 20000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// What callbacks saw, from the worker thread.
struct Seen {
    std::mutex lock;
    std::set<std::pair<uint8_t, uint8_t>> options; // (option, data size)
    std::atomic<unsigned> calls{0};

    static uint8_t record(const aPacket* packet, void* reference) {
        Seen* seen = static_cast<Seen*>(reference);
        std::lock_guard<std::mutex> hold(seen->lock);
        seen->options.insert({uint8_t(packet->data[1] & 0x3F), packet->dataSize});
        seen->calls++;
        return 0;
    }
    bool saw(uint8_t option) {
        std::lock_guard<std::mutex> hold(lock);
        for (const auto& o : options)
            if (o.first == option) return true;
        return false;
    }
};

class Streaming : public ::testing::Test {
  protected:
    void SetUp() override {
        sim.model.setStreamRate(500);
        ASSERT_TRUE(sim.start());
        aEtherConfig direct;
        direct.enabled = false;
        direct.fallback = false;
        module.setConfig(direct);
        ASSERT_EQ(aErrNone, module.connectFromSpec(sim.lspec()));
        link = module.getLink();
        threadsBefore = sThreadCount();
    }
    // Stops the module's samples; once a reply has come back every sample sent
    // before it has passed the link's filter.
    void quiet() {
        sim.model.setStreamRate(0);
        flush();
    }
    void flush() {
        uint8_t status = 0;
        ASSERT_EQ(aErrNone, link->isLinkStreaming(kAddress, &status));
    }
    void inject(const std::vector<uint8_t>& data) {
        vzsim::SimPacket packet;
        packet.address = kAddress;
        packet.data = data;
        sim.model.sendUnsolicited(packet);
    }
    // Whether the table holds this exact key (without reading its value).
    bool has(uint8_t option, uint8_t subindex) {
        return !link->filterActiveStreamKeys(kAddress, kSystem, option, 0, subindex, true).empty();
    }
    size_t exactEntries() {
        size_t n = 0;
        for (uint64_t key : link->filterActiveStreamKeys(kAddress, kSystem, kAny, 0, kAny, true))
            if (Link::getStreamKeyElement(key, Link::STREAM_KEY_OPTION) != kAny) n++;
        return n;
    }

    SimulatedModule sim{sIdentity()};
    Seen seen; // outlives the module, whose worker may call into it to the end
    Module module{kAddress, 0};
    Link* link = nullptr;
    size_t threadsBefore = 0;
};

// An entity-wide registration carries subindex 0xFF: an option's sample
// reaches it through a wildcard and leaves an exact entry to read.
TEST_F(Streaming, EntityWideRegistrationFeedsCallbackAndExactValues) {
    ASSERT_EQ(aErrNone,
              link->registerStreamCallback(kAddress, kSystem, kAny, 0, true, Seen::record, &seen));
    ASSERT_TRUE(sWaitFor([&] { return seen.saw(7) && has(7, 0) && has(39, 2); }));
    quiet();

    uint32_t value = 0;
    EXPECT_EQ(aErrNone, link->getStreamValue(kAddress, kSystem, 7, 0, 0, &value));
    EXPECT_EQ(sIdentity().version, value);
    value = 0;
    EXPECT_EQ(aErrStreamStale, link->getStreamValue(kAddress, kSystem, 7, 0, 0, &value));
    EXPECT_EQ(sIdentity().version, value) << "a stale value is still delivered";
    // The chip identifier streams by subindex; the name, a byte string, leaves no value.
    EXPECT_EQ(aErrNone, link->getStreamValue(kAddress, kSystem, 39, 0, 2, &value));
    EXPECT_EQ(sIdentity().chipId[2], value);
    EXPECT_EQ(aErrNotFound, link->getStreamValue(kAddress, kSystem, 32, 0, 0, &value));
    EXPECT_EQ(aErrStreamStale, link->getStreamValue(kAddress, kSystem, kAny, 0, kAny, &value));
}

// Samples the module makes up: a malformed one is taken off the link and
// handed to callbacks but stores nothing; good ones of every kind are stored
// under their own subindex.
TEST_F(Streaming, InjectedSamplesStoreOnlyValidValues) {
    sim.model.setStreamRate(0);
    ASSERT_EQ(aErrNone,
              link->registerStreamCallback(kAddress, kSystem, 12, 0, true, Seen::record, &seen));
    inject(sampleBytes(kSystem, 12, 1, -1, 1, 0x2A, 1, 1)); // 15 bytes, ends in 0
    flush();
    ASSERT_TRUE(sWaitFor([&] { return seen.calls == 1; }));
    {
        std::lock_guard<std::mutex> hold(seen.lock);
        EXPECT_EQ(1u, seen.options.count({12, 15}));
    }
    uint32_t value = 7;
    EXPECT_EQ(aErrNotFound, link->getStreamValue(kAddress, kSystem, 12, 0, 0, &value));
    EXPECT_EQ(aErrStreamStale, link->getStreamValue(kAddress, kSystem, 12, 0, kAny, &value));
    EXPECT_EQ(0u, value);
    // Nor does it reach the receive queue.
    uint8_t match[2] = {kSystem, 12}, buffer[28];
    size_t length = sizeof match;
    EXPECT_EQ(aErrTimeout, link->receivePacket(kAddress, match, &length, buffer));

    struct {
        std::vector<uint8_t> data;
        uint8_t subindex;
        uint32_t value;
    } good[] = {{sampleBytes(kSystem, 12, 2, -1, 2, 0xBEEF, 2), 0, 0xBEEF},
                {sampleBytes(kSystem, 12, 5, 1, 3, 0x81, 1), 1, 0x81},
                {sampleBytes(kSystem, 12, 6, 2, 4, 0x1234, 2), 2, 0x1234},
                {sampleBytes(kSystem, 12, 7, 3, 5, 0xCAFEF00D, 4), 3, 0xCAFEF00D}};
    for (const auto& g : good)
        inject(g.data);
    flush();
    for (const auto& g : good) {
        EXPECT_EQ(aErrNone, link->getStreamValue(kAddress, kSystem, 12, 0, g.subindex, &value))
            << int(g.subindex);
        EXPECT_EQ(g.value, value) << int(g.subindex);
    }
    EXPECT_TRUE(sWaitFor([&] { return seen.calls == 5; }));
}

// The worker stalls in its first callback: 499 more wait in the queue and the
// next ones are dropped, never blocking the reader.
TEST_F(Streaming, FullCallbackQueueDropsWithoutBlockingTheReader) {
    sim.model.setStreamRate(0);
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    std::atomic<unsigned> calls{0};
    // A sample with this value goes in after the rest: once its callback has
    // run, no earlier sample's can come any more.
    const uint32_t kMarker = 0xFEED;
    std::atomic<bool> marked{false};
    auto stall = [&](const aPacket* packet, void*) -> uint8_t {
        if (calls++ == 0) {
            std::unique_lock<std::mutex> hold(gate);
            opened.wait(hold, [&] { return open; });
        }
        // Kind 3 without subindex: the value follows the 8 timestamp bytes.
        const uint8_t* value = packet->data + 12;
        if (uint32_t(value[0] << 24 | value[1] << 16 | value[2] << 8 | value[3]) == kMarker)
            marked = true;
        return 0;
    };
    ASSERT_EQ(aErrNone,
              link->registerStreamCallback(kAddress, kSystem, 7, 0, true, stall, nullptr));
    inject(sampleBytes(kSystem, 7, 3, -1, 0, 1, 4));
    flush();
    ASSERT_TRUE(sWaitFor([&] { return calls == 1; }));
    for (uint32_t i = 0; i < 600; i++)
        inject(sampleBytes(kSystem, 7, 3, -1, i, i, 4));
    flush(); // the reader went on: every sample was filtered
    uint32_t value = 0;
    EXPECT_EQ(aErrNone, link->getStreamValue(kAddress, kSystem, 7, 0, 0, &value));
    EXPECT_EQ(599u, value);
    {
        std::lock_guard<std::mutex> hold(gate);
        open = true;
    }
    opened.notify_all();
    ASSERT_TRUE(sWaitFor([&] { return calls >= 500; }));
    inject(sampleBytes(kSystem, 7, 3, -1, 600, kMarker, 4));
    flush();
    ASSERT_TRUE(sWaitFor([&] { return marked.load(); }));
    EXPECT_EQ(501u, calls.load()) << "500 samples and the marker";
    module.disconnect(); // the callback's state ends with this test
}

TEST_F(Streaming, OddModuleAddressIsRefusedBeforeAnythingIsSent) {
    unsigned before = sim.model.stats().packetsIn;
    EXPECT_EQ(aErrParam,
              link->registerStreamCallback(3, kSystem, kAny, 0, true, Seen::record, &seen));
    EXPECT_EQ(aErrParam, link->enableStream(3, kSystem, 7, 0, true));
    EXPECT_TRUE(link->filterActiveStreamKeys(kAny, kAny, kAny, kAny, kAny, true).empty());
    EXPECT_EQ(threadsBefore, sThreadCount());
    flush();
    EXPECT_EQ(before + 1, sim.model.stats().packetsIn) << "only the flush went out";
}

TEST_F(Streaming, StatusListsExactEntriesAndSaysWhenTheyDoNotFit) {
    SystemClass system;
    system.init(&module, 0);
    Link::StreamStatusEntry rows[64] = {};
    size_t filled = 9;
    EXPECT_EQ(aErrParam, system.getStreamStatus(nullptr, 1, &filled));
    EXPECT_EQ(aErrParam, system.getStreamStatus(rows, 0, &filled));
    ASSERT_EQ(aErrNone, system.setStreamEnabled(true));
    ASSERT_TRUE(sWaitFor([&] { return exactEntries() >= 2; }));
    quiet();

    EXPECT_EQ(aErrSize, system.getStreamStatus(rows, 1, &filled));
    EXPECT_EQ(1u, filled);
    EXPECT_EQ(aErrNone, system.getStreamStatus(rows, 64, &filled));
    EXPECT_EQ(exactEntries(), filled);
    for (size_t i = 0; i < filled; i++) {
        for (uint8_t element = 0; element < 5; element++)
            EXPECT_NE(kAny, Link::getStreamKeyElement(rows[i].key, element)) << i;
        if (Link::getStreamKeyElement(rows[i].key, Link::STREAM_KEY_OPTION) == 9) {
            EXPECT_EQ(sIdentity().serial, rows[i].value);
        }
    }
    uint8_t status = 0;
    EXPECT_EQ(aErrNone, link->isLinkStreaming(kAddress, &status));
    EXPECT_EQ(1, status);

    module.disconnect();
    EXPECT_EQ(aErrConnection, system.getStreamStatus(rows, 64, &filled));
}

// A refused enable leaves no entry behind, and without other registrations no
// filter or worker either; other registrations stay.
TEST_F(Streaming, RefusedEnableReturnsTheModulesCodeAndRemovesItsEntries) {
    struct {
        uint8_t command, option;
        aErr code;
    } refused[] = {{50, 1, aErrInvalidEntity}, {kSystem, 5, aErrInvalidOption}};
    for (const auto& r : refused) {
        Seen seen;
        EXPECT_EQ(r.code, link->registerStreamCallback(kAddress, r.command, r.option, 0, true,
                                                       Seen::record, &seen));
        EXPECT_TRUE(
            link->filterActiveStreamKeys(kAddress, r.command, kAny, kAny, kAny, true).empty());
        EXPECT_EQ(threadsBefore, sThreadCount()) << int(r.command);
    }
    ASSERT_EQ(aErrNone, link->enableStream(kAddress, kSystem, 9, 0, true));
    EXPECT_EQ(aErrInvalidEntity, link->enableStream(kAddress, 50, 1, 0, true));
    EXPECT_TRUE(has(9, kAny)) << "the accepted registration stays";
    EXPECT_EQ(threadsBefore + 1, sThreadCount()) << "the worker runs on";
}

// A streamed value is answered from the newest sample, without asking the
// module; once the stream is off the module answers again.
TEST_F(Streaming, GetOfAStreamedValueIsAnsweredLocally) {
    SystemClass system;
    system.init(&module, 0);
    ASSERT_EQ(aErrNone, system.setStreamEnabled(true));
    ASSERT_TRUE(sWaitFor([&] { return has(9, 0) && has(39, 1); }));
    quiet();
    sim.model.locked(
        [](vzsim::ModuleModel& m) { return m.primary()->identity().serial = 0x0BADF00D; });
    unsigned before = sim.model.stats().packetsIn;
    uint32_t serial = 0;
    EXPECT_EQ(aErrNone, system.getSerialNumber(&serial));
    EXPECT_EQ(sIdentity().serial, serial);
    serial = 0;
    EXPECT_EQ(aErrStreamStale, system.getSerialNumber(&serial));
    EXPECT_EQ(sIdentity().serial, serial);
    uint32_t word = 0;
    EXPECT_EQ(aErrNone, system.getUEI32(39, 1, &word)); // by subindex
    EXPECT_EQ(sIdentity().chipId[1], word);
    EXPECT_EQ(before, sim.model.stats().packetsIn);

    ASSERT_EQ(aErrNone, system.setStreamEnabled(false));
    EXPECT_EQ(aErrNone, system.getSerialNumber(&serial));
    EXPECT_EQ(0x0BADF00Du, serial);
}

TEST_F(Streaming, DisablingTheLastStreamEndsFilterAndWorker) {
    ASSERT_EQ(aErrNone,
              link->registerStreamCallback(kAddress, kSystem, kAny, 0, true, Seen::record, &seen));
    EXPECT_EQ(threadsBefore + 1, sThreadCount());
    ASSERT_TRUE(sWaitFor([&] { return seen.calls > 0; }));
    ASSERT_EQ(aErrNone,
              link->registerStreamCallback(kAddress, kSystem, kAny, 0, false, nullptr, nullptr));
    EXPECT_EQ(threadsBefore, sThreadCount());
    EXPECT_TRUE(link->filterActiveStreamKeys(kAny, kAny, kAny, kAny, kAny, true).empty());
    unsigned calls = seen.calls;
    uint8_t status = 1;
    EXPECT_EQ(aErrNone, link->isLinkStreaming(kAddress, &status));
    EXPECT_EQ(0, status);
    EXPECT_EQ(calls, seen.calls.load()) << "no callback after the disable";
}

// Two objects streaming over one link (a router's and a module's behind it
// share it): one that goes leaves the other's samples flowing.
TEST_F(Streaming, TwoStreamingObjectsOnOneLinkKeepEachOthersSamples) {
    // The second object reaches the module through the first one's link, as a
    // module behind a router does.
    Module second{kAddress, 0};
    ASSERT_EQ(aErrNone, second.connectThroughLinkModule(&module));
    Link* other = second.getLink();
    ASSERT_NE(other, link) << "two objects, one link";
    Seen otherSeen;
    ASSERT_EQ(aErrNone,
              link->registerStreamCallback(kAddress, kSystem, kAny, 0, true, Seen::record, &seen));
    ASSERT_EQ(aErrNone, other->registerStreamCallback(kAddress, kSystem, kAny, 0, true,
                                                      Seen::record, &otherSeen));
    ASSERT_TRUE(sWaitFor([&] { return seen.calls > 0 && otherSeen.calls > 0; }));

    // The second goes; the module streams on and the first still hears it.
    EXPECT_EQ(aErrNone, second.disconnect());
    const unsigned before = seen.calls;
    EXPECT_TRUE(sWaitFor([&] { return seen.calls > before + 5; }))
        << "the first object's filter went with the second one";
}

// Once a disable returns, the removed callback never runs again, even with
// its samples still queued behind a slow callback and other streams going on.
TEST_F(Streaming, DisabledCallbackDoesNotRunAfterTheDisable) {
    std::atomic<bool> gone{false};
    std::atomic<unsigned> slowCalls{0}, lateCalls{0};
    auto slow = [&](const aPacket*, void*) -> uint8_t {
        if (gone) lateCalls++;
        slowCalls++;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 0;
    };
    sim.model.setStreamRate(2000);
    ASSERT_EQ(aErrNone,
              link->registerStreamCallback(kAddress, kSystem, 7, 0, true, Seen::record, &seen));
    ASSERT_EQ(aErrNone, link->registerStreamCallback(kAddress, kSystem, 9, 0, true, slow, nullptr));
    ASSERT_TRUE(sWaitFor([&] { return slowCalls > 20; }));
    ASSERT_EQ(aErrNone,
              link->registerStreamCallback(kAddress, kSystem, 9, 0, false, nullptr, nullptr));
    gone = true;
    unsigned calls = seen.calls;
    EXPECT_TRUE(sWaitFor([&] { return seen.calls > calls + 2; })) << "the other stream goes on";
    EXPECT_EQ(0u, lateCalls.load());
    module.disconnect();
}

// A link reset makes the link afresh; the streams go on through it.
TEST_F(Streaming, StreamsSurviveALinkReset) {
    ASSERT_EQ(aErrNone,
              link->registerStreamCallback(kAddress, kSystem, 9, 0, true, Seen::record, &seen));
    ASSERT_TRUE(sWaitFor([&] { return seen.calls > 0; }));
    ASSERT_EQ(aErrNone, link->reset());
    ASSERT_EQ(aErrNone, link->awaitRunning(10000));
    unsigned calls = seen.calls;
    EXPECT_TRUE(sWaitFor([&] { return seen.calls > calls + 2; }));
    // Samples do not pile up for gets: the next reply is the one awaited.
    uint8_t status = 0;
    EXPECT_EQ(aErrNone, link->isLinkStreaming(kAddress, &status));
    EXPECT_EQ(1, status);
}

// A callback may end its own stream: its worker cannot wait for itself, so it
// ends when the callback returns; a later registration starts a new one.
TEST_F(Streaming, CallbackThatDisablesItsStreamFromTheWorker) {
    std::atomic<int> disabled{0};
    Link* l = link;
    auto once = [&, l](const aPacket*, void*) -> uint8_t {
        if (disabled == 0) {
            disabled = l->registerStreamCallback(kAddress, kSystem, 7, 0, false, nullptr,
                                                 nullptr) == aErrNone
                           ? 1
                           : -1;
        }
        return 0;
    };
    ASSERT_EQ(aErrNone, link->registerStreamCallback(kAddress, kSystem, 7, 0, true, once, nullptr));
    ASSERT_TRUE(sWaitFor([&] { return disabled != 0; }));
    EXPECT_EQ(1, disabled.load());
    EXPECT_TRUE(sWaitFor([&] { return sThreadCount() == threadsBefore; }));
    ASSERT_EQ(aErrNone,
              link->registerStreamCallback(kAddress, kSystem, 9, 0, true, Seen::record, &seen));
    EXPECT_TRUE(sWaitFor([&] { return seen.calls > 0; }));
    EXPECT_EQ(threadsBefore + 1, sThreadCount());
}

// Destroying a module while samples flow and callbacks run leaves no thread
// and no callback behind.
TEST(StreamingLifetime, DestroyingTheLinkWhileSamplesFlow) {
    SimulatedModule sim{sIdentity()};
    sim.model.setStreamRate(5000);
    ASSERT_TRUE(sim.start());
    size_t threads = sThreadCount();
    for (int round = 0; round < 3; round++) {
        Seen seen;
        {
            Module module(kAddress, 0);
            aEtherConfig direct;
            direct.enabled = false;
            module.setConfig(direct);
            ASSERT_EQ(aErrNone, module.connectFromSpec(sim.lspec()));
            ASSERT_EQ(aErrNone, module.getLink()->registerStreamCallback(
                                    kAddress, kSystem, kAny, kAny, true, Seen::record, &seen));
            ASSERT_TRUE(sWaitFor([&] { return seen.calls > 50; }));
        }
        unsigned calls = seen.calls;
        // Once the link's threads are gone, a stray callback would have run.
        EXPECT_TRUE(sWaitFor([&] { return sThreadCount() == threads; })) << round;
        EXPECT_EQ(calls, seen.calls.load()) << "a callback ran after the destroy";
    }
}

// A callback may destroy the Module (and so its Link) or the Link it runs
// for: the connection closes, the process goes on, and the worker ends once
// the callback returns.
TEST(StreamingLifetime, DestroyedFromItsOwnCallback) {
    SimulatedModule sim{sIdentity()};
    sim.model.setStreamRate(500);
    ASSERT_TRUE(sim.start());
    size_t threads = sThreadCount();
    aEtherConfig direct;
    direct.enabled = false;
    direct.fallback = false;
    for (bool wholeModule : {true, false}) {
        SCOPED_TRACE(wholeModule ? "Module" : "Link");
        Module* module = nullptr;
        Link* link = nullptr;
        if (wholeModule) {
            module = new Module(kAddress, 0);
            module->setConfig(direct);
            ASSERT_EQ(aErrNone, module->connectFromSpec(sim.lspec()));
            link = module->getLink();
        } else {
            link = new Link(sim.lspec(), "destroyed from its callback");
            link->setConfig(direct);
            ASSERT_EQ(aErrNone, link->connect());
        }
        std::atomic<bool> registered{false};
        std::atomic<bool> destroyed{false};
        std::atomic<int> calls{0};
        auto destroy = [&](const aPacket*, void*) -> uint8_t {
            // Not while this thread is still inside the registration.
            if (!registered) return 0;
            if (calls++ > 0) return 0; // never after the destroy
            if (module)
                delete module;
            else
                delete link;
            destroyed = true;
            return 0;
        };
        ASSERT_EQ(aErrNone, link->registerStreamCallback(kAddress, kSystem, kAny, kAny, true,
                                                         destroy, nullptr));
        registered = true;
        ASSERT_TRUE(sWaitFor([&] { return destroyed.load(); }));
        EXPECT_TRUE(sWaitFor([&] { return sThreadCount() == threads; }));
        EXPECT_EQ(1, calls.load());
    }
}

// The samples come from the model, whatever front end carries them.
TEST(StreamingFrontEnds, SamplesReachALinkOverAPty) {
    vzsim::ModuleModel model{sIdentity()};
    model.setStreamRate(1000);
    vzsim::PtyFrontEnd front{model};
    std::string error;
    ASSERT_TRUE(front.start("", &error)) << error;
    linkSpec spec = {};
    spec.type = SERIAL;
    spec.serialNumber = sIdentity().serial;
    spec.baudRate = 115200;
    snprintf(spec.portName, sizeof spec.portName, "%s", front.ptyPath().c_str());
    Link link(spec, "pty");
    aEtherConfig direct;
    direct.enabled = false;
    ASSERT_EQ(aErrNone, link.setConfig(direct));
    ASSERT_EQ(aErrNone, link.connect());
    expectSystemSamples(link, kAddress, sIdentity().serial);
}

} // namespace
