// Serves an IspRom on a pseudo-terminal behind a symlink. The pty stays the
// same for the whole run, and the ROM keeps its state when the host closes and
// reopens the port; the ROM's UART rate is checked against the rate the host
// set on its end.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "IspRom.h"
#include "PacedLine.h"

namespace lpcrom {

struct LineTiming {
    bool paced = false;
    uint32_t latencyMs = 0; // adapter latency on bytes to the host (paced only)
};

class RomPty {
  public:
    RomPty(IspRom& rom, LineTiming timing) : rom_(rom), line_(timing.paced, timing.latencyMs) {}
    ~RomPty() { stop(); }
    RomPty(const RomPty&) = delete;
    RomPty& operator=(const RomPty&) = delete;

    // linkPath: symlink to create (replaced if it exists).
    bool start(const std::string& linkPath, std::string* error);
    // Stops serving; the ROM may be inspected afterwards.
    void stop();
    const std::string& path() const { return linkPath_; }
    bool hungUp() const { return hungUp_; }
    // The ROM started the new code ("G").
    bool started() const { return started_; }
    // Characters that crossed the line in each direction.
    uint64_t charactersIn() const { return line_.charactersIn(); }
    uint64_t charactersOut() const { return line_.charactersOut(); }

  private:
    void run();
    uint32_t hostRate() const;
    void closePty();

    IspRom& rom_;
    simpty::PacedLine line_;
    std::string linkPath_;
    int master_ = -1;
    int slave_ = -1; // held so that a client's close does not hang the line up
    int wake_[2] = {-1, -1};
    std::atomic<bool> running_{false};
    std::atomic<bool> hungUp_{false};
    std::atomic<bool> started_{false};
    std::thread thread_;
};

} // namespace lpcrom
