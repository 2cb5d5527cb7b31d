// Deadlines against a time of day that jumps. This binary replaces the C
// library's gettimeofday with one that runs an hour ahead more on every call,
// as a clock set by NTP or by hand during a long update would look to a
// deadline taken from it. Nothing else in the process sees the jumps, and the
// machine's clock is left alone.
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/syscall.h>
#include <sys/time.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "aStream_Serial.h"
#include "aTime.h"

namespace {
std::atomic<uint64_t> gCalls{0};
const int64_t kStepSeconds = 3600;
} // namespace

extern "C" int gettimeofday(struct timeval* tv, void*) {
    struct timespec now;
    // Straight to the kernel: no route back into this function.
    if (syscall(SYS_clock_gettime, CLOCK_REALTIME, &now) != 0) return -1;
    uint64_t calls = ++gCalls;
    tv->tv_sec = now.tv_sec + (time_t)(calls * kStepSeconds);
    tv->tv_usec = now.tv_nsec / 1000;
    return 0;
}

namespace {

// Whether the thread is blocked in poll now, as the serial write is while it
// waits for room.
bool sWaitsInPoll(pid_t thread) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    in >> number;
#ifdef SYS_poll
    if (number == SYS_poll) return true;
#endif
    return number == SYS_ppoll;
}

TEST(ClockStep, TheTimeOfDayJumpsInThisBinary) {
    uint64_t first = aTime_GetMSTicks();
    uint64_t second = aTime_GetMSTicks();
    EXPECT_GE(second - first, (uint64_t)kStepSeconds * 1000);
}

// A serial write waits for the line to take its bytes within the time the line
// needs. Here the reader comes late (the pty's buffer fills first), so the
// write must wait for room; a deadline on the time of day would expire at the
// first look after the jump and fail a write that the line would take.
TEST(ClockStep, SerialWriteWaitsForASlowReaderWhileTheClockJumps) {
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    struct termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);

    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSerial(name, 7, false, 0, 0, &stream), aErrNone); // 230400
    // More than a pty buffers, so the writer meets a full line.
    std::vector<uint8_t> block(256 * 1024);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = (uint8_t)i;

    const pid_t writer = gettid();
    std::atomic<size_t> drained{0};
    std::thread reader([&] {
        // Starts only once the write waits for room on the full line.
        for (int waited = 0; waited < 20000 && !sWaitsInPoll(writer); waited++)
            usleep(1000);
        std::vector<uint8_t> buffer(4096);
        while (drained < block.size()) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) break;
            ssize_t got = read(master, buffer.data(), buffer.size());
            if (got <= 0) break;
            drained += (size_t)got;
        }
    });
    uint64_t before = gCalls;
    aErr result = aStream_Write(stream, block.data(), block.size());
    reader.join();
    EXPECT_EQ(result, aErrNone);
    EXPECT_EQ(drained.load(), block.size());
    EXPECT_EQ(gCalls.load(), before) << "the write read the time of day";
    aStream_Destroy(&stream);
    close(master);
    close(slave);
}

} // namespace
