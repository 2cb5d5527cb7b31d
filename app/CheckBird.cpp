/*
 * Checks one BIRD file and, if it passes, lists what it holds through the display. It returns 0 or
 * 1 and shows the reason on failure. The checks run in order and stop at the first failure: the
 * file must load, have a valid BIRD header and whole blocks, match its declared layout, and hold
 * at least one loader or firmware block. The listing then gives the image kind, model, build,
 * version and one line for each block.
 */
#include "CheckBird.h"

#include "BirdFile.h"

namespace {

const auto INFO = UpdaterDisplayInterface::LEVEL_INFO;
const auto ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

// Names used in the block listing; any type not in this switch is shown as "unknown".
const char* sBlockName(uint8_t type) {
    switch (type) {
    case BirdFile::BLOCK_LOADER:
        return "loader";
    case BirdFile::BLOCK_FIRMWARE:
        return "firmware";
    case BirdFile::BLOCK_SERIAL_OFFSETS:
        return "serial offsets";
    case BirdFile::BLOCK_INFO:
        return "information";
    case BirdFile::BLOCK_LOADER_START:
        return "loader start";
    default:
        return "unknown";
    }
}

// Shows the path and the reason as two error lines, then returns 1, so each check in
// _check_bird_file can end with return sInvalid(...).
int sInvalid(UpdaterDisplayInterface& display, const std::string& path, const std::string& why) {
    display.message(ERROR, "Not a valid BIRD file: %s", path.c_str());
    display.message(ERROR, "Reason: %s", why.c_str());
    return 1;
}

} // namespace

int _check_bird_file(UpdaterDisplayInterface& display, const std::string& path) {
    if (path.empty()) {
        display.message(ERROR, "-C must name the BIRD file to check with -f");
        return 1;
    }
    BirdFile file;
    file.path = path;
    // When loading fails, the reason shown is BirdFile's own error text.
    if (!file.Load()) return sInvalid(display, path, file.error);
    // Load reads any zlib body; a BIRD file also has the header and whole blocks.
    if (!BirdFile::VerifyFile(path)) return sInvalid(display, path, "not a BIRD file");
    if (!file.wellFormed)
        return sInvalid(display, path, "damaged (its blocks do not match the declared layout)");
    // A file that holds only serial-offset, information or loader-start blocks is refused here.
    if (file.FindBlocks(BirdFile::BLOCK_LOADER).empty() &&
        file.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty())
        return sInvalid(display, path, "it holds neither loader nor firmware");

    display.message(INFO, "BIRD file %s", path.c_str());
    // With a serial block the image is generic and the listing gives the offset where a serial
    // number is patched in; without one it gives the serial number the image is built for.
    if (file.hasSerialBlock)
        display.message(INFO, "  generic image (serial number patched at 0x%08X)",
                        file.serialNumberOffset);
    else
        display.message(INFO, "  image for device %08X", file.GetSerialNumber());
    const std::string model = file.GetModel();
    display.message(INFO, "  model:   %s", model.empty() ? "(none)" : model.c_str());
    display.message(INFO, "  build:   %u", file.GetBuild());
    display.message(INFO, "  version: %s", file.GetVersion().c_str());
    display.message(INFO, "  blocks:  %u", file.blockCount);
    for (const BirdBlock& block : file.blocks) {
        // Loader and firmware lines give the block's length less 4 bytes as the size; every other
        // type shows its full length.
        if (block.type == BirdFile::BLOCK_LOADER || block.type == BirdFile::BLOCK_FIRMWARE)
            display.message(INFO, "    %-8s at 0x%08X, %u bytes", sBlockName(block.type),
                            block.address, block.length - 4);
        else if (block.type == BirdFile::BLOCK_LOADER_START && block.length >= 4)
            display.message(INFO, "    loader start at 0x%08X", BirdFile::GetInt(block.data));
        else
            display.message(INFO, "    %s block, %u bytes", sBlockName(block.type), block.length);
    }
    return 0;
}
