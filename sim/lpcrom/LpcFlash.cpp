/*
 * Models the flash as a byte vector filled with 0xFF, plus two zeroed 32 KiB RAM banks and one
 * prepared flag per sector. prepare sets flags, while erase and program change bytes and then
 * clear every flag, so a caller has to prepare again before each. ram and memory map an address
 * range onto a pointer into one of these vectors. view copies through memory and then overlays the
 * boot vectors on any bytes below kVectorBytes.
 */
#include "LpcFlash.h"

#include <algorithm>

namespace lpcrom {

namespace {
constexpr uint32_t kLocalRam = 0x10000000, kAhbRam = 0x2007C000, kBank = 0x8000;

// A stack pointer in the ROM's RAM, then handlers in the boot ROM (Thumb).
std::vector<uint8_t> sBootVectors() {
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < LpcFlash::kVectorBytes / 4; i++) {
        // Each word is stored little-endian. Word 0 is the stack pointer, and word i is 0x1FFF0080
        // + 8*i with the low bit set, so word 1 is 0x1FFF0089.
        const uint32_t word = i == 0 ? 0x10000200u : 0x1FFF0080u + 8 * i + 1;
        for (int b = 0; b < 4; b++)
            bytes.push_back((uint8_t)(word >> (8 * b)));
    }
    return bytes;
}
} // namespace

const uint8_t* LpcFlash::bootVectors() {
    // The table is built once, on the first call, and the returned pointer stays valid for the
    // rest of the run.
    static const std::vector<uint8_t> vectors = sBootVectors();
    return vectors.data();
}

LpcFlash::LpcFlash()
    : flash_(kFlashSize, 0xFF), local_(kBank, 0), ahb_(kBank, 0), prepared_(kSectors, false) {}

uint32_t LpcFlash::sectorStart(uint32_t sector) {
    // Sector 15 starts at 0xF000, sector 16 at 0x10000 and sector 29 at 0x78000, so the last
    // sector ends at kFlashSize.
    return sector < 16 ? sector * 0x1000 : 0x10000 + (sector - 16) * 0x8000;
}

uint32_t LpcFlash::sectorOf(uint32_t address) {
    if (address < 0x10000) return address / 0x1000;
    // For example, 0x12345 lies past 0x10000, so it maps to 16 + 0x2345 / 0x8000 = 16.
    if (address < kFlashSize) return 16 + (address - 0x10000) / 0x8000;
    return kSectors;
}

void LpcFlash::prepare(uint32_t first, uint32_t last) {
    for (uint32_t s = first; s <= last && s < kSectors; s++)
        prepared_[s] = true;
}

bool LpcFlash::prepared(uint32_t first, uint32_t last) const {
    for (uint32_t s = first; s <= last; s++)
        if (s >= kSectors || !prepared_[s]) return false;
    return true;
}

void LpcFlash::erase(uint32_t first, uint32_t last) {
    // With last = 29, last + 1 equals kSectors, so end falls back to kFlashSize instead of asking
    // for a sector past the end.
    const uint32_t end = last + 1 < kSectors ? sectorStart(last + 1) : kFlashSize;
    std::fill(flash_.begin() + sectorStart(first), flash_.begin() + end, 0xFF);
    std::fill(prepared_.begin(), prepared_.end(), false);
    erases_++;
}

void LpcFlash::program(uint32_t address, const uint8_t* data, uint32_t count) {
    for (uint32_t i = 0; i < count; i++)
        flash_[address + i] &= data[i];
    std::fill(prepared_.begin(), prepared_.end(), false);
}

uint8_t* LpcFlash::ram(uint32_t address, uint32_t count) {
    // The offset and count are summed in 64 bits, so a huge count cannot wrap around and pass the
    // bank check.
    if (address >= kLocalRam && address - kLocalRam + (uint64_t)count <= kBank)
        return local_.data() + (address - kLocalRam);
    if (address >= kAhbRam && address - kAhbRam + (uint64_t)count <= kBank)
        return ahb_.data() + (address - kAhbRam);
    return nullptr;
}

const uint8_t* LpcFlash::memory(uint32_t address, uint32_t count) {
    if ((uint64_t)address + count <= kFlashSize) return flash_.data() + address;
    return ram(address, count);
}

bool LpcFlash::view(uint32_t address, uint32_t count, std::vector<uint8_t>& out) {
    const uint8_t* data = memory(address, count);
    if (!data) return false;
    out.assign(data, data + count);
    // A view of 8 bytes from 60 takes 4 vector bytes, then flash bytes 64..67. RAM addresses lie
    // far above 64, so the loop never runs for them.
    for (uint32_t at = address; at < kVectorBytes && at - address < count; at++)
        out[at - address] = bootVectors()[at];
    return true;
}

} // namespace lpcrom
