// Writes an LPC17xx's flash through its ISP boot ROM: finds the ROM and moves it
// to the session's rate, unlocks, erases, writes pieces in 4 KiB chunks through
// the RAM staging buffer, has the ROM compare every copy with the RAM it came
// from, and starts the new code. Every step returns its error; failure() says
// which step failed and why, in the ISP's own status names.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "IspRates.h"
#include "NXPSerialClass.h"

class LpcProgrammer {
  public:
    static constexpr uint32_t SYNC_RATE = ISP_SYNC_RATE; // the rate the chip is identified at
    static constexpr uint32_t CHUNK = 4096;
    // The running boot ROM maps its own vectors over flash 0..63.
    static constexpr uint32_t VECTOR_BYTES = 64;

    enum class Step {
        None,
        Connect,    // no ROM answered on the port
        Rate,       // the ROM refused the rate
        Reopen,     // the port would not reopen at the rate
        Identify,   // no identifier
        Unlock,     // the unlock code was refused
        RamProbe,   // RAM refuses writes (code read protection and the like)
        PrepareAll, // before the erase
        EraseAll,
        Write,   // a chunk into the staging buffer
        Prepare, // a chunk's sectors
        Copy,    // a chunk from RAM to flash
        Verify,  // a copy's compare
        Echo,    // echo back on after the transfer
        Start,   // the new code
        Stopped, // the caller asked to stop
    };

    struct Piece {
        uint32_t address;
        const uint8_t* data;
        uint32_t length;
    };

    struct Failure {
        Step step = Step::None;
        aErr err = aErrNone;
        std::string cause;     // the ROM's status name or the transport's error
        bool mismatch = false; // Verify: the ROM found the flash differing ...
        uint32_t address = 0;  // ... here (else the copy's flash address)
    };

    using Progress = std::function<void(uint32_t done)>;
    using ShouldStop = std::function<bool()>;

    LpcProgrammer() = default;
    // A chip keeps its last rate until reset and the next run looks at
    // SYNC_RATE first: a session that found the ROM and did not start the new
    // code puts it back there.
    ~LpcProgrammer();
    LpcProgrammer(const LpcProgrammer&) = delete;
    LpcProgrammer& operator=(const LpcProgrammer&) = delete;

    static bool RateUsable(uint32_t rate);
    // A piece the ROM takes whole: it holds data, starts on a 256-byte boundary
    // and its copies stay inside the flash.
    static bool Fits(const Piece& piece);

    // Finds the ROM at rate, or at the rate an earlier run left it at.
    aErr Locate(const std::string& port, uint32_t rate);
    aErr Identify(uint32_t id[4]);
    // Asks the ROM for rate and reopens the port there; nothing when already there.
    aErr SwitchRate(uint32_t rate);
    // Unlocks, and proves that RAM takes writes while the flash still holds
    // the old code.
    aErr Unlock();
    // Prepares and erases the whole flash; shouldStop is asked once more
    // before the erase, the point of no return.
    aErr Erase(const ShouldStop& shouldStop);
    // Writes a piece chunk by chunk: to RAM, prepare, copy, compare (when
    // verifyCopies). progress gets the bytes done after each chunk; then
    // shouldStop decides whether to go on.
    aErr Program(const Piece& piece, const Progress& progress, const ShouldStop& shouldStop);
    // Has the ROM compare a copy of length bytes at flash with RAM at ram; a
    // copy over the vectors is compared from byte 64 on.
    aErr Verify(uint32_t flash, uint32_t ram, uint32_t length);
    // Echo back on: the state the ROM is left in and the next run expects.
    aErr Finish();
    aErr Start(uint32_t address);

    const Failure& failure() const { return failure_; }
    uint32_t rate() const { return isp_.baudRate; }

    bool verifyCopies = true;

  private:
    aErr Fail(Step step, aErr err);

    NXPSerialClass isp_;
    Failure failure_;
    bool found_ = false;
    bool started_ = false;
    std::vector<uint8_t> staged_;
};
