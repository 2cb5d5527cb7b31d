// Store slots (command 4): numbered memory areas in numbered stores that the
// host sizes, opens by handle, and fills or reads back in chunks of up to 25
// bytes. Tests reach a running handler through ModuleDevice::handler under the
// model's lock.
#pragma once

#include <map>
#include <utility>

#include "ModuleDevice.h"

namespace vzsim {

constexpr uint8_t kCmdSlot = 4;

class StoreSlots : public CommandHandler {
  public:
    struct Slot {
        size_t capacity = 0;
        std::vector<uint8_t> contents;
    };

    // Every module starts with store 0, slots 0 to 3, 1024 bytes each.
    StoreSlots();

    void handle(ModuleDevice& device, const SimPacket& request,
                std::vector<SimPacket>& replies) override;

    void addSlot(uint8_t store, uint8_t slot, size_t capacity, std::vector<uint8_t> contents = {});
    Slot* slot(uint8_t store, uint8_t slot);
    size_t openHandles() const { return open_.size(); }

    // Faults: the acknowledgement of this write chunk (counted from 1 since the
    // last open) carries a wrong sum; open requests go unanswered.
    unsigned wrongSumAtChunk = 0;
    bool silentOpen = false;

    // What the host did: data bytes of each write chunk, closes seen.
    std::vector<size_t> chunksWritten;
    unsigned closes = 0;

  private:
    struct OpenSlot {
        Slot* slot;
        bool writing;
        size_t offset;
        unsigned chunks;
    };
    void open(const std::vector<uint8_t>& d, bool writing, std::vector<SimPacket>& replies);
    void read(OpenSlot& open, uint8_t handle, std::vector<SimPacket>& replies);
    void write(OpenSlot& open, uint8_t handle, const std::vector<uint8_t>& d,
               std::vector<SimPacket>& replies);

    std::map<std::pair<uint8_t, uint8_t>, Slot> slots_;
    std::map<uint8_t, OpenSlot> open_;
    uint8_t nextHandle_ = 1;
};

} // namespace vzsim
