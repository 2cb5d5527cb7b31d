// Host side of a module's upgrade command (95): loader phase, firmware phase in
// chunks with running sums, reboot. One entity per phase, bound to one Module.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Entity.h"
#include "UpdaterDisplayInterface.h"
#include "aUpgrade.h"

namespace Vazizori {
namespace Vuviridor {
class Module;
}
} // namespace Vazizori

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
    // The block as one byte string, for a module that takes them.
    aErr _send_uei_block(const uint8_t* data, uint32_t length, uint32_t& packets, uint32_t& sum,
                         const std::function<void(uint32_t)>& onSent);
    // The block in DATA pieces, each sent again while the module miscounts it.
    aErr _send_data_pieces(const uint8_t* data, uint32_t length, uint32_t& packets, uint32_t& sum,
                           const std::function<void(uint32_t)>& onSent);
    // One DATA piece out, at byte at of the block; then how many bytes the module took of it.
    aErr _send_data(const uint8_t* piece, uint32_t count, uint32_t at);
    aErr _await_data_taken(uint32_t at, uint8_t& taken);
    // The module's sum of the block against the host's.
    aErr _check_block_sum(uint32_t sum, uint32_t packets);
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
