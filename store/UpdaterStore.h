// The local store: one directory per device under a root directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "UpdaterStoreItem.h"

class UpdaterStore {
  public:
    static constexpr unsigned DIRECTORY_MODE = 0755;

    // Makes sure the root exists; throws std::runtime_error when it cannot.
    explicit UpdaterStore(const std::string& path);

    const std::string& BasePath() const { return basePath; }

    // Creates root/SERIAL (or root/name) when missing; throws like the constructor.
    UpdaterStoreItem AddDevice(uint32_t serial);
    UpdaterStoreItem AddDevice(const std::string& name);

    bool FindDevice(uint32_t serial, UpdaterStoreItem* item = nullptr) const;
    bool FindDevice(uint32_t serial, UpdaterStoreItem& item) const {
        return FindDevice(serial, &item);
    }
    bool FindDevice(const std::string& name, UpdaterStoreItem* item = nullptr) const;
    bool FindDevice(const std::string& name, UpdaterStoreItem& item) const {
        return FindDevice(name, &item);
    }

    // Appends every entry of the device's directory except names beginning with ".".
    bool FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items) const;

    static std::string SerialText(uint32_t serial);

    // Why directory cannot be made, in the system's words ("Permission denied", "Not a
    // directory", ...): the first missing part of it is tried and removed again.
    static std::string WhyNotCreated(const std::string& directory);

    // Removes the hidden temporary files a killed run left in directory: those whose
    // process is gone. Returns how many went.
    static int RemoveStaleTemporaries(const std::string& directory);

  private:
    std::string basePath;
};
