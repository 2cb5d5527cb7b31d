// The i.MX boot ROM as the serial download protocol sees it: 16-byte commands
// (ERROR_STATUS, WRITE_FILE with its data, READ_REGISTER, JUMP_ADDRESS), RAM
// that keeps what was written, the two fuse words of the unique identifier,
// and switches that make it misbehave. Front ends move bytes or reports in and
// out; replies come back as reports 3 (security status) and 4 (response), which
// a serial front end sends without their numbers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace imxrom {

constexpr uint16_t kReadRegister = 0x0101;
constexpr uint16_t kWriteFile = 0x0404;
constexpr uint16_t kErrorStatus = 0x0505;
constexpr uint16_t kWriteDcd = 0x0A0A;
constexpr uint16_t kJumpAddress = 0x0B0B;
constexpr uint32_t kHabOpen = 0x56787856;    // security status: development part
constexpr uint32_t kStatusOk = 0xF0F0F0F0;   // ERROR_STATUS: nothing failed
constexpr uint32_t kWriteDone = 0x88888888;  // WRITE_FILE completed
constexpr uint32_t kDcdDone = 0x128A8A12;    // WRITE_DCD completed
constexpr uint32_t kFuseIdLow = 0x401F4410;  // unique identifier, bits 0-31
constexpr uint32_t kFuseIdHigh = 0x401F4420; // bits 32-63

struct RomFaults {
    bool silent = false;              // answers nothing at all
    bool chatter = false;             // sends a status report in the middle of a WRITE_FILE
    uint32_t completion = kWriteDone; // the word sent when a WRITE_FILE is complete
    bool stall = false;               // stops taking bytes once a WRITE_FILE announced its data
};

struct RomConfig {
    uint32_t fuses[2] = {0x0A1B2C3D, 0x4E5F6071};
    RomFaults faults;
};

struct Reply {
    uint8_t report = 4;         // 3: security status, 4: response
    std::vector<uint8_t> bytes; // the payload, least significant byte first for words
};

struct RomStats {
    unsigned statusRequests = 0, fileWrites = 0, registerReads = 0, jumps = 0;
    std::vector<std::vector<uint8_t>> commands; // every 16-byte command, in order
    uint32_t jumpAddress = 0;
    // When the first command and the jump came in, to time a whole load
    // the same way whatever the client.
    std::chrono::steady_clock::time_point firstCommandAt{}, jumpAt{};
};

class ImxRomModel {
  public:
    explicit ImxRomModel(RomConfig config = {}) : config_(config) {}

    // One 16-byte command; replies are appended.
    void command(const uint8_t* bytes, std::vector<Reply>& replies);
    // Data that follows a WRITE_FILE or WRITE_DCD, in any pieces.
    void data(const uint8_t* bytes, size_t length, std::vector<Reply>& replies);
    // Bytes of data still due to the running WRITE_FILE.
    size_t dataDue();
    bool stalled();

    // Called (outside the model's lock) when a jump lands at the start of a
    // written image: the ROM hands the chip to it and leaves the protocol.
    void onJump(std::function<void(uint32_t address, const std::vector<uint8_t>& image)> f);
    bool jumped();

    RomStats stats();
    // The bytes written at address by one WRITE_FILE; empty when none.
    std::vector<uint8_t> image(uint32_t address);

  private:
    void word(std::vector<Reply>& replies, uint8_t report, uint32_t value);
    std::vector<uint8_t> read(uint32_t address, uint32_t count);

    std::mutex mutex_;
    RomConfig config_;
    RomStats stats_;
    std::map<uint32_t, std::vector<uint8_t>> ram_; // start address -> image
    uint32_t writeAddress_ = 0;
    size_t due_ = 0;
    bool dcd_ = false;
    bool chattered_ = false;
    bool jumped_ = false;
    std::function<void(uint32_t, const std::vector<uint8_t>&)> onJump_;
};

} // namespace imxrom
