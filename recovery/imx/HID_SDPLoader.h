// The i.MX boot ROM over USB HID (hidapi, hidraw back end): reports 1 and 2
// out, 3 (security status) and 4 (response) in.
#pragma once

#include "SDPLoader_Interface.h"

typedef struct hid_device_ hid_device;

class HID_SDPLoader : public SDPLoader_Interface {
  public:
    HID_SDPLoader(uint16_t vendorId, uint16_t productId);
    ~HID_SDPLoader() override;

    bool init() override;
    ssize_t writeData(const std::vector<uint8_t>& bytes) override;
    ssize_t readData(std::vector<uint8_t>& bytes, unsigned timeoutMs) override;
    // Report 3, then reports 4 until responseBytes of response came.
    ssize_t readReply(std::vector<uint8_t>& bytes, size_t responseBytes,
                      unsigned timeoutMs) override;
    // Valid only for a whole reply: report 3 (5 bytes) and report 4 (65 bytes).
    bool getDataFromBuffer(const std::vector<uint8_t>& bytes, unsigned offset,
                           unsigned& value) override;

  private:
    hid_device* device = nullptr;
    uint16_t vendorId;
    uint16_t productId;
};
