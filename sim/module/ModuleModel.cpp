/*
 * Runs the link side of the model. A session reassembles host bytes into packets and answers sync,
 * force-route and heartbeat packets itself. It passes the rest to the device at the packet's
 * address and queues every outgoing packet with a due time in out_. takeDue later releases what is
 * due, adding heartbeats, stream samples and unsolicited packets first. Model state is guarded by
 * the model's mutex: the public session methods take it, and the private helpers assume it is
 * already held.
 */
#include "ModuleModel.h"

#include <chrono>

#include <algorithm>

#include "StreamSample.h"

namespace vzsim {

ModuleDevice& ModuleModel::addDevice(const ModuleIdentity& identity) {
    std::lock_guard<std::mutex> lock(mutex_);
    // devices_ is a list, so the reference returned here and pointers kept by callers stay valid
    // when later devices are added.
    devices_.emplace_back(identity);
    return devices_.back();
}

ModuleDevice* ModuleModel::device(uint8_t address) {
    // This takes no lock because callers already hold the mutex. If two devices share an address,
    // the first one added wins.
    for (ModuleDevice& d : devices_)
        if (d.address() == address) return &d;
    return nullptr;
}

ModuleDevice* ModuleModel::primary() {
    return devices_.empty() ? nullptr : &devices_.front();
}

void ModuleModel::setFaults(const Faults& faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = faults;
    // Reply numbers restart so that dropReplies, closeAfterReplies and noiseAtReply count from the
    // new faults.
    replyNumber_ = 0;
}

void ModuleModel::setHeartbeatInterval(unsigned intervalMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    heartbeatMs_ = intervalMs;
}

void ModuleModel::setStreamRate(unsigned samplesPerSecond) {
    std::lock_guard<std::mutex> lock(mutex_);
    streamRate_ = samplesPerSecond;
}

void ModuleModel::sendUnsolicited(const SimPacket& packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    unsolicited_.push_back(packet);
}

ModelStats ModuleModel::stats() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

bool ModuleModel::awaitReplies(unsigned count, unsigned timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return replied_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return stats_.repliesSent >= count; });
}

std::unique_ptr<ModuleSession> ModuleModel::openSession() {
    return std::make_unique<ModuleSession>(*this);
}

void ModuleSession::receive(const uint8_t* data, size_t length, uint64_t nowMs) {
    std::lock_guard<std::mutex> lock(model_.mutex_);
    for (size_t i = 0; i < length; i++) {
        SimPacket packet;
        unsigned before = assembler_.dropped();
        bool complete = assembler_.add(data[i], &packet);
        // The assembler's dropped counter is cumulative, so only this byte's increase is added.
        model_.stats_.bytesDropped += assembler_.dropped() - before;
        if (complete) handle(packet, nowMs);
    }
}

void ModuleSession::takeUnsolicited(uint64_t nowMs) {
    for (; !model_.unsolicited_.empty(); model_.unsolicited_.pop_front())
        out_.push_back({nowMs, model_.unsolicited_.front().wire(), false});
}

void ModuleSession::handle(const SimPacket& packet, uint64_t nowMs) {
    // What the module had to say by itself leaves before its answer.
    takeUnsolicited(nowMs);
    ModelStats& stats = model_.stats_;
    stats.packetsIn++;
    ModuleDevice* primary = model_.primary();
    if (!primary || primary->offline()) return;
    if (packet.address == kSyncAddress) {
        stats.syncRequests++;
        // Only an empty sync packet is answered, with an empty packet from the primary's address.
        // These answers are counted replies too.
        if (!packet.data.empty() || !model_.faults_.answerSync) return;
        SimPacket reply;
        reply.address = primary->address();
        queueReply(reply, nowMs, true);
        // The held reply goes out on the sixth answered sync after the noise, due together with
        // that sync's answer.
        if (!heldReply_.empty() && --syncsUntilHeldReply_ == 0) {
            out_.push_back({out_.empty() ? nowMs : out_.back().due, heldReply_, false});
            heldReply_.clear();
        }
        return;
    }
    if (packet.address == kForceRouteAddress) {
        stats.forceRoutes++;
        if (packet.data.size() == 1) stats.lastForceRoute = packet.data[0];
        return;
    }
    // A two-byte heartbeat packet is the host's answer to one of the module's heartbeats, so it
    // reaches no device.
    if (packet.data.size() == 2 && packet.data[0] == kCmdHeartbeat) {
        checkHeartbeatReply(packet);
        return;
    }
    ModuleDevice* target = model_.device(packet.address);
    if (!target) return; // nobody at that address
    for (const SimPacket& reply : target->handle(packet))
        queueReply(reply, nowMs, true);
    // A restarting module's link drops right after its last queued packet leaves, or at once when
    // nothing is queued.
    if (target->takeRestart()) {
        awayMs_ = target->restartAwayMs();
        if (out_.empty())
            close_ = true;
        else
            out_.back().closeAfter = true;
    }
}

