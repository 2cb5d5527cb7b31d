/*
 * Shared helpers for poll-based front ends: a monotonic clock, a self-pipe Waker and writeAll. A
 * loop polls the Waker's read end and calls drain() after wake() has written to it.
 */
#include "FrontEndLoop.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace simcommon {

uint64_t nowMs() {
    return nowUs() / 1000;
}

uint64_t nowUs() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Waker::Waker() {
    // Both ends are non-blocking, so wake() never blocks on a full pipe and drain() stops once the
    // pipe is empty.
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

Waker::~Waker() {
    for (int fd : fds_)
        if (fd >= 0) close(fd);
}

void Waker::wake() {
    char c = 1;
    if (fds_[1] >= 0 && write(fds_[1], &c, 1) < 0) {
        // A full pipe already wakes the loop.
    }
}

void Waker::drain() {
    char buf[16];
    while (fds_[0] >= 0 && read(fds_[0], buf, sizeof(buf)) > 0) {
    }
}

bool writeAll(int fd, const uint8_t* data, size_t length, bool socket) {
    size_t done = 0;
    int stalls = 0;
    while (done < length) {
        ssize_t n = socket ? send(fd, data + done, length - done, MSG_NOSIGNAL)
                           : write(fd, data + done, length - done);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        // EINTR retries at once without counting, and any other error but EAGAIN fails. EAGAIN and
        // a zero-byte result count as stalls.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        if (++stalls > 20) return false; // the peer stopped reading for a second
        pollfd p{fd, POLLOUT, 0};
        // Each stall waits at most 50 ms for room before the next try.
        poll(&p, 1, 50);
    }
    return true;
}

} // namespace simcommon
