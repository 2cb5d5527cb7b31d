#include "PtyFrontEnd.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vzsim {

void PtyFrontEnd::serve() {
    std::unique_ptr<ModuleSession> session = model_.openSession();
    while (running()) {
        const Ready ready = wait(true, int64_t(session->msUntilDue(simcommon::nowMs())) * 1000);
        if (ready.failed || ready.stop) break;
        uint64_t now = simcommon::nowMs();
        if (ready.master & POLLIN) {
            uint8_t buf[4096];
            ssize_t n = read(master(), buf, sizeof(buf));
            if (n > 0) session->receive(buf, (size_t)n, now);
        }
        std::vector<uint8_t> out = session->takeDue(now);
        if (!out.empty()) simcommon::writeAll(master(), out.data(), out.size(), false);
        if (session->closeRequested()) {
            // Let the client read the last answer: a hang-up discards what
            // it has not read yet. The bytes reach the slave's queue a moment
            // after the write, so first see them arrive, then leave.
            auto queued = [this] {
                int n = 0;
                return ioctl(slave(), TIOCINQ, &n) == 0 ? n : 0;
            };
            for (int i = 0; i < 20 && queued() == 0 && running(); i++)
                usleep(5000);
            for (int i = 0; i < 200 && queued() > 0 && running(); i++)
                usleep(5000);
            if (!reopen(nullptr)) break;
            session = model_.openSession();
        }
    }
}

} // namespace vzsim
