// Timing of a UART behind a USB-serial adapter: each character takes 10 bit
// times in either direction, and bytes to the host arrive a constant adapter
// latency after they left the ROM. Unpaced, everything is due at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace simpty {

class PacedLine {
  public:
    struct Byte {
        uint8_t value;
        uint64_t dueUs;
        uint32_t rate; // the rate it was sent at (inbound: the host's)
    };

    PacedLine(bool paced, uint32_t latencyMs) : paced_(paced), latencyUs_(latencyMs * 1000ull) {}

    // A byte the host wrote, read off the line at nowUs; rate is the ROM's.
    void inbound(uint8_t value, uint32_t hostRate, uint32_t romRate, uint64_t nowUs);
    // A byte the ROM sends at nowUs at its rate.
    void outbound(uint8_t value, uint32_t romRate, uint64_t nowUs);

    bool inboundDue(uint64_t nowUs) const { return !in_.empty() && in_.front().dueUs <= nowUs; }
    bool outboundDue(uint64_t nowUs) const { return !out_.empty() && out_.front().dueUs <= nowUs; }
    Byte takeInbound();
    Byte takeOutbound();
    // Microseconds until the next byte is due; -1 when nothing waits.
    int64_t nextDueUs(uint64_t nowUs) const;
    // Bytes from the host not yet taken off the line.
    size_t inboundQueued() const { return in_.size(); }
    uint64_t charactersIn() const { return countIn_; }
    uint64_t charactersOut() const { return countOut_; }

  private:
    static uint64_t charUs(uint32_t rate) { return rate ? 10000000ull / rate : 0; }

    bool paced_;
    uint64_t latencyUs_;
    std::deque<Byte> in_, out_;
    uint64_t inFreeUs_ = 0, outFreeUs_ = 0; // when each direction's UART is idle again
    uint64_t countIn_ = 0, countOut_ = 0;
};

} // namespace simpty
