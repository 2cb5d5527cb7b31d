/*
 * Drives the boot ROM through an owned SDPLoader_Interface transport: each request is a 17-byte
 * buffer built by command, and replies are read with readReply and decoded with getDataFromBuffer.
 * writeLoader and getFingerprint first confirm the ROM answers an error-status query. writeLoader
 * sends WRITE_FILE, then the image in report-2 chunks of at most DATA_CHUNK bytes, and expects
 * WRITE_COMPLETE; getFingerprint reads two fuse registers into a 64-bit id.
 */
#include "SDPLoader.h"

#include <algorithm>

#include "Log.h"

namespace {

constexpr int kLivenessTries = 5;
constexpr unsigned kReplyWaitMs = 100;
// Response bytes after the security status: one word, or none after a jump.
constexpr size_t kWordReply = 4;
constexpr size_t kJumpReply = 0;
constexpr uint8_t kFormat32 = 0x20;

// Big-endian: 0x8000 written at index 3 gives bytes 00 00 80 00.
void sPut32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
    out[at] = uint8_t(value >> 24);
    out[at + 1] = uint8_t(value >> 16);
    out[at + 2] = uint8_t(value >> 8);
    out[at + 3] = uint8_t(value);
}

} // namespace

void SDPLoader_LogBuffer(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes)
        Log::log(DEBUG_iMXSerial, "%X ", b);
    Log::log(DEBUG_iMXSerial, "\n");
}

SDPLoader::~SDPLoader() {
    // The transport handed to setLoader is owned and deleted here; copying is deleted, so it is
    // freed only once.
    delete loader;
}

bool SDPLoader::setLoader(SDPLoader_Interface* transport) {
    if (!transport || loader) return false;
    loader = transport;
    return true;
}

int SDPLoader::init() {
    if (!loader) return NO_TRANSPORT;
    return loader->init() ? OK : INIT_FAILED;
}

std::vector<uint8_t> SDPLoader::command(uint16_t type, uint32_t address, uint8_t format,
                                        uint32_t count, uint32_t data) {
    // Layout: byte 0 report number 1, 1-2 type, 3-6 address, 7 format, 8-11 count, 12-15 data, 16
    // stays zero; multi-byte fields are big-endian.
    std::vector<uint8_t> buffer(17, 0);
    buffer[0] = 1;
    buffer[1] = uint8_t(type >> 8);
    buffer[2] = uint8_t(type);
    sPut32(buffer, 3, address);
    buffer[7] = format;
    sPut32(buffer, 8, count);
    sPut32(buffer, 12, data);
    return buffer;
}

const char* SDPLoader::resultText(int result) {
    switch (result) {
    case OK:
        return "done";
    case NO_TRANSPORT:
        return "no transport to the boot ROM";
    case NO_ANSWER:
        return "the boot ROM does not answer";
    case DATA_DURING_TRANSFER:
        return "the boot ROM sent data during the transfer";
    case NO_COMPLETION:
        return "no completion status after the transfer";
    case WRITE_STALLED:
        return "the boot ROM stopped taking data";
    case INIT_FAILED:
        return "the transport to the boot ROM could not be opened";
    case REGISTER_READ_FAILED:
        return "a register read failed";
    default:
        return "unknown result";
    }
}

bool SDPLoader::_alive() {
    const std::vector<uint8_t> status = command(ERROR_STATUS, 0, 0, 0, 0);
    // Up to five queries, each waiting 100 ms; any reply getDataFromBuffer accepts counts as
    // alive, whatever word it holds.
    for (int attempt = 0; attempt < kLivenessTries; attempt++) {
        loader->writeData(status);
        std::vector<uint8_t> reply;
        loader->readReply(reply, kWordReply, kReplyWaitMs);
        unsigned word = 0;
        if (loader->getDataFromBuffer(reply, 0, word)) return true;
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

int SDPLoader::writeLoader(std::vector<uint8_t> image, unsigned address, const Progress& progress) {
    if (!loader) return NO_TRANSPORT;
    if (!_alive()) return NO_ANSWER;
    std::vector<uint8_t> write = command(WRITE_FILE, address, kFormat32, uint32_t(image.size()), 0);
    ssize_t written = loader->writeData(write);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", written);
    SDPLoader_LogBuffer(write);

    int total = 0;
    int loop = 0;
    size_t offset = 0;
    std::vector<uint8_t> data;
    data.reserve(DATA_CHUNK + 1);
    while (offset < image.size()) {
        std::vector<uint8_t> pending;
        // Any data arriving mid-transfer aborts; time-out 0 asks the transport only for what is
        // already waiting.
        if (loader->readData(pending, 0) > 0) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return DATA_DURING_TRANSFER;
        }
        size_t n = std::min(DATA_CHUNK, image.size() - offset);
        // Each chunk is report number 2 then up to 1024 image bytes: a 2500-byte image goes as
        // 1024, 1024 and 452.
        data.assign(1, 2);
        data.insert(data.end(), image.begin() + long(offset), image.begin() + long(offset + n));
        written = loader->writeData(data);
        // A transport that gave up on a chunk leaves the ROM short of data:
        // it will never report completion, so stop here.
        if (written < 0) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return WRITE_STALLED;
        }
        offset += n;
        total += int(n);
        // progress receives the running total, 1024, 2048, then 2500 for that image.
        if (progress) progress(offset);
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
                 written, total, loop, long(offset), ssize_t(data.size()));
        loop++;
    }
    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
    std::vector<uint8_t> reply;
    loader->readReply(reply, kWordReply, kReplyWaitMs);
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    SDPLoader_LogBuffer(reply);
    unsigned word = 0;
    // Only a decodable reply whose first word equals WRITE_COMPLETE succeeds; a short or missing
    // reply gives NO_COMPLETION.
    if (loader->getDataFromBuffer(reply, 0, word) && word == WRITE_COMPLETE) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return OK;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return NO_COMPLETION;
}

void SDPLoader::startLoader(unsigned address) {
    if (!loader) return;
    std::vector<uint8_t> jump = command(JUMP_ADDRESS, address, 0, 0, 0);
    ssize_t written = loader->writeData(jump);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", written);
    SDPLoader_LogBuffer(jump);
    // The ROM leaves the protocol once the loader runs: nothing to check.
    std::vector<uint8_t> reply;
    // With 0 response bytes readReply can stop once the status arrives, instead of waiting for a
    // reply that may never come.
    loader->readReply(reply, kJumpReply, kReplyWaitMs);
}

// Callers check loader first; reads one 32-bit word (count 4), returning false with value 0 when
// the reply cannot be decoded.
bool SDPLoader::_readRegister(uint32_t address, unsigned& value) {
    std::vector<uint8_t> read = command(READ_REGISTER, address, kFormat32, 4, 0);
    ssize_t written = loader->writeData(read);
    Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", size_t(written < 0 ? 0 : written));
    std::vector<uint8_t> reply;
    ssize_t got = loader->readReply(reply, kWordReply, kReplyWaitMs);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
    value = 0;
    return loader->getDataFromBuffer(reply, 0, value);
}

int SDPLoader::getFingerprint(uint64_t& id) {
    if (!loader) return NO_TRANSPORT;
    if (!_alive()) return NO_ANSWER;
    unsigned low = 0, high = 0;
    if (!_readRegister(FUSE_ID_LOW, low) || !_readRegister(FUSE_ID_HIGH, high))
        return REGISTER_READ_FAILED;
    // id is ORed into, so the caller must zero it; the low fuse word fills bits 0-31, the high
    // word bits 32-63.
    id |= uint64_t(low) | uint64_t(high) << 32;
    return OK;
}
