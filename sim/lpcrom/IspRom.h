// The ISP boot ROM of an LPC17xx, one character at a time: synchronisation,
// echo (per character, on by default), the command set with its status codes,
// uuencoded data with checksum groups, and a flash model whose first 64 bytes
// read as the ROM's own vectors. It knows nothing of the line it is reached
// through.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "LpcFlash.h"

namespace lpcrom {

struct IspFaults {
    bool silent = false;             // answers nothing at all
    bool resendOnce = false;         // the first checksum is answered "RESEND"
    bool resendAlways = false;       // every checksum is answered "RESEND"
    char failCommand = 0;            // this command letter fails ...
    int failStatus = 0;              // ... with this status
    bool failOnce = false;           // ... the first time only
    bool keepsFirstRate = false;     // once "B" set a rate, later "B" are refused
    int hangUpAfterLines = -1;       // hang the line up after this many data lines
    bool codeReadProtection = false; // CRP2: R, W, C, M and G refused; only a full erase
    int corruptCopy = 0;             // this copy to flash (from 1) writes one wrong byte ...
    uint32_t corruptOffset = 100;    // ... at this offset into the copy, answering success
};

struct IspIdentity {
    std::array<uint32_t, 4> id = {0x1A2B3C4D, 0x5E6F7081, 0x92A3B4C5, 0xD6E7F809};
    uint32_t partId = 0x26013F37; // an LPC1768
};

struct IspStats {
    std::vector<std::string> commands; // every command line, in order
    int dataLines = 0;                 // uuencoded lines received
    int checksums = 0;
    int resends = 0;
    int framingErrors = 0; // characters at a rate other than the ROM's
    int failures = 0;      // commands failed by the failCommand fault
    int rateChanges = 0;   // "B" accepted
    int copies = 0;        // "C" accepted
    int compares = 0;      // "M" accepted, equal or not
    bool started = false;  // "G" accepted
    uint32_t startAddress = 0;
    // The rate the ROM's UART ran at when each "W" came in.
    std::vector<uint32_t> writeRates;
};

class IspRom {
  public:
    explicit IspRom(IspFaults faults = {}, IspIdentity identity = {});

    // One character from the host, sent at hostRate bits per second (0: not
    // known). What the ROM sends back is appended to out.
    void receive(uint8_t c, uint32_t hostRate, std::string& out);

    bool hangUpRequested() const { return hangUp_; }
    // The ROM's UART rate: set by synchronisation (automatic rate detection)
    // and by "B"; 0 before synchronisation.
    uint32_t rate() const { return rate_; }
    bool echo() const { return echo_; }
    const IspStats& stats() const { return stats_; }
    LpcFlash& memory() { return flash_; }

  private:
    enum class Mode { Unsynced, SyncLine, CrystalLine, Command, WriteData, ReadData, Running };

    void line(const std::string& text, std::string& out);
    void command(const std::string& text, std::string& out);
    void dataLine(const std::string& text, std::string& out);
    void readAnswer(const std::string& text, std::string& out);
    void sendReadGroup(std::string& out);
    int execute(char letter, const std::vector<long long>& args, std::string& out);

    IspFaults faults_;
    IspIdentity identity_;
    IspStats stats_;
    LpcFlash flash_;
    Mode mode_ = Mode::Unsynced;
    bool echo_ = true;
    bool unlocked_ = false;
    bool hangUp_ = false;
    bool crp_ = false;
    uint32_t rate_ = 0;
    std::string pending_; // the line being received

    // A transfer in progress (W or R).
    uint32_t address_ = 0, count_ = 0, confirmed_ = 0, done_ = 0;
    int groupLines_ = 0;
    bool expectChecksum_ = false;
    std::vector<uint8_t> group_;
};

} // namespace lpcrom
