#include "PtyRomFrontEnd.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace imxrom {
namespace {

constexpr uint64_t kHangUpAfterJumpMs = 300;
constexpr uint64_t kCommandGapUs = 50000;
// What a USB-serial adapter holds of the host's bytes before the line.
constexpr size_t kAdapterBuffer = 4096;
constexpr uint32_t kDefaultRate = 115200;
const uint8_t kAssociation[4] = {0x23, 0x45, 0x45, 0x23};

} // namespace

void PtyRomFrontEnd::take(const uint8_t* bytes, size_t length, std::vector<uint8_t>& out) {
    std::vector<Reply> replies;
    while (length > 0) {
        size_t due = model_.dataDue();
        if (due > 0 && command_.empty()) {
            size_t n = std::min(due, length);
            model_.data(bytes, n, replies);
            bytes += n;
            length -= n;
            continue;
        }
        command_.push_back(*bytes++);
        length--;
        if (command_.size() == 4 && memcmp(command_.data(), kAssociation, 4) == 0) {
            out.insert(out.end(), kAssociation, kAssociation + 4);
            command_.clear();
        } else if (command_.size() == 16) {
            model_.command(command_.data(), replies);
            command_.clear();
        }
    }
    for (const Reply& r : replies)
        out.insert(out.end(), r.bytes.begin(), r.bytes.end());
}

uint32_t PtyRomFrontEnd::lineRate() const {
    const uint32_t rate = hostRate();
    for (uint32_t taken : {9600u, 19200u, 38400u, 57600u, 230400u})
        if (rate == taken) return rate;
    return kDefaultRate;
}

void PtyRomFrontEnd::serve() {
    uint64_t hangUpAtUs = 0;
    uint64_t lastByteUs = 0;
    while (running()) {
        bool jumped = model_.jumped();
        if (jumped && hangUpAtUs == 0) hangUpAtUs = simcommon::nowUs() + kHangUpAfterJumpMs * 1000;
        int64_t waitUs = line_.nextDueUs(simcommon::nowUs());
        if (jumped) {
            const int64_t left = int64_t(hangUpAtUs) - int64_t(simcommon::nowUs());
            if (left <= 0) {
                // The loader took the UART: the line goes dead for the host.
                hangUp();
                hungUp_ = true;
                return;
            }
            if (waitUs < 0 || left < waitUs) waitUs = left;
        }
        // A stalled ROM leaves the bytes in the line, which fills up; so does
        // a full adapter.
        bool reading = !model_.stalled() && !jumped && line_.inboundQueued() < kAdapterBuffer;
        const Ready ready = wait(reading, waitUs);
        if (ready.failed || ready.stop) return;
        if (ready.master & POLLIN) {
            uint8_t buffer[4096];
            size_t room = kAdapterBuffer - line_.inboundQueued();
            ssize_t n = read(master(), buffer, std::min(sizeof(buffer), room));
            if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) return;
            if (n < 0 && errno == EIO) poll(nullptr, 0, 10);
            uint64_t at = simcommon::nowUs();
            uint32_t rate = lineRate();
            for (ssize_t i = 0; i < n; i++)
                line_.inbound(buffer[i], rate, rate, at);
        } else if (ready.master & POLLHUP) {
            // No client has the port open; look again shortly.
            poll(nullptr, 0, 10);
        }
        uint64_t now = simcommon::nowUs();
        while (!model_.stalled() && line_.inboundDue(now)) {
            simpty::PacedLine::Byte b = line_.takeInbound();
            // A half command followed by a pause was line noise (or another
            // protocol probing the port): the ROM starts over.
            if (b.dueUs - lastByteUs > kCommandGapUs) command_.clear();
            lastByteUs = b.dueUs;
            std::vector<uint8_t> out;
            take(&b.value, 1, out);
            for (uint8_t v : out)
                line_.outbound(v, b.rate, b.dueUs);
        }
        std::vector<uint8_t> out;
        while (line_.outboundDue(now))
            out.push_back(line_.takeOutbound().value);
        send(out.data(), out.size());
    }
}

} // namespace imxrom
