/*
 * Runs a front end's serve() on its own thread over a raw pty with a non-blocking master; a waker
 * pipe lets stop() interrupt the poll in wait(). Bytes the master cannot take stay in pending_ and
 * go out on later flush() calls, which wait() signals by polling for POLLOUT while anything is
 * pending.
 */
#include "PtyServer.h"

#include "RawPty.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace simpty {

bool PtyServer::start(const std::string& linkPath, std::string* error) {
    linkPath_ = linkPath;
    // A negative waker fd means its pipe could not be made.
    if (waker_.fd() < 0) {
        if (error) *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    if (!OpenRawPty(master_, slave_, slavePath_, linkPath_, error)) return false;
    running_ = true;
    // running_ is set before the thread starts, so serve() sees it true.
    thread_ = std::thread([this] { serve(); });
    return true;
}

void PtyServer::stop() {
    // A server never started or already stopped is left as it is.
    if (!thread_.joinable()) return;
    running_ = false;
    waker_.wake();
    thread_.join();
    CloseRawPty(master_, slave_);
    if (!linkPath_.empty()) unlink(linkPath_.c_str());
}

PtyServer::Ready PtyServer::wait(bool reading, int64_t timeoutUs) {
    Ready ready;
    const short events = short((reading ? POLLIN : 0) | (pending_.empty() ? 0 : POLLOUT));
    pollfd fds[2] = {{waker_.fd(), POLLIN, 0}, {master_, events, 0}};
    // 1500000 µs gives 1 s and 500000000 ns; a negative timeout passes no limit at all.
    timespec timeout{time_t(timeoutUs / 1000000), long(timeoutUs % 1000000) * 1000};
    // An interrupted poll is not a failure.
    if (ppoll(fds, 2, timeoutUs < 0 ? nullptr : &timeout, nullptr) < 0 && errno != EINTR) {
        ready.failed = true;
        return ready;
    }
    if (fds[0].revents) waker_.drain();
    ready.stop = !running_;
    ready.master = fds[1].revents;
    return ready;
}

void PtyServer::send(const uint8_t* data, size_t length) {
    pending_.insert(pending_.end(), data, data + length);
    flush();
}

void PtyServer::flush() {
    while (!pending_.empty() && master_ >= 0) {
        const ssize_t n = write(master_, pending_.data(), pending_.size());
        // A full master returns -1 without blocking, leaving the rest in pending_ for the next
        // flush.
        if (n <= 0) break;
        pending_.erase(pending_.begin(), pending_.begin() + n);
    }
}

void PtyServer::hangUp() {
    CloseRawPty(master_, slave_);
    // Dropped bytes never reach a pty opened later.
    pending_.clear();
}

bool PtyServer::reopen(std::string* error) {
    hangUp();
    return OpenRawPty(master_, slave_, slavePath_, linkPath_, error);
}

uint32_t PtyServer::hostRate() const {
    termios t;
    // 0 when the slave is closed or the speed is not one listed here.
    if (slave_ < 0 || tcgetattr(slave_, &t) != 0) return 0;
    switch (cfgetospeed(&t)) {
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

} // namespace simpty
