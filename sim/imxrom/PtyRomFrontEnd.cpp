#include "PtyRomFrontEnd.h"

#include "RawPty.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace imxrom {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHangUpAfterJumpMs = 300;
constexpr uint64_t kCommandGapUs = 50000;
// What a USB-serial adapter holds of the host's bytes before the line.
constexpr size_t kAdapterBuffer = 4096;
constexpr uint32_t kDefaultRate = 115200;
const uint8_t kAssociation[4] = {0x23, 0x45, 0x45, 0x23};

uint64_t sNowUs() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
            .count());
}

} // namespace

bool PtyRomFrontEnd::start(const std::string& linkPath, std::string* error) {
    linkPath_ = linkPath;
    if (!simpty::OpenRawPty(master_, slave_, slavePath_, linkPath_, error)) return false;
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        if (error) *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    running_ = true;
    thread_ = std::thread(&PtyRomFrontEnd::run, this);
    return true;
}

void PtyRomFrontEnd::stop() {
    if (running_.exchange(false)) {
        char b = 0;
        (void)!write(wake_[1], &b, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (int* fd : {&master_, &slave_, &wake_[0], &wake_[1]})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    if (!linkPath_.empty()) unlink(linkPath_.c_str());
}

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

uint32_t PtyRomFrontEnd::hostRate() const {
    termios t;
    if (slave_ < 0 || tcgetattr(slave_, &t) != 0) return kDefaultRate;
    switch (cfgetospeed(&t)) {
    case B9600:
        return 9600;
    case B19200:
        return 19200;
    case B38400:
        return 38400;
    case B57600:
        return 57600;
    case B230400:
        return 230400;
    default:
        return kDefaultRate;
    }
}

void PtyRomFrontEnd::run() {
    Clock::time_point hangUpAt{};
    uint64_t lastByteUs = 0;
    std::vector<uint8_t> pendingOut; // due bytes the master could not take yet
    while (running_) {
        bool jumped = model_.jumped();
        if (jumped && hangUpAt == Clock::time_point{})
            hangUpAt = Clock::now() + std::chrono::milliseconds(kHangUpAfterJumpMs);
        int64_t waitUs = line_.nextDueUs(sNowUs());
        if (jumped) {
            auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(hangUpAt - Clock::now());
            if (left.count() <= 0) {
                // The loader took the UART: the line goes dead for the host.
                close(master_);
                close(slave_);
                master_ = slave_ = -1;
                hungUp_ = true;
                return;
            }
            if (waitUs < 0 || left.count() < waitUs) waitUs = left.count();
        }
        // A stalled ROM leaves the bytes in the line, which fills up; so does
        // a full adapter.
        bool reading = !model_.stalled() && !jumped && line_.inboundQueued() < kAdapterBuffer;
        short events = short((reading ? POLLIN : 0) | (pendingOut.empty() ? 0 : POLLOUT));
        pollfd fds[2] = {{master_, events, 0}, {wake_[0], POLLIN, 0}};
        timespec timeout{time_t(waitUs / 1000000), long(waitUs % 1000000) * 1000};
        if (ppoll(fds, 2, waitUs < 0 ? nullptr : &timeout, nullptr) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        if (fds[0].revents & POLLIN) {
            uint8_t buffer[4096];
            size_t room = kAdapterBuffer - line_.inboundQueued();
            ssize_t n = read(master_, buffer, std::min(sizeof(buffer), room));
            if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) return;
            if (n < 0 && errno == EIO) poll(nullptr, 0, 10);
            uint64_t at = sNowUs();
            uint32_t rate = hostRate();
            for (ssize_t i = 0; i < n; i++)
                line_.inbound(buffer[i], rate, rate, at);
        } else if (fds[0].revents & POLLHUP) {
            // No client has the port open; look again shortly.
            poll(nullptr, 0, 10);
        }
        uint64_t now = sNowUs();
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
        while (line_.outboundDue(now))
            pendingOut.push_back(line_.takeOutbound().value);
        while (!pendingOut.empty()) {
            ssize_t n = write(master_, pendingOut.data(), pendingOut.size());
            if (n <= 0) break;
            pendingOut.erase(pendingOut.begin(), pendingOut.begin() + n);
        }
    }
}

} // namespace imxrom
