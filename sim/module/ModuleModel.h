// The simulated module as the host's link sees it: one or more devices (the
// first is the one at the end of the link; later ones sit behind it as on a
// router's I2C network), sync and force-route handling, optional heartbeats,
// and switches that make it misbehave for tests. Front ends open one session
// per connection and only move bytes in and out of it.
#pragma once

#include <cstdint>
#include <deque>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "ModuleDevice.h"
#include "SimPacket.h"

namespace vzsim {

struct Faults {
    std::set<unsigned> dropReplies; // reply numbers (from 1, since the faults were set) not sent
    unsigned delayMs = 0;           // every reply leaves this much later
    unsigned closeAfterReplies = 0; // the link drops after this many replies; 0 = never
    bool answerSync = true;         // false: sync packets go unanswered
    // Line noise: in place of this reply (numbered as dropReplies) a byte that
    // cannot start a packet goes out, and the reply follows only once the
    // host has resynced (its six sync packets answered). 0 = never.
    unsigned noiseAtReply = 0;
};

struct ModelStats {
    unsigned packetsIn = 0;
    unsigned syncRequests = 0;
    unsigned forceRoutes = 0;
    int lastForceRoute = -1;
    unsigned repliesSent = 0;
    unsigned repliesDropped = 0;
    unsigned heartbeatsSent = 0;
    unsigned heartbeatReplies = 0;    // [0, n + 2] as expected
    unsigned heartbeatBadReplies = 0; // any other heartbeat answer
    unsigned heartbeatsMissed = 0;    // a new one went out before the answer came
    unsigned bytesDropped = 0;        // bytes that could not start a packet
    unsigned samplesSent = 0;         // stream samples (a byte string counts once)
};

// Stream samples per second a module sends in all while streams are enabled.
constexpr unsigned kDefaultStreamRate = 100;

class ModuleSession;

class ModuleModel {
  public:
    ModuleModel() = default;
    explicit ModuleModel(const ModuleIdentity& identity) { addDevice(identity); }

    // The first device added answers sync packets.
    ModuleDevice& addDevice(const ModuleIdentity& identity);
    ModuleDevice* device(uint8_t address);
    ModuleDevice* primary();

    void setFaults(const Faults& faults); // also restarts the reply count
    // Heartbeats from the module every intervalMs; 0 switches them off.
    void setHeartbeatInterval(unsigned intervalMs);
    // Stream samples per second in all, the enabled values taken in turn; 0
    // sends none. An idle front end sees a new rate with its next packet.
    void setStreamRate(unsigned samplesPerSecond);
    ModelStats stats();
    // Waits until the module has sent count counted replies in all; false when
    // the time ran out first.
    bool awaitReplies(unsigned count, unsigned timeoutMs);
    // A packet the module sends by itself, as it is (address included): it
    // leaves with the next bytes due to the host, before the answer to the
    // next request at the latest.
    void sendUnsolicited(const SimPacket& packet);

    std::unique_ptr<ModuleSession> openSession();

    // Runs f with the model locked (to inspect or change devices while
    // sessions run).
    template <class F> auto locked(F&& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(*this);
    }

  private:
    friend class ModuleSession;
    std::mutex mutex_;
    std::condition_variable replied_; // a counted reply went out
    std::list<ModuleDevice> devices_;
    Faults faults_;
    unsigned replyNumber_ = 0;
    unsigned heartbeatMs_ = 0;
    unsigned streamRate_ = kDefaultStreamRate;
    std::deque<SimPacket> unsolicited_;
    ModelStats stats_;
};

class ModuleSession {
  public:
    explicit ModuleSession(ModuleModel& model) : model_(model) {}

    // Bytes from the host.
    void receive(const uint8_t* data, size_t length, uint64_t nowMs);
    // Bytes due to the host by now (heartbeats included).
    std::vector<uint8_t> takeDue(uint64_t nowMs);
    // Milliseconds until something is due, -1 when nothing is planned.
    int msUntilDue(uint64_t nowMs);
    // The link should drop now (fault, or a module restart).
    bool closeRequested() const { return close_; }
    // How long the module stays away after that close (a restart), 0 for none.
    unsigned awayMs() const { return awayMs_; }

  private:
    void handle(const SimPacket& packet, uint64_t nowMs);
    void queueReply(const SimPacket& packet, uint64_t nowMs, bool counted);
    void checkHeartbeatReply(const SimPacket& packet);
    bool streaming() const;
    uint64_t nextSampleDue() const;
    void queueSamples(uint64_t nowMs);
    void takeUnsolicited(uint64_t nowMs);

    struct Pending {
        uint64_t due;
        std::vector<uint8_t> bytes;
        bool closeAfter;
    };
    ModuleModel& model_;
    PacketAssembler assembler_;
    std::deque<Pending> out_;
    bool close_ = false;
    unsigned awayMs_ = 0;
    uint64_t nextHeartbeat_ = 0;
    // Values sent and not answered yet, oldest first: on a slow host the
    // answer to one comes after the next has gone out.
    std::deque<uint8_t> heartbeatsOutstanding_;
    // A reply held behind line noise until that many more sync packets came.
    std::vector<uint8_t> heldReply_;
    unsigned syncsUntilHeldReply_ = 0;
    uint8_t heartbeatValue_ = 0;
    // Samples are due at streamStart_ + n * 1000 / rate; 0 while none flow.
    uint64_t streamStart_ = 0;
    uint64_t streamSent_ = 0;
    size_t streamTurn_ = 0;
};

} // namespace vzsim
