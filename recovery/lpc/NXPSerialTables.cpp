// The ISP status names, the LPC17xx sector table and the copy sizes.
#include <cstdlib>

#include "IspRates.h"
#include "Log.h"
#include "NXPSerialClass.h"

// Indexed by the status number the ROM sends, 0 to 19, so index 10 holds the name for
// COMPARE_ERROR; index MAX_ERROR (20) is the catch-all that GetErrorText returns for anything it
// cannot map.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

namespace {

struct Sector {
    uint32_t start;
    uint32_t size;
    uint32_t number;
};

// Sixteen 4 KB sectors, then fourteen 32 KB sectors; the sentinel is sector 30.
constexpr Sector NXP_LPC17XX_sectors[] = {
    {0x00000, 0x1000, 0},  {0x01000, 0x1000, 1},  {0x02000, 0x1000, 2},  {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},  {0x05000, 0x1000, 5},  {0x06000, 0x1000, 6},  {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},  {0x09000, 0x1000, 9},  {0x0A000, 0x1000, 10}, {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12}, {0x0D000, 0x1000, 13}, {0x0E000, 0x1000, 14}, {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16}, {0x18000, 0x8000, 17}, {0x20000, 0x8000, 18}, {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20}, {0x38000, 0x8000, 21}, {0x40000, 0x8000, 22}, {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24}, {0x58000, 0x8000, 25}, {0x60000, 0x8000, 26}, {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28}, {0x78000, 0x8000, 29}, {0x80000, 0, 30},
};

} // namespace

// Reads the leading number of a status line, so "8\r\n" gives "SECTOR_NOT_BLANK"; a null line, one
// with no digits, or a number below 0 or above 20 gives "Unknown error".
const char* NXPSerialClass::GetErrorText(const char* line) {
    if (!line) return ERROR_TEXT[MAX_ERROR];
    char* end = nullptr;
    const long code = strtol(line, &end, 0);
    if (end == line || code < 0 || code > MAX_ERROR) return ERROR_TEXT[MAX_ERROR];
    return ERROR_TEXT[code];
}

// Rounds up to the smallest size the "C" command accepts: 300 becomes 512, 0 becomes 256. A count
// above 4096 comes back unchanged, and CopyToFlash then refuses it.
uint32_t NXPSerialClass::CopyLength(uint32_t count) {
    for (uint32_t size : {256u, 512u, 1024u, 4096u})
        if (count <= size) return size;
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", (int)count);
    return count;
}

// Linear scan; the sentinel's size of 0 keeps it from matching. For example 0x12345 lies in
// 0x10000..0x17FFF and gives 16; any address at or above FLASH_SIZE gives 30, one past
// LAST_SECTOR.
uint32_t NXPSerialClass::SectorFromAddress(uint32_t address) {
    for (const Sector& s : NXP_LPC17XX_sectors)
        if (s.size && address >= s.start && address < s.start + s.size) return s.number;
    return 30;
}

// The code is the rate's index in ISP_RATES, the same table Locate walks from its last entry down.
int NXPSerialClass::BaudCode(uint32_t rate) {
    for (int i = 0; i < (int)(sizeof(ISP_RATES) / sizeof(ISP_RATES[0])); i++)
        if (ISP_RATES[i] == rate) return i;
    return -1;
}
