// Host side of the i.MX serial download protocol, as far as recovery needs it:
// see that the boot ROM answers, write a loader into RAM and jump to it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "SDPLoader_Interface.h"

class SDPLoader {
  public:
    enum Command : uint16_t {
        READ_REGISTER = 0x0101,
        WRITE_FILE = 0x0404,
        ERROR_STATUS = 0x0505,
        JUMP_ADDRESS = 0x0B0B,
    };
    static constexpr unsigned WRITE_COMPLETE = 0x88888888;
    static constexpr size_t DATA_CHUNK = 1024;
    static constexpr uint32_t FUSE_ID_LOW = 0x401F4410;
    static constexpr uint32_t FUSE_ID_HIGH = 0x401F4420;

    // Results of init, writeLoader and getFingerprint.
    enum Result : int {
        OK = 0,
        NO_TRANSPORT = 1,
        NO_ANSWER = 2,
        DATA_DURING_TRANSFER = 3,
        NO_COMPLETION = 4,
        WRITE_STALLED = 5, // the transport gave up on a data buffer
        INIT_FAILED = 6,
        REGISTER_READ_FAILED = 7,
    };

    SDPLoader() = default;
    ~SDPLoader();
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    // Takes ownership; refused for null or when a transport is already set.
    bool setLoader(SDPLoader_Interface* transport);
    int init();
    // progress gets the bytes of image sent after each data chunk.
    using Progress = std::function<void(size_t done)>;
    int writeLoader(std::vector<uint8_t> image, unsigned address, const Progress& progress = {});
    void startLoader(unsigned address);
    int getFingerprint(uint64_t& id);

    // A command buffer: report number 1, then the 16-byte command.
    static std::vector<uint8_t> command(uint16_t type, uint32_t address, uint8_t format,
                                        uint32_t count, uint32_t data);
    // What each result means, for messages.
    static const char* resultText(int result);

  private:
    bool _alive();
    bool _readRegister(uint32_t address, unsigned& value);

    SDPLoader_Interface* loader = nullptr;
};

// "%X " per byte, then a line end, under the i.MX log package.
void SDPLoader_LogBuffer(const std::vector<uint8_t>& bytes);
