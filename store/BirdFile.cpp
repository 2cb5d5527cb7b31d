/*
 * Loads a BIRD file from disk (Load) or from memory (LoadData), and splits its unpacked contents
 * into typed blocks. Both paths Reset first, enforce MAX_FILE_SIZE and hand the bytes to Parse.
 * Parse reads the signature and version from the fixed header and inflates the rest into buffer
 * with a bounded limit. ScanBlocks then walks a block-count word, a run of type/length records and
 * a trailing checksum. Each BirdBlock keeps a raw pointer into buffer, so buffer must not be
 * resized or cleared while blocks are in use.
 */
#include "BirdFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <utility>
#include <zlib.h>

#include "BirdInflate.h"
#include "Log.h"
#include "aFile.h"

namespace {
// The limit is shown in whole MiB by shifting right 20 bits, so any remainder is dropped: a limit
// of 3 MiB plus 100 bytes reads "3 MiB".
std::string sTooLarge() {
    return "larger than the store accepts (" + std::to_string(BirdFile::MAX_FILE_SIZE >> 20) +
           " MiB)";
}
} // namespace

BirdFile::BirdFile(std::string filePath) : path(std::move(filePath)) {
    // Load's error text stays in an object that never finishes constructing, so callers of this
    // constructor get only the generic exception message.
    if (!Load()) throw std::runtime_error("Failed to load bird data");
}

// Delegates to move assignment, which also resets the source.
BirdFile::BirdFile(BirdFile&& other) noexcept {
    *this = std::move(other);
}

BirdFile& BirdFile::operator=(BirdFile&& other) noexcept {
    // Without this guard, the other.Reset() below would wipe this very object.
    if (this == &other) return *this;
    // The buffer moves with its heap storage, so the blocks' pointers stay valid.
    path = std::move(other.path);
    signature = other.signature;
    version = other.version;
    fileChecksum = other.fileChecksum;
    blockCount = other.blockCount;
    blocks = std::move(other.blocks);
    hasSerialBlock = other.hasSerialBlock;
    serialNumberOffset = other.serialNumberOffset;
    descriptorOffset = other.descriptorOffset;
    buffer = std::move(other.buffer);
    size = other.size;
    error = std::move(other.error);
    wellFormed = other.wellFormed;
    other.path.clear();
    // The source ends up like a fresh object, with no path and no blocks.
    other.Reset();
    return *this;
}

void BirdFile::Reset() {
    signature = version = fileChecksum = blockCount = 0;
    blocks.clear();
    hasSerialBlock = false;
    serialNumberOffset = descriptorOffset = 0;
    buffer.clear();
    size = 0;
    error.clear();
    wellFormed = false;
}

bool BirdFile::Load() {
    // Resetting first means that a failed load leaves no blocks pointing into an earlier buffer.
    Reset();
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path.c_str());
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        error = errno == ENOENT ? "not found" : strerror(errno);
        Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path.c_str());
        return false;
    }
    // stat has already succeeded here, so a false from aFile_Exists is reported as a path that is
    // too long.
    if (S_ISDIR(st.st_mode) || !aFile_Exists(path.c_str())) {
        error = S_ISDIR(st.st_mode) ? "is a directory" : "path too long";
        Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path.c_str());
        return false;
    }
    // errno is cleared so that a stale value is not reported if aFile_Open fails without setting
    // it.
    errno = 0;
    aFile* file = aFile_Open(path.c_str(), aFileModeReadOnly);
    if (!file) {
        error = errno ? strerror(errno) : "cannot be opened";
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
        return false;
    }
    size_t fileSize = 0;
    aErr err = aFile_GetSize(file, &fileSize);
    if (err != aErrNone) {
        error = "cannot be read";
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", (int)err,
                 path.c_str());
        aFile_Close(&file);
        return false;
    }
    // The size is checked before raw is allocated, so an oversized file never gets a buffer.
    if (fileSize > MAX_FILE_SIZE) {
        error = sTooLarge();
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - bird file too large: '%s' (%zu bytes)\n",
                 path.c_str(), fileSize);
        aFile_Close(&file);
        return false;
    }
    std::vector<uint8_t> raw(fileSize);
    size_t got = 0;
    bool loaded = false;
    err = aFile_Read(file, raw.data(), fileSize, &got);
    if (err != aErrNone) {
        error = "cannot be read";
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", (int)err, path.c_str());
    } else if (got != fileSize) {
        error = "truncated while being read";
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n",
                 path.c_str(), got, fileSize);
    } else {
        // Parse runs only on a complete read; a short read counts as truncation.
        loaded = Parse(raw.data(), raw.size());
    }
    aFile_Close(&file);
    return loaded;
}

bool BirdFile::LoadData(const uint8_t* bytes, size_t length) {
    Reset();
    // A null pointer counts as empty input, so Parse never dereferences it.
    if (!bytes) length = 0;
    if (length > MAX_FILE_SIZE) {
        error = sTooLarge();
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - bird file too large: '%s' (%zu bytes)\n",
                 path.c_str(), length);
        return false;
    }
    return Parse(bytes, length);
}

