/*
 * Moves characters between the pty master and the IspRom through a PacedLine. Each pass waits for
 * input or the line's next due time, queues what the host wrote, and feeds each due character to
 * the ROM. It then queues the ROM's answer and sends whatever is due, stopping on a failed wait, a
 * stop request or a requested hang-up.
 */
#include "RomPty.h"

#include <poll.h>
#include <unistd.h>

namespace lpcrom {

void RomPty::serve() {
    while (running()) {
        const int64_t due = line_.nextDueUs(simcommon::nowUs());
        const Ready ready = wait(true, due < 0 ? 200000 : due);
        if (ready.failed || ready.stop) break;
        const uint64_t at = simcommon::nowUs();
        if (ready.master & POLLIN) {
            uint8_t buf[4096];
            const ssize_t n = read(master(), buf, sizeof(buf));
            const uint32_t host = hostRate();
            for (ssize_t i = 0; i < n; i++)
                line_.inbound(buf[i], host, rom_.rate(), at);
        }
        while (line_.inboundDue(at)) {
            const simpty::PacedLine::Byte b = line_.takeInbound();
            const uint32_t romRate = rom_.rate(); // an answer to "B" goes out at the old rate
            std::string out;
            rom_.receive(b.value, b.rate, out);
            if (rom_.stats().started) started_ = true;
            for (char c : out)
                line_.outbound((uint8_t)c, romRate ? romRate : b.rate, b.dueUs);
        }
        std::vector<uint8_t> out;
        while (line_.outboundDue(at))
            out.push_back(line_.takeOutbound().value);
        send(out.data(), out.size());
        if (rom_.hangUpRequested()) {
            hungUp_ = true;
            hangUp();
            break;
        }
    }
}

} // namespace lpcrom
