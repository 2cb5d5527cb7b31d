#include "RomPty.h"

#include "RawPty.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace lpcrom {

namespace {

uint64_t sNowUs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000ull + (uint64_t)t.tv_nsec / 1000;
}

uint32_t sRate(speed_t speed) {
    switch (speed) {
    case B2400:
        return 2400;
    case B4800:
        return 4800;
    case B9600:
        return 9600;
    case B19200:
        return 19200;
    case B38400:
        return 38400;
    case B57600:
        return 57600;
    case B115200:
        return 115200;
    case B230400:
        return 230400;
    case B460800:
        return 460800;
    default:
        return 0;
    }
}

} // namespace

bool RomPty::start(const std::string& linkPath, std::string* error) {
    linkPath_ = linkPath;
    std::string slavePath;
    if (!simpty::OpenRawPty(master_, slave_, slavePath, linkPath_, error)) return false;
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (error) *error = std::string("pipe: ") + strerror(errno);
        closePty();
        return false;
    }
    running_ = true;
    thread_ = std::thread(&RomPty::run, this);
    return true;
}

void RomPty::stop() {
    if (running_.exchange(false)) {
        const char one = 1;
        (void)!write(wake_[1], &one, 1);
    }
    if (thread_.joinable()) thread_.join();
    closePty();
    for (int& fd : wake_)
        if (fd >= 0) close(fd), fd = -1;
    if (!linkPath_.empty()) unlink(linkPath_.c_str());
}

void RomPty::closePty() {
    simpty::CloseRawPty(master_, slave_);
}

uint32_t RomPty::hostRate() const {
    termios t;
    if (slave_ < 0 || tcgetattr(slave_, &t) != 0) return 0;
    return sRate(cfgetospeed(&t));
}

void RomPty::run() {
    std::string pendingOut; // due bytes the master could not take yet
    while (running_) {
        const uint64_t now = sNowUs();
        const int64_t due = line_.nextDueUs(now);
        const int64_t waitUs = due < 0 ? 200000 : due;
        timespec timeout = {(time_t)(waitUs / 1000000), (long)(waitUs % 1000000) * 1000};
        pollfd fds[2] = {{wake_[0], POLLIN, 0},
                         {master_, (short)(POLLIN | (pendingOut.empty() ? 0 : POLLOUT)), 0}};
        if (ppoll(fds, 2, &timeout, nullptr) < 0 && errno != EINTR) break;
        if (!running_) break;
        const uint64_t at = sNowUs();
        if (fds[1].revents & POLLIN) {
            uint8_t buf[4096];
            const ssize_t n = read(master_, buf, sizeof(buf));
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
        while (line_.outboundDue(at))
            pendingOut += (char)line_.takeOutbound().value;
        while (!pendingOut.empty()) {
            const ssize_t n = write(master_, pendingOut.data(), pendingOut.size());
            if (n <= 0) break;
            pendingOut.erase(0, (size_t)n);
        }
        if (rom_.hangUpRequested()) {
            hungUp_ = true;
            closePty();
            break;
        }
    }
}

} // namespace lpcrom
