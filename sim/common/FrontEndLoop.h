// Pieces every byte-moving front end shares: the clock, the stop, the writes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simcommon {

// Monotonic time.
uint64_t nowMs();
uint64_t nowUs();

// A self-pipe that wakes a poll loop for shutdown.
class Waker {
  public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    // -1 when the pipe could not be made.
    int fd() const { return fds_[0]; }
    void wake();
    // Empties the pipe once the loop has seen it.
    void drain();

  private:
    int fds_[2] = {-1, -1};
};

// Writes all bytes to a descriptor, waiting for room; false on failure. A
// socket is written without raising SIGPIPE.
bool writeAll(int fd, const uint8_t* data, size_t length, bool socket);

} // namespace simcommon