void ModuleSession::queueReply(const SimPacket& packet, uint64_t nowMs, bool counted) {
    Faults& faults = model_.faults_;
    bool closeAfter = false;
    if (counted) {
        unsigned number = ++model_.replyNumber_;
        // A dropped reply still takes its number and still counts toward closeAfterReplies.
        if (faults.dropReplies.count(number)) {
            model_.stats_.repliesDropped++;
            if (faults.closeAfterReplies && number >= faults.closeAfterReplies) close_ = true;
            return;
        }
        model_.stats_.repliesSent++;
        model_.replied_.notify_all();
        closeAfter = faults.closeAfterReplies && number >= faults.closeAfterReplies;
        // The noise byte takes the reply's place in the queue, while the reply itself waits in
        // heldReply_ until six sync answers have gone out.
        if (number == faults.noiseAtReply) {
            const uint8_t kNoise = 0x01; // odd: no packet starts with it
            out_.push_back({out_.empty() ? nowMs : out_.back().due, {kNoise}, false});
            heldReply_ = packet.wire();
            syncsUntilHeldReply_ = 6;
            return;
        }
    }
    // Keep replies in order even when the delay changes between them.
    uint64_t due = nowMs + faults.delayMs;
    // Example: with delayMs 50, a reply at 100 is due at 150. If the delay then becomes 0, a reply
    // at 120 is still due at 150, not before the earlier one.
    if (!out_.empty()) due = std::max(due, out_.back().due);
    out_.push_back({due, packet.wire(), closeAfter});
}

void ModuleSession::checkHeartbeatReply(const SimPacket& packet) {
    ModelStats& stats = model_.stats_;
    // The host answers heartbeat n with n + 2, so 0 expects 2 and 1 expects 3. Only the oldest
    // outstanding heartbeat is checked.
    if (!heartbeatsOutstanding_.empty() &&
        packet.data[1] == uint8_t(heartbeatsOutstanding_.front() + 2))
        stats.heartbeatReplies++;
    else
        stats.heartbeatBadReplies++;
    // The oldest entry is removed even on a bad answer, so one wrong reply does not shift every
    // later check.
    if (!heartbeatsOutstanding_.empty()) heartbeatsOutstanding_.pop_front();
}

