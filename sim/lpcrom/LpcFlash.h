// The memory of an LPC17xx as its ISP boot ROM sees it: 512 KiB of NOR flash in
// 30 sectors (16 of 4 KiB, 14 of 32 KiB) with a prepared flag each, and the two
// 32 KiB RAM banks that Write and Copy use. While the boot ROM runs, its own
// vectors are mapped over the first 64 bytes of flash: what Read and Compare
// see there is not what was written.
#pragma once

#include <cstdint>
#include <vector>

namespace lpcrom {

class LpcFlash {
  public:
    static constexpr uint32_t kFlashSize = 0x80000;
    static constexpr uint32_t kSectors = 30;
    static constexpr uint32_t kVectorBytes = 64;
    // The boot ROM's vectors, kVectorBytes long.
    static const uint8_t* bootVectors();

    LpcFlash();

    static uint32_t sectorStart(uint32_t sector);
    static uint32_t sectorOf(uint32_t address); // kSectors beyond the flash

    void prepare(uint32_t first, uint32_t last);
    bool prepared(uint32_t first, uint32_t last) const;
    // Erase and copy relock every sector, as the ROM does after each.
    void erase(uint32_t first, uint32_t last);
    // NOR programming: bits only go from 1 to 0.
    void program(uint32_t address, const uint8_t* data, uint32_t count);

    // RAM: null when [address, address + count) is not inside one bank.
    uint8_t* ram(uint32_t address, uint32_t count);
    const uint8_t* memory(uint32_t address, uint32_t count); // flash or RAM
    // [address, address + count) of flash or RAM as the running boot ROM reads
    // it, the vectors over flash 0..63; false when not mapped.
    bool view(uint32_t address, uint32_t count, std::vector<uint8_t>& out);

    const std::vector<uint8_t>& flash() const { return flash_; }
    int eraseCount() const { return erases_; }

  private:
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> local_; // 0x10000000
    std::vector<uint8_t> ahb_;   // 0x2007C000
    std::vector<bool> prepared_;
    int erases_ = 0;
};

} // namespace lpcrom