bool BirdFile::Parse(const uint8_t* bytes, size_t length) {
    size_t body = 0;
    // The header is read only when a body follows it: input of exactly HEADER_SIZE bytes leaves
    // signature and version at 0.
    if (length > HEADER_SIZE) {
        signature = GetInt(bytes);
        version = GetShort(bytes + 4);
        body = length - HEADER_SIZE;
    }
    // An absolute bound rather than a ratio: it stops decompression bombs, not padding.
    std::string why;
    int z =
        BirdInflate(body ? bytes + HEADER_SIZE : nullptr, body, InflateLimit(body), buffer, &why);
    if (z != Z_OK) {
        // Without the signature the zlib details would only mislead.
        if (length < 4 || GetInt(bytes) != BIRD_FILE_SIGNATURE)
            error = "not a BIRD file";
        else if (z == Z_BUF_ERROR)
            error = sTooLarge() + " when unpacked";
        else if (why == "truncated")
            error = why;
        else
            error = "damaged (" + why + ")";
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", z);
        buffer.clear();
        size = 0;
        return false;
    }
    size = static_cast<uint32_t>(buffer.size());
    // A layout mismatch only clears wellFormed. The parse still succeeds, and the blocks found
    // before the mismatch stay available.
    wellFormed = ScanBlocks();
    ReadSerialOffsets();
    for (const BirdBlock& block : blocks)
        if (block.type == BLOCK_SERIAL_OFFSETS) hasSerialBlock = true;
    return true;
}

bool BirdFile::ScanBlocks() {
    blockCount = 0;
    blocks.clear();
    uint8_t* data = buffer.data();
    // Scanning starts after the block-count word. With fewer than 4 bytes, pos equals size and
    // remaining is 0, so the file is not well formed.
    size_t pos = size >= 4 ? 4 : size;
    uint32_t declared = size >= 4 ? GetInt(data) : 0;
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", (int)declared);
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

    // The last 4 bytes are the checksum; a block may not reach into them.
    size_t remaining = size - pos;
    // Example: with remaining 14, room is 10, so a length of up to 5 fits. That block uses 10
    // bytes, the 4 left are read as the checksum, and remaining ends at 0.
    while (remaining > 4 && blockCount < MAX_BLOCKS) {
        size_t room = remaining - 4;
        if (room < 5) break;
        uint8_t typeFlags = data[pos];
        uint32_t length = GetInt(data + pos + 1);
        if (length > room - 5) break;
        BirdBlock block;
        block.type = typeFlags & BIRD_FILE_TYPE_MASK;
        // The flag bits are shifted down by 5 so that flags counts from bit 0.
        block.flags = (typeFlags & BIRD_FILE_FLAG_MASK) >> 5;
        block.length = length;
        block.data = data + pos + 5;
        if (block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE) {
            // Without its address word the payload length would wrap below zero.
            if (length < 4) break;
            block.address = GetInt(block.data);
        }
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
                 (int)block.length);
        if (block.type == BLOCK_INFO) {
            // Shows up to INFO_SIZE bytes in rows of 16. A row past the block's length prints
            // nothing and points at the block start instead of beyond it.
            for (uint32_t offset = 0; offset < INFO_SIZE; offset += 16) {
                int shown = length > offset ? (int)std::min<uint32_t>(16, length - offset) : 0;
                Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.*s]\n", shown,
                         reinterpret_cast<const char*>(block.data + (shown ? offset : 0)));
            }
        }
        blocks.push_back(block);
        blockCount++;
        pos += 5 + (size_t)length;
        remaining -= 5 + (size_t)length;
    }

    bool ok = true;
    // When the loop stops early on a bad length, more than 4 bytes remain, and the extra bytes
    // fail the check below.
    if (remaining >= 4) {
        fileChecksum = GetInt(data + pos);
        remaining -= 4;
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", fileChecksum);
    } else {
        ok = false;
    }
    if (remaining > 0 || !ok) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 (int)remaining);
        ok = false;
    }
    // Hitting MAX_BLOCKS also shows up here, because the scan stops before the declared count.
    if (blockCount != declared) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 (int)blockCount, (int)declared);
        ok = false;
    }
    return ok;
}

void BirdFile::ReadSerialOffsets() {
    if (blockCount == 0) return;
    for (const BirdBlock& block : blocks) {
        if (block.type != BLOCK_SERIAL_OFFSETS) continue;
        // A short body gives 0 ("none") for the missing words.
        serialNumberOffset = block.length >= 4 ? GetInt(block.data) : 0;
        descriptorOffset = block.length >= 8 ? GetInt(block.data + 4) : 0;
        Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
                 (int)serialNumberOffset, (int)descriptorOffset);
        // Only the first serial-offsets block is used; any later one is ignored.
        return;
    }
}

// The copies keep pointers into buffer, so they are valid only while this object keeps its data.
std::vector<BirdBlock> BirdFile::FindBlocks(uint8_t type) const {
    std::vector<BirdBlock> found;
    for (const BirdBlock& block : blocks)
        if (block.type == type) found.push_back(block);
    return found;
}

// Checks only the raw header without inflating: the signature must match, and both bytes of the
// version field must be nonzero.
bool BirdFile::VerifyFile(const std::string& filePath) {
    if (!aFile_Exists(filePath.c_str())) return false;
    aFile* file = aFile_Open(filePath.c_str(), aFileModeReadOnly);
    if (!file) return false;
    uint8_t header[HEADER_SIZE] = {};
    size_t got = 0;
    aErr err = aFile_Read(file, header, sizeof(header), &got);
    aFile_Close(&file);
    return err == aErrNone && got == sizeof(header) && GetInt(header) == BIRD_FILE_SIGNATURE &&
           header[4] != 0 && header[5] != 0;
}