std::vector<uint8_t> ModuleSession::takeDue(uint64_t nowMs) {
    std::lock_guard<std::mutex> lock(model_.mutex_);
    std::vector<uint8_t> bytes;
    ModuleDevice* primary = model_.primary();
    if (model_.heartbeatMs_ && primary && !close_) {
        // The first heartbeat is due one interval after the first poll, not at once.
        if (nextHeartbeat_ == 0) nextHeartbeat_ = nowMs + model_.heartbeatMs_;
        if (nowMs >= nextHeartbeat_) {
            if (!heartbeatsOutstanding_.empty()) model_.stats_.heartbeatsMissed++;
            SimPacket hb;
            hb.address = primary->address();
            hb.data = {kCmdHeartbeat, heartbeatValue_};
            heartbeatsOutstanding_.push_back(heartbeatValue_);
            // At most 64 unanswered values are kept, and older ones are forgotten.
            if (heartbeatsOutstanding_.size() > 64) heartbeatsOutstanding_.pop_front();
            heartbeatValue_ ^= 1; // alternate "up" (0) and "down" (1)
            model_.stats_.heartbeatsSent++;
            out_.push_back({nowMs, hb.wire(), false});
            nextHeartbeat_ = nowMs + model_.heartbeatMs_;
        }
    }
    if (!close_) {
        queueSamples(nowMs);
        takeUnsolicited(nowMs);
    }
    // Once a packet with closeAfter leaves, close_ stops this loop, so packets queued after it
    // never go out on this session.
    while (!out_.empty() && out_.front().due <= nowMs && !close_) {
        Pending& p = out_.front();
        bytes.insert(bytes.end(), p.bytes.begin(), p.bytes.end());
        if (p.closeAfter) close_ = true;
        out_.pop_front();
    }
    return bytes;
}

int ModuleSession::msUntilDue(uint64_t nowMs) {
    std::lock_guard<std::mutex> lock(model_.mutex_);
    uint64_t next = UINT64_MAX;
    if (!out_.empty()) next = out_.front().due;
    // A heartbeat not yet scheduled reports as due now, so that takeDue gets the chance to
    // schedule it.
    if (model_.heartbeatMs_) next = std::min(next, nextHeartbeat_ ? nextHeartbeat_ : nowMs);
    if (!model_.unsolicited_.empty()) next = nowMs;
    if (streaming()) next = std::min(next, streamStart_ ? nextSampleDue() : nowMs);
    if (next == UINT64_MAX) return -1;
    // The wait is never reported as longer than 60 seconds.
    return next <= nowMs ? 0 : int(std::min<uint64_t>(next - nowMs, 60000));
}

bool ModuleSession::streaming() const {
    if (model_.streamRate_ == 0) return false;
    for (ModuleDevice& d : model_.devices_)
        if (!d.offline() && !d.streamKeys().empty()) return true;
    return false;
}

uint64_t ModuleSession::nextSampleDue() const {
    // Example: at 100 samples per second, a stream started at 1000 with three samples sent has its
    // next sample due at 1030.
    return streamStart_ + streamSent_ * 1000 / model_.streamRate_;
}

// A host that stalls the front end gets the samples from now on, not a burst
// of the ones it missed.
const uint64_t kStreamCatchUpMs = 100;

void ModuleSession::queueSamples(uint64_t nowMs) {
    std::vector<std::pair<ModuleDevice*, StreamValue>> enabled;
    if (model_.streamRate_)
        for (ModuleDevice& d : model_.devices_)
            if (!d.offline())
                for (const StreamValue& v : d.enabledStreamValues())
                    enabled.emplace_back(&d, v);
    if (enabled.empty()) {
        streamStart_ = 0;
        return;
    }
    // Example: with a sample due at 1030 and a poll at 1200, 1200 is past 1030 + 100. The timeline
    // restarts at 1200, and a single sample goes out instead of a burst.
    if (streamStart_ == 0 || nowMs > nextSampleDue() + kStreamCatchUpMs) {
        streamStart_ = nowMs;
        streamSent_ = 0;
    }
    while (nextSampleDue() <= nowMs) {
        // streamTurn_ persists across calls, so the enabled values of all devices take turns in
        // round-robin order.
        auto& [device, value] = enabled[streamTurn_++ % enabled.size()];
        std::vector<uint8_t> bytes;
        CommandHandler* h = device->handler(value.command);
        // A value whose command has no handler is sent with reading 0.
        uint32_t reading = h ? h->streamReading(*device, value, &bytes) : 0;
        // Timestamps are the module's clock in microseconds.
        for (SimPacket& p : streamSample(value, reading, bytes, nowMs * 1000)) {
            p.address = device->address();
            out_.push_back({nowMs, p.wire(), false});
        }
        streamSent_++;
        model_.stats_.samplesSent++;
    }
}

} // namespace vzsim
