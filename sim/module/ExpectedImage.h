// What an update must bring to a simulated module, as it was handed to the BIRD
// writer: the raw loader and firmware images by target address, where a generic
// image wants the module's serial number, and the build and version the module
// runs afterwards. Kept apart from the tool's BIRD reader, so that a reader
// fault cannot look right on both sides.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vzsim {

struct ExpectedImage {
    bool given = false; // false: any image is taken
    std::map<uint32_t, std::vector<uint8_t>> loader, firmware;
    uint32_t serialAddress = 0, descriptorAddress = 0; // either non-zero: a generic image
    uint32_t build = 0, version = 0;

    bool generic() const { return serialAddress != 0 || descriptorAddress != 0; }
};

// birdtool's pattern:N image: N counting bytes.
std::vector<uint8_t> patternImage(uint32_t count);

// From a description of what went into the BIRD writer:
// {"build": n, "version": "X.Y.Z", "serialOffsets": [serial, descriptor],
//  "loader": [{"address": n, "image": "FILE" or "pattern:N"}], "firmware": [...]}
// Numbers may also be texts ("0x8000"). FILE is read relative to the working directory.
bool parseExpectedImage(const std::string& json, ExpectedImage* image, std::string* error);
bool readExpectedImage(const std::string& path, ExpectedImage* image, std::string* error);

} // namespace vzsim
