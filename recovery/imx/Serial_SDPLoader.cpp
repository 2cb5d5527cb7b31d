#include "Serial_SDPLoader.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "Log.h"
#include "aAccess.h"

namespace {
using Clock = std::chrono::steady_clock;
}

struct PrivateSerial_SDPLoader {
    int fd = -1;
    std::string portName;
    struct termios settings {};
    // When what was written will have left the line: a USB-serial adapter
    // takes bytes long before they are on the wire, and the ROM answers only
    // after the last of them.
    Clock::time_point lineFree{};
};

namespace {

constexpr unsigned kRate = 115200;
// A reply starts with the security status word; serial sends no report numbers.
constexpr size_t kStatusBytes = 4;

// Time n characters take on the line, 10 bits each.
Clock::duration sLineTime(size_t n) {
    return std::chrono::microseconds(uint64_t(n) * 10000000ull / kRate);
}

int sRemainingMs(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// Waits until fd is ready for events or the time is up; false on time-out,
// hang-up or error.
bool sWait(int fd, short events, int timeoutMs) {
    pollfd pfd{fd, events, 0};
    for (;;) {
        int n = poll(&pfd, 1, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 && (pfd.revents & events);
    }
}

// Waits until the kernel has sent what was written (tcdrain can block for
// ever on a stuck line): false when the queue stops shrinking for stallMs.
bool sDrain(int fd, unsigned stallMs) {
    int last = -1;
    Clock::time_point stall = Clock::now() + std::chrono::milliseconds(stallMs);
    for (;;) {
        int queued = 0;
        if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return true;
        if (last < 0 || queued < last) {
            last = queued;
            stall = Clock::now() + std::chrono::milliseconds(stallMs);
        } else if (Clock::now() >= stall) {
            return false;
        }
        // About the time the rest needs on the line, in short steps.
        std::this_thread::sleep_for(std::clamp<Clock::duration>(sLineTime(size_t(queued)),
                                                                std::chrono::milliseconds(1),
                                                                std::chrono::milliseconds(10)));
    }
}

// Some adapters glitch the line when reconfigured, and the port may have just
// carried another protocol's probe. Once the line has been quiet for longer
// than the ROM keeps a half command and an adapter holds a byte, neither side
// has anything of it left; bounded for a line that never goes quiet.
void sSettle(int fd) {
    constexpr auto kQuiet = std::chrono::milliseconds(100);
    const Clock::time_point bound = Clock::now() + std::chrono::seconds(1);
    for (;;) {
        tcflush(fd, TCIFLUSH);
        int waitMs = std::min<int>(int(kQuiet.count()), sRemainingMs(bound));
        if (waitMs <= 0 || !sWait(fd, POLLIN, waitMs)) break;
    }
    tcflush(fd, TCIOFLUSH);
}

// Appends what the ROM sends until want bytes came, the time-out ran out, or
// the line paused for READ_GAP_MS after the first byte. Takes no byte beyond
// want: what follows belongs to whoever reads next.
ssize_t sRead(PrivateSerial_SDPLoader& p, std::vector<uint8_t>& bytes, unsigned timeoutMs,
              size_t want) {
    if (p.fd < 0) return -1;
    size_t appended = 0;
    // The time-out runs from when the ROM can have had the last byte written.
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (timeoutMs > 0 && p.lineFree > Clock::now())
        deadline = p.lineFree + std::chrono::milliseconds(timeoutMs);
    // Until the first byte the whole time-out applies; after it a short pause
    // ends the reply.
    int waitMs = sRemainingMs(deadline);
    while (appended < want) {
        uint8_t buffer[256];
        ssize_t n = read(p.fd, buffer, std::min(sizeof(buffer), want - appended));
        if (n > 0) {
            bytes.insert(bytes.end(), buffer, buffer + n);
            appended += size_t(n);
            waitMs = std::min<int>(int(Serial_SDPLoader::READ_GAP_MS), sRemainingMs(deadline));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A raw terminal with no byte waiting reads 0 or EAGAIN; anything else ends it.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        if (waitMs <= 0 || !sWait(p.fd, POLLIN, waitMs)) break;
        if (appended == 0) waitMs = sRemainingMs(deadline);
    }
    return ssize_t(appended);
}

} // namespace

Serial_SDPLoader::Serial_SDPLoader(const std::string& portName)
    : p(std::make_unique<PrivateSerial_SDPLoader>()) {
    p->portName = portName;
}

Serial_SDPLoader::~Serial_SDPLoader() {
    if (p->fd < 0) return;
    tcflush(p->fd, TCIOFLUSH);
    close(p->fd);
    p->fd = -1;
}

bool Serial_SDPLoader::init() {
    if (p->fd >= 0) return true;
    p->fd = open(p->portName.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p->fd < 0) {
        aAccess_NoteOpenError(aAccessSerial, p->portName.c_str(), errno);
        Log::log(DEBUG_iMXSerial, "Cannot open %s: %s\n", p->portName.c_str(), strerror(errno));
        return false;
    }
    if (!isatty(p->fd)) {
        Log::log(DEBUG_iMXSerial, "%s is not a terminal\n", p->portName.c_str());
        close(p->fd);
        p->fd = -1;
        return false;
    }
    struct termios& t = p->settings;
    memset(&t, 0, sizeof(t));
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cflag = CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    tcsetattr(p->fd, TCSAFLUSH, &t);
    sSettle(p->fd);
    return true;
}

ssize_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& bytes) {
    if (p->fd < 0 || bytes.empty()) return -1;
    const uint8_t* at = bytes.data() + 1;
    size_t left = bytes.size() - 1;
    const Clock::time_point started = Clock::now();
    Clock::time_point stall = Clock::now() + std::chrono::milliseconds(WRITE_STALL_MS);
    while (left > 0) {
        ssize_t n = write(p->fd, at, left);
        if (n > 0) {
            at += n;
            left -= size_t(n);
            stall = Clock::now() + std::chrono::milliseconds(WRITE_STALL_MS);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            Log::log(DEBUG_iMXSerial, "Error: write to %s failed: %s\n", p->portName.c_str(),
                     strerror(errno));
            return -1;
        }
        int waitMs = sRemainingMs(stall);
        // Room on the line, or the bound for a stuck line.
        if (waitMs == 0 || !sWait(p->fd, POLLOUT, waitMs)) {
            if (sRemainingMs(stall) > 0) continue;
            Log::log(DEBUG_iMXSerial, "Error: %s took no data for %u ms (%zu of %zu bytes left)\n",
                     p->portName.c_str(), WRITE_STALL_MS, left, bytes.size() - 1);
            return -1;
        }
    }
    if (!sDrain(p->fd, WRITE_STALL_MS)) {
        Log::log(DEBUG_iMXSerial, "Error: %s sent nothing for %u ms\n", p->portName.c_str(),
                 WRITE_STALL_MS);
        return -1;
    }
    p->lineFree = std::max(p->lineFree, started) + sLineTime(bytes.size() - 1);
    return ssize_t(bytes.size() - 1);
}

ssize_t Serial_SDPLoader::readData(std::vector<uint8_t>& bytes, unsigned timeoutMs) {
    return sRead(*p, bytes, timeoutMs, SIZE_MAX);
}

ssize_t Serial_SDPLoader::readReply(std::vector<uint8_t>& bytes, size_t responseBytes,
                                    unsigned timeoutMs) {
    return sRead(*p, bytes, timeoutMs, kStatusBytes + responseBytes);
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& bytes, unsigned offset,
                                         unsigned& value) {
    if (offset >= 16 || bytes.size() < (size_t(offset) + 2) * 4) return false;
    const uint8_t* word = bytes.data() + offset + 4;
    value |= unsigned(word[0]) | unsigned(word[1]) << 8 | unsigned(word[2]) << 16 |
             unsigned(word[3]) << 24;
    return true;
}
