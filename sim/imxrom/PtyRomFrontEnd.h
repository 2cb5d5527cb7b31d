// The boot ROM on a pseudo-terminal, as on the chip's serial download UART:
// 16-byte commands and their data in, bare 4-byte words out. The optional
// association bytes 23 45 45 23 are echoed. About 0.3 s after a jump the ROM
// hangs the line up, as a chip whose UART the loader took over. Paced, the pty
// behaves like a real line: 10 bits a character at the rate the host set, both
// ways, behind an adapter that buffers a few KiB of what the host sends.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ImxRomModel.h"
#include "PacedLine.h"

namespace imxrom {

class PtyRomFrontEnd {
  public:
    explicit PtyRomFrontEnd(ImxRomModel& model, bool paced = false)
        : model_(model), line_(paced, 0) {}
    ~PtyRomFrontEnd() { stop(); }
    PtyRomFrontEnd(const PtyRomFrontEnd&) = delete;
    PtyRomFrontEnd& operator=(const PtyRomFrontEnd&) = delete;

    // linkPath: symlink to create (replaced if it exists); empty for none.
    bool start(const std::string& linkPath, std::string* error);
    void stop();
    std::string path() const { return linkPath_.empty() ? slavePath_ : linkPath_; }
    // The line was hung up after a jump.
    bool hungUp() const { return hungUp_; }

  private:
    void run();
    void take(const uint8_t* bytes, size_t length, std::vector<uint8_t>& out);
    uint32_t hostRate() const;

    ImxRomModel& model_;
    simpty::PacedLine line_;
    std::string linkPath_, slavePath_;
    int master_ = -1, slave_ = -1;
    int wake_[2] = {-1, -1};
    std::vector<uint8_t> command_;
    std::atomic<bool> running_{false}, hungUp_{false};
    std::thread thread_;
};

} // namespace imxrom
