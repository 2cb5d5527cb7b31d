#include "PtyFrontEnd.h"

#include "RawPty.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace vzsim {

bool PtyFrontEnd::openPty(std::string* error) {
    return simpty::OpenRawPty(master_, slave_, slavePath_, linkPath_, error);
}

void PtyFrontEnd::closePty() {
    simpty::CloseRawPty(master_, slave_);
}

bool PtyFrontEnd::start(const std::string& linkPath, std::string* error) {
    linkPath_ = linkPath;
    if (!openPty(error)) return false;
    running_ = true;
    thread_ = std::thread(&PtyFrontEnd::run, this);
    return true;
}

void PtyFrontEnd::stop() {
    if (!running_.exchange(false)) return;
    waker_.wake();
    thread_.join();
    closePty();
    if (!linkPath_.empty()) unlink(linkPath_.c_str());
}

void PtyFrontEnd::run() {
    std::unique_ptr<ModuleSession> session = model_.openSession();
    while (running_) {
        int timeout = session->msUntilDue(nowMs());
        pollfd fds[2] = {{waker_.fd(), POLLIN, 0}, {master_, POLLIN, 0}};
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
        if (fds[0].revents) {
            char buf[16];
            while (read(waker_.fd(), buf, sizeof(buf)) > 0) {
            }
        }
        uint64_t now = nowMs();
        if (fds[1].revents & POLLIN) {
            uint8_t buf[4096];
            ssize_t n = read(master_, buf, sizeof(buf));
            if (n > 0) session->receive(buf, (size_t)n, now);
        }
        std::vector<uint8_t> out = session->takeDue(now);
        if (!out.empty()) writeAll(master_, out.data(), out.size(), false);
        if (session->closeRequested()) {
            // Let the client read the last answer: a hang-up discards what
            // it has not read yet. The bytes reach the slave's queue a moment
            // after the write, so first see them arrive, then leave.
            auto queued = [this] {
                int n = 0;
                return ioctl(slave_, TIOCINQ, &n) == 0 ? n : 0;
            };
            for (int i = 0; i < 20 && queued() == 0 && running_; i++)
                usleep(5000);
            for (int i = 0; i < 200 && queued() > 0 && running_; i++)
                usleep(5000);
            closePty();
            if (!openPty(nullptr)) break;
            session = model_.openSession();
        }
    }
}

} // namespace vzsim
