// Factory data (command 94): one byte string per selector (0 to 15), read and
// written in packets of up to 26 bytes and closed by an end message that
// carries the byte count. Replies carry the selector without the flags.
#pragma once

#include <map>

#include "ModuleDevice.h"

namespace vzsim {

constexpr uint8_t kCmdFactory = 94;

class FactoryData : public CommandHandler {
  public:
    void handle(ModuleDevice& device, const SimPacket& request,
                std::vector<SimPacket>& replies) override;

    std::map<uint8_t, std::vector<uint8_t>> data; // by selector
    size_t capacity = 256;                        // per selector
    // Every request's data bytes, in order, for tests.
    std::vector<std::vector<uint8_t>> requests;

  private:
    uint8_t selector_ = 0;
    bool writing_ = false;
    size_t offset_ = 0;
    std::vector<uint8_t> incoming_;
};

} // namespace vzsim
