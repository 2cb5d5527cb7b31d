// Host side of a module's upgrade command (95): loader phase, firmware phase in
// chunks with running sums, reboot. One entity per phase, bound to one Module.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Entity.h"
#include "UpdaterDisplayInterface.h"

namespace Vazizori {
namespace Vuviridor {
class Module;
}
} // namespace Vazizori

enum : uint8_t {
    val_UPGRADE_INIT = 0,
    val_UPGRADE_DATA = 1,
    val_UPGRADE_LOAD = 2,
    val_UPGRADE_PREPARE = 3,
    val_UPGRADE_SUM = 4,
    val_UPGRADE_WRITE = 5,
    val_UPGRADE_REBOOT = 6,
    val_UPGRADE_STATUS = 7,
    val_UPGRADE_DATA_UEI = 10,
};

// Status byte of PREPARE, SUM and WRITE replies that accepts the request.
#define UPGRADE_STATUS_OK 0
// Flags of the capability query for a set of option 10 (cmdINFO UEI query).
#define UPGRADE_UEI_SET_FLAGS 0x80
// Protocol feature bit: the module takes pooled packets.
#define UPGRADE_FEATURE_POOLED_PACKETS 0x80000000u
// Shortest INIT reply: command, option, the 4-byte load base.
#define UPGRADE_INIT_REPLY_BYTES 6

// Data bytes of one DATA packet after the command and option bytes.
#define UPGRADE_DATA_PIECE 26
// Resends of one DATA piece whose byte count came back wrong.
#define UPGRADE_DATA_RESENDS 8
// Longest wait for the link to drop after the reboot request, in rounds of 250 ms.
#define UPGRADE_REBOOT_WAIT_MS 20000
#define UPGRADE_REBOOT_ROUND_MS 250
// Serial number of a loader that restarts as the recovery loader; it can only
// appear on USB.
#define UPGRADE_DEFAULT_SERIAL 0xCBFFBBEF

class UpdaterEntity : public Vazizori::Vuviridor::EntityClass {
  public:
    UpdaterEntity() = default;
    ~UpdaterEntity() override = default;

    void init(Vazizori::Vuviridor::Module* module, uint8_t index, bool validate_sums,
              bool no_wait_for_drop);

    aErr LoaderInit();
    aErr TransferPrepare(const uint8_t* block, uint32_t length, uint8_t flags,
                         uint16_t& chunk_size);
    aErr LoaderStart();
    // With a display its progress bar follows the block's bytes.
    aErr LoaderTransfer(const uint8_t* block, uint32_t length,
                        UpdaterDisplayInterface* display = nullptr);
    aErr FirmwareTransfer(const uint8_t* block, uint32_t length, uint16_t chunk_size,
                          UpdaterDisplayInterface& display);
    aErr FirmwareWrite(uint32_t count);
    aErr LoaderReboot(UpdaterDisplayInterface& display);

    // A connection that dropped leaves the link refusing every packet until
    // it reopens by itself; this waits for that (within the link's bound).
    aErr RestoreLink();

    aErr CheckUEIDataSupport();
    aErr CheckPooledPacketsSupport();

    // Round trips (requests that waited for a reply) since init.
    uint32_t RoundTrips() const { return round_trips; }
    // What the last failure was, in words: the request, and what the module
    // answered (status, sums); empty after success.
    const std::string& Cause() const { return cause; }

  private:
    // onSent hears how many bytes the module has taken so far.
    aErr _block_transfer(const uint8_t* data, uint32_t length, uint32_t& packets,
                         const std::function<void(uint32_t)>& onSent = {});
    aErr _block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t& packets,
                                    uint32_t& sum);
    // Waits for the reply whose first two data bytes are 95, option.
    aErr _await(uint8_t option, size_t& length, uint8_t* reply);
    // Notes why the request failed and returns error.
    aErr _fail(aErr error, const char* format, ...) __attribute__((format(printf, 3, 4)));

    Vazizori::Vuviridor::Module* module = nullptr;
    bool validate_sums = true;
    bool no_wait_for_drop = false;
    bool uei_data = false;
    uint32_t round_trips = 0;
    std::string cause;
};
