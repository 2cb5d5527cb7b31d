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

constexpr int kHangUpAfterJumpMs = 300;
constexpr int kCommandGapMs = 50;
const uint8_t kAssociation[4] = {0x23, 0x45, 0x45, 0x23};

bool sWriteAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
        if (n > 0) {
            at += size_t(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            return false;
        }
    }
    return true;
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

void PtyRomFrontEnd::run() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point hangUpAt{}, lastByte{};
    while (running_) {
        bool jumped = model_.jumped();
        if (jumped && hangUpAt == Clock::time_point{})
            hangUpAt = Clock::now() + std::chrono::milliseconds(kHangUpAfterJumpMs);
        int waitMs = -1;
        if (jumped) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(hangUpAt - Clock::now());
            if (left.count() <= 0) {
                // The loader took the UART: the line goes dead for the host.
                close(master_);
                close(slave_);
                master_ = slave_ = -1;
                hungUp_ = true;
                return;
            }
            waitMs = int(left.count());
        }
        // A stalled ROM leaves the bytes in the line, which fills up.
        short events = model_.stalled() || jumped ? 0 : POLLIN;
        pollfd fds[2] = {{master_, events, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, waitMs) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) {
            // POLLHUP: no client has the port open; look again shortly.
            if (fds[0].revents & POLLHUP) poll(nullptr, 0, 10);
            continue;
        }
        uint8_t buffer[4096];
        ssize_t n = read(master_, buffer, sizeof(buffer));
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) return;
            if (n < 0 && errno == EIO) poll(nullptr, 0, 10);
            continue;
        }
        // A half command followed by a pause was line noise (or another
        // protocol probing the port): the ROM starts over.
        Clock::time_point now = Clock::now();
        if (now - lastByte > std::chrono::milliseconds(kCommandGapMs)) command_.clear();
        lastByte = now;
        std::vector<uint8_t> out;
        take(buffer, size_t(n), out);
        if (!out.empty() && !sWriteAll(master_, out)) return;
    }
}

} // namespace imxrom
