/*
 * Keeps a queue per direction of bytes stamped with the time each becomes due, and the time each
 * direction's UART is free again, so back-to-back bytes fall one character time apart; nextDueUs
 * tells the caller how long it may sleep.
 */
#include "PacedLine.h"

#include <algorithm>

namespace simpty {

void PacedLine::inbound(uint8_t value, uint32_t hostRate, uint32_t romRate, uint64_t nowUs) {
    countIn_++;
    uint64_t due = nowUs;
    if (paced_) {
        // The character is complete at the ROM one character time after the
        // line was free for it.
        inFreeUs_ = std::max(inFreeUs_, nowUs) + charUs(romRate ? romRate : hostRate);
        // At 9600 a character takes 10000000/9600 = 1041 µs, so two bytes written together are due
        // 1041 and 2082 µs later; romRate 0 falls back to the host's rate.
        due = inFreeUs_;
    }
    in_.push_back({value, due, hostRate});
}

void PacedLine::outbound(uint8_t value, uint32_t romRate, uint64_t nowUs) {
    countOut_++;
    uint64_t due = nowUs;
    if (paced_) {
        outFreeUs_ = std::max(outFreeUs_, nowUs) + charUs(romRate);
        due = outFreeUs_ + latencyUs_;
    }
    out_.push_back({value, due, romRate});
}

PacedLine::Byte PacedLine::takeInbound() {
    Byte b = in_.front();
    in_.pop_front();
    return b;
}

PacedLine::Byte PacedLine::takeOutbound() {
    Byte b = out_.front();
    out_.pop_front();
    return b;
}

int64_t PacedLine::nextDueUs(uint64_t nowUs) const {
    int64_t next = -1;
    for (const std::deque<Byte>* q : {&in_, &out_}) {
        if (q->empty()) continue;
        // An overdue front byte counts as 0, never negative.
        const int64_t wait = q->front().dueUs > nowUs ? (int64_t)(q->front().dueUs - nowUs) : 0;
        if (next < 0 || wait < next) next = wait;
    }
    return next;
}

} // namespace simpty
