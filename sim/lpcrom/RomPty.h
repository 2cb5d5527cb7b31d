// Serves an IspRom on a pseudo-terminal behind a symlink. The pty stays the
// same for the whole run, and the ROM keeps its state when the host closes and
// reopens the port; the ROM's UART rate is checked against the rate the host
// set on its end.
#pragma once

#include <atomic>

#include "IspRom.h"
#include "PacedLine.h"
#include "PtyServer.h"

namespace lpcrom {

struct LineTiming {
    bool paced = false;
    uint32_t latencyMs = 0; // adapter latency on bytes to the host (paced only)
};

class RomPty : public simpty::PtyServer {
  public:
    RomPty(IspRom& rom, LineTiming timing) : rom_(rom), line_(timing.paced, timing.latencyMs) {}
    ~RomPty() override { stop(); }

    bool hungUp() const { return hungUp_; }
    // The ROM started the new code ("G").
    bool started() const { return started_; }
    // Characters that crossed the line in each direction.
    uint64_t charactersIn() const { return line_.charactersIn(); }
    uint64_t charactersOut() const { return line_.charactersOut(); }

  private:
    void serve() override;

    IspRom& rom_;
    simpty::PacedLine line_;
    std::atomic<bool> hungUp_{false};
    std::atomic<bool> started_{false};
};

} // namespace lpcrom
