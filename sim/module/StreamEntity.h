// The stream entity (class 93, index 0): option 1 set enables the streams a
// key covers, option 2 set disables them, option 1 get tells whether the
// module streams anything. The key is an int value: module, command, option,
// index, 0xFF for any.
#pragma once

#include "ModuleDevice.h"

namespace vzsim {

class StreamEntity : public CommandHandler {
  public:
    void handle(ModuleDevice& device, const SimPacket& request,
                std::vector<SimPacket>& replies) override;
    uint8_t ueiStatus(uint8_t option, uint8_t index, uint8_t flags) const override;
};

} // namespace vzsim
