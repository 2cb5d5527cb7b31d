// The boot ROM on a pseudo-terminal, as on the chip's serial download UART:
// 16-byte commands and their data in, bare 4-byte words out. The optional
// association bytes 23 45 45 23 are echoed. About 0.3 s after a jump the ROM
// hangs the line up, as a chip whose UART the loader took over. Paced, the pty
// behaves like a real line: 10 bits a character at the rate the host set, both
// ways, behind an adapter that buffers a few KiB of what the host sends.
#pragma once

#include <atomic>
#include <vector>

#include "ImxRomModel.h"
#include "PacedLine.h"
#include "PtyServer.h"

namespace imxrom {

class PtyRomFrontEnd : public simpty::PtyServer {
  public:
    explicit PtyRomFrontEnd(ImxRomModel& model, bool paced = false)
        : model_(model), line_(paced, 0) {}
    ~PtyRomFrontEnd() override { stop(); }

    // The line was hung up after a jump.
    bool hungUp() const { return hungUp_; }

  private:
    void serve() override;
    void take(const uint8_t* bytes, size_t length, std::vector<uint8_t>& out);
    // The host's rate where the ROM's UART takes it, else its default.
    uint32_t lineRate() const;

    ImxRomModel& model_;
    simpty::PacedLine line_;
    std::vector<uint8_t> command_;
    std::atomic<bool> hungUp_{false};
};

} // namespace imxrom
