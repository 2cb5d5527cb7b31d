/*
 * Drives a module's loader through cmdUPGRADE requests: INIT, PREPARE with a block address, data,
 * SUM, WRITE, LOAD and REBOOT. Each public step clears cause first and sets it through _fail on
 * failure, so the caller can read why the last step failed. A block's bytes go either as one UEI
 * byte string, once CheckUEIDataSupport has found that option, or as DATA pieces that are each
 * acknowledged with a byte count. When sums are validated, the module's sum is compared with the
 * host's. LoaderReboot and RestoreLink watch the link's reopen count and status to tell whether
 * the module dropped.
 */
#include "UpdaterEntity.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Log.h"
#include "Module.h"
#include "SystemClass.h"
#include "UpdateInterrupt.h"
#include "aLinkReconnect.h"
#include "aTime.h"

using Vazizori::Vuviridor::Module;
using Vazizori::Vuviridor::SystemClass;

namespace {

constexpr uint32_t kLog = DEBUG_Network_FIRM;

// Reads four bytes big-endian, so {0x00,0x01,0x02,0x03} gives 0x00010203. Blocks start with their
// address in this form, and answers carry the load base and sums the same way.
uint32_t sAddress(const uint8_t* block) {
    return (uint32_t)block[0] << 24 | (uint32_t)block[1] << 16 | (uint32_t)block[2] << 8 | block[3];
}

// A plain byte sum that wraps modulo 2^32; for example, bytes 0xFF and 0x02 sum to 0x101. The
// module's SUM answer is compared against it.
uint32_t sSum(const uint8_t* data, uint32_t length) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; i++)
        sum += data[i];
    return sum;
}

// Reads 0 when there is no module or the module has no link.
uint32_t sReopens(const Module* module) {
    Vazizori::Vuviridor::Link* link = module ? module->getLink() : nullptr;
    return link ? link->getReopenCount() : 0;
}

// A link notices a module that closes its end by itself (no query needed to
// find out), and reconnects by itself once the module is back, so a drop
// also shows as a reopen since the wait began.
bool sDropped(const Module* module, uint32_t reopens) {
    // True when the module is missing or disconnected, or when its link has reopened since reopens
    // was read.
    return !module || !module->isConnected() || sReopens(module) != reopens;
}

} // namespace

// Resets the state of a run. UEI data mode stays off until CheckUEIDataSupport succeeds, and
// round_trips and cause start fresh. validate_sums decides whether each block ends with SUM.
// no_wait_for_drop makes the reboot wait a single round and skips waiting for the link to run
// again.
void UpdaterEntity::init(Module* module_, uint8_t index, bool validate_sums_,
                         bool no_wait_for_drop_) {
    EntityClass::init(module_, cmdUPGRADE, index);
    module = module_;
    validate_sums = validate_sums_;
    no_wait_for_drop = no_wait_for_drop_;
    uei_data = false;
    round_trips = 0;
    cause.clear();
}

// Keeps the formatted reason, cut at 255 characters, and passes the error through, so callers can
// write return _fail(...).
aErr UpdaterEntity::_fail(aErr error, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    cause = text;
    return error;
}

// Waits for a packet whose first two bytes are cmdUPGRADE and option. length goes in as the size
// of that match, and callers read it afterwards as the reply's size. Every wait counts as one
// round trip.
aErr UpdaterEntity::_await(uint8_t option, size_t& length, uint8_t* reply) {
    const uint8_t match[2] = {cmdUPGRADE, option};
    length = sizeof(match);
    round_trips++;
    return receivePacket(match, &length, reply);
}

aErr UpdaterEntity::LoaderInit() {
    cause.clear();
    Log::log(kLog, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    const uint8_t request[] = {val_UPGRADE_INIT};
    aErr error = sendPacket(cmdUPGRADE, sizeof(request), request);
    if (error != aErrNone) {
        Log::log(kLog, "NETWORK: Error sending UPGRADE_INIT (%d)\n", error);
        return _fail(error, "INIT could not be sent");
    }
    uint8_t reply[aPACKET_MAXDATA];
    size_t length = 0;
    if ((error = _await(val_UPGRADE_INIT, length, reply)) != aErrNone)
        return _fail(error, "the module did not answer INIT");
    // Bytes 2 to 5 of the answer are read as the load base, which is only logged.
    if (length < UPGRADE_INIT_REPLY_BYTES)
        return _fail(aErrPacket, "the module's INIT answer holds %d bytes, not %d", (int)length,
                     UPGRADE_INIT_REPLY_BYTES);
    uint32_t base = sAddress(reply + 2);
    Log::log(kLog, "NETWORK: load base = %d [%08X]\n", (int)base, base);
    return aErrNone;
}

aErr UpdaterEntity::TransferPrepare(const uint8_t* block, uint32_t length, uint8_t flags,
                                    uint16_t& chunk_size) {
    cause.clear();
    // A block's first four bytes are its address, so a shorter block cannot be prepared.
    if (block == nullptr || length < 4) return _fail(aErrParam, "the block has no address");
    Log::log(kLog, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", (int)length, flags, chunk_size);
    Log::log(kLog,
             "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X "
             "%02X]} \n",
             flags, block[0], block[1], block[2], block[3]);
    Log::log(kLog, "NETWORK: Address: %d\n", (int)sAddress(block));
    // The block's address bytes are sent unchanged, in the block's own byte order.
    const uint8_t request[] = {val_UPGRADE_PREPARE, flags, block[0], block[1], block[2], block[3]};
    aErr error = sendPacket(cmdUPGRADE, sizeof(request), request);
    if (error != aErrNone) {
        Log::log(kLog, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", error);
        return _fail(error, "PREPARE could not be sent");
    }
    uint8_t reply[aPACKET_MAXDATA];
    size_t replyLength = 0;
    if ((error = _await(val_UPGRADE_STATUS, replyLength, reply)) != aErrNone)
        return _fail(error, "the module did not answer PREPARE");
    // A reply too short to carry status and chunk size is no acceptance.
    if (replyLength < 5 || reply[2] != UPGRADE_STATUS_OK) {
        Log::log(kLog, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        if (replyLength < 3)
            return _fail(aErrInvalidOption, "the module's PREPARE answer holds no status");
        return _fail(aErrInvalidOption, "the module refused the block at %08X (status %u)",
                     sAddress(block), reply[2]);
    }
    // The chunk size comes big-endian in bytes 3 and 4, so 0x02, 0x00 gives 512. It may be 0,
    // which FirmwareTransfer refuses for a block with data.
    chunk_size = (uint16_t)(reply[3] << 8 | reply[4]);
    Log::log(kLog, "NETWORK: Loader validated firmware init [%d block size]\n", chunk_size);
    return aErrNone;
}

aErr UpdaterEntity::LoaderStart() {
    cause.clear();
    Log::log(kLog, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    const uint8_t request[] = {val_UPGRADE_LOAD};
    aErr error = sendPacket(cmdUPGRADE, sizeof(request), request);
    if (error != aErrNone) {
        Log::log(kLog, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", error);
        return _fail(error, "LOAD could not be sent");
    }
    uint8_t reply[aPACKET_MAXDATA];
    size_t length = 0;
    if ((error = _await(val_UPGRADE_LOAD, length, reply)) == aErrNone) {
        Log::log(kLog, "NETWORK: Loader validated start\n");
        return aErrNone;
    }
    // A loader that restarts the module may take the link down before its
    // answer leaves; the update flow finds the module again, so this is a
    // time-out and not a failure of its own.
    Log::log(kLog, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", error,
             aError_GetErrorText(error));
    return _fail(aErrTimeout, "the module did not answer LOAD");
}

// Asks whether the module accepts val_UPGRADE_DATA_UEI as a byte-string set. After a yes, every
// later block goes as one byte string instead of DATA pieces. With no module, the answer is
// aErrResource.
aErr UpdaterEntity::CheckUEIDataSupport() {
    aErr answer = module
                      ? module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, UPGRADE_UEI_SET_FLAGS)
                      : aErrResource;
    round_trips++;
    Log::log(kLog, "NETWORK: CheckUEIDataSupport: Error: %d\n", answer);
    if (answer == aErrNone) uei_data = true;
    return answer;
}

// Pooled packets are switched on for the whole link only when the protocol features include
// UPGRADE_FEATURE_POOLED_PACKETS. When that bit is absent, the features query's own result is
// returned, which is aErrNone.
aErr UpdaterEntity::CheckPooledPacketsSupport() {
    if (module == nullptr) return aErrResource;
    SystemClass system;
    system.init(module, 0);
    uint32_t features = 0;
    aErr error = system.getProtocolFeatures(&features);
    round_trips++;
    Log::log(kLog, "NETWORK: Protocol Version: %d Error: %d\n", (int32_t)features, error);
    if (error == aErrNone && (features & UPGRADE_FEATURE_POOLED_PACKETS)) {
        Vazizori::Vuviridor::Link* link = module->getLink();
        error = link ? link->enablePooledPackets(true) : aErrConnection;
    }
    return error;
}

aErr UpdaterEntity::_send_uei_block(const uint8_t* data, uint32_t length, uint32_t& packets,
                                    uint32_t& sum, const std::function<void(uint32_t)>& onSent) {
    Log::log(kLog, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n",
             (int)length);
    uei record = {};
    record.type = ueiBytes;
    record.value.bytes.data = data;
    record.value.bytes.length = length;
    round_trips++;
    // The whole block goes in one set. packets is therefore 1, the sum covers all its bytes, and
    // onSent hears the full length once.
    aErr error = setUEI(val_UPGRADE_DATA_UEI, &record);
    if (error != aErrNone) {
        Log::log(kLog, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", error);
        return _fail(error, "the module did not take %u bytes as one byte string [%d, %s]", length,
                     error, aError_GetErrorText(error));
    }
    sum = sSum(data, length);
    packets = 1;
    Log::log(kLog, "\nNETWORK: accepted %d bytes \n", (int)length);
    if (onSent) onSent(length);
    Log::log(kLog, "\nNETWORK: transferred %d of %d bytes\n", (int)length, (int)length);
    return aErrNone;
}

aErr UpdaterEntity::_send_data(const uint8_t* piece, uint32_t count, uint32_t at) {
    Log::log(kLog, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", (int)count);
    // Holds the option byte plus one piece; the only caller caps count at UPGRADE_DATA_PIECE.
    uint8_t request[1 + UPGRADE_DATA_PIECE];
    request[0] = val_UPGRADE_DATA;
    memcpy(request + 1, piece, count);
    aErr error = sendPacket(cmdUPGRADE, 1 + count, request);
    if (error != aErrNone) {
        Log::log(kLog, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", error);
        return _fail(error, "DATA at byte %u could not be sent", at);
    }
    return aErrNone;
}

aErr UpdaterEntity::_await_data_taken(uint32_t at, uint8_t& taken) {
    uint8_t reply[aPACKET_MAXDATA];
    size_t replyLength = 0;
    if (_await(val_UPGRADE_DATA, replyLength, reply) != aErrNone) {
        Log::log(kLog, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
        return _fail(aErrPacket, "the module did not answer DATA at byte %u", at);
    }
    // A reply with no third byte counts as 0 bytes taken, so the piece is sent again.
    taken = replyLength >= 3 ? reply[2] : 0;
    return aErrNone;
}

aErr UpdaterEntity::_send_data_pieces(const uint8_t* data, uint32_t length, uint32_t& packets,
                                      uint32_t& sum, const std::function<void(uint32_t)>& onSent) {
    uint32_t sent = 0;
    unsigned resends = 0;
    aErr error = aErrNone;
    while (sent < length) {
        // Every piece is UPGRADE_DATA_PIECE bytes except the last. Were that size 32, 70 bytes
        // would go as 32, 32 and 6.
        uint32_t piece = length - sent < UPGRADE_DATA_PIECE ? length - sent : UPGRADE_DATA_PIECE;
        error = _send_data(data + sent, piece, sent);
        // A failed send returns at once. A missing answer breaks out of the loop instead, so the
        // final progress line is still logged.
        if (error != aErrNone) return error;
        uint8_t taken = 0;
        if ((error = _await_data_taken(sent, taken)) != aErrNone) break;
        // Only a piece taken whole moves on: sum, sent and packets grow together, and the resend
        // count starts over. Any other count sends the same piece again from the same offset, and
        // sum is left unchanged.
        if (taken == piece) {
            sum += sSum(data + sent, piece);
            sent += piece;
            packets++;
            resends = 0;
            if (onSent) onSent(sent);
            Log::log(kLog, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", (int)piece,
                     (int)(length - sent), (int)length);
            continue;
        }
        Log::log(kLog, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", taken,
                 (int)piece);
        // A module that keeps miscounting would have the piece go forever.
        if (++resends > UPGRADE_DATA_RESENDS) {
            Log::log(0, "\nNETWORK: Giving up on a data piece after %d wrong byte counts.\n",
                     UPGRADE_DATA_RESENDS + 1);
            // Were UPGRADE_DATA_RESENDS 3, the fourth wrong count in a row for the same piece
            // would end the block with aErrPacket.
            error =
                _fail(aErrPacket, "the module took %u of %u bytes at byte %u, %d times in a row",
                      taken, piece, sent, UPGRADE_DATA_RESENDS + 1);
            break;
        }
    }
    Log::log(kLog, "\nNETWORK: transferred %d of %d bytes\n", (int)sent, (int)length);
    return error;
}

aErr UpdaterEntity::_check_block_sum(uint32_t sum, uint32_t packets) {
    Log::log(kLog, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    const uint8_t request[] = {val_UPGRADE_SUM};
    sendPacket(cmdUPGRADE, sizeof(request), request);
    uint8_t reply[aPACKET_MAXDATA];
    size_t replyLength = 0;
    if (_await(val_UPGRADE_STATUS, replyLength, reply) != aErrNone) {
        Log::log(kLog, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return _fail(aErrPacket, "the module did not answer SUM");
    }
    // A reply too short for a status reads as 0xFF. A reply without the four sum bytes reads as
    // the complement of the host's sum, which can never equal it.
    uint8_t status = replyLength >= 3 ? reply[2] : 0xFF;
    uint32_t moduleSum = replyLength >= 7 ? sAddress(reply + 3) : ~sum;
    if (status == UPGRADE_STATUS_OK && moduleSum == sum) {
        Log::log(kLog, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", status,
                 sum, moduleSum, (int)packets);
        return aErrNone;
    }
    Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum,
             moduleSum);
    if (status != UPGRADE_STATUS_OK)
        return _fail(aErrInvalidOption, "the module answered SUM with status %u", status);
    return _fail(aErrInvalidOption, "the module's sum %08X differs from the host's %08X", moduleSum,
                 sum);
}

aErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t length, uint32_t& packets,
                                    const std::function<void(uint32_t)>& onSent) {
    Log::log(kLog, "\nNETWORK: Block Transfer\n");
    uint32_t sum = 0;
    // sum starts at 0 here, so the sum sent for comparison covers only the bytes of this call.
    const aErr error = uei_data ? _send_uei_block(data, length, packets, sum, onSent)
                                : _send_data_pieces(data, length, packets, sum, onSent);
    // Without validate_sums, a block is done once its bytes are taken, and no SUM is sent.
    if (error != aErrNone || !validate_sums) return error;
    return _check_block_sum(sum, packets);
}

aErr UpdaterEntity::LoaderTransfer(const uint8_t* block, uint32_t length,
                                   UpdaterDisplayInterface* display) {
    cause.clear();
    if (block == nullptr || length < 4) return _fail(aErrParam, "the block has no address");
    Log::log(kLog, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", sAddress(block),
             (int)(length - 4));
    uint32_t packets = 0;
    const uint32_t bytes = length - 4;
    // Progress is bytes sent over the block's data length; 300 of 1200 shows 0.25. A block with no
    // data reports nothing.
    return _block_transfer(block + 4, bytes, packets, [display, bytes](uint32_t sent) {
        if (display && bytes > 0) display->update_progress((double)sent / (double)bytes, nullptr);
    });
}

aErr UpdaterEntity::FirmwareTransfer(const uint8_t* block, uint32_t length, uint16_t chunk_size,
                                     UpdaterDisplayInterface& display) {
    cause.clear();
    if (block == nullptr || length < 4) return _fail(aErrParam, "the block has no address");
    Log::log(kLog, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", sAddress(block),
             (int)(length - 4));
    // Chunks of no bytes would never finish the block.
    if (chunk_size == 0 && length > 4) {
        Log::log(0, "NETWORK: Module announced a chunk size of 0; firmware not sent\n");
        return _fail(aErrRange, "the module asked for chunks of 0 bytes");
    }
    const uint8_t* image = block + 4;
    uint32_t left = length - 4;
    // The chunk count rounds up: 1000 bytes in chunks of 256 make 4 chunks, the last holding 232.
    // The count only names the failing chunk in cause.
    const uint32_t chunks = chunk_size ? (left + chunk_size - 1) / chunk_size : 0;
    uint32_t packets = 0;
    aErr error = aErrNone;
    display.display_progress(true);
    // Each chunk is transferred and then written before the next one. A failure in either step
    // ends the loop, after cause gets a prefix such as "chunk 2 of 4: ".
    for (uint32_t number = 1; left > 0 && error == aErrNone; number++) {
        // A second Ctrl+C: the loader takes a fresh INIT next time, so a
        // half-sent block costs nothing but the rerun.
        if (UpdateInterrupt::Urgent()) {
            error = aErrCancel;
            break;
        }
        uint32_t chunk = left < chunk_size ? left : chunk_size;
        error = _block_transfer(image, chunk, packets);
        if (error == aErrNone) {
            left -= chunk;
            image += chunk;
            packets++;
            // Divides by the whole block length, including the four address bytes. For a 1004-byte
            // block, the first chunk of 256 leaves 744, so progress reads 260/1004, and it reads 1
            // when left reaches 0.
            display.update_progress((double)(length - left) / (double)length, nullptr);
            Log::log(kLog, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", (int)chunk,
                     (int)left, (int)length);
            error = FirmwareWrite(chunk);
        }
        if (error != aErrNone)
            cause =
                "chunk " + std::to_string(number) + " of " + std::to_string(chunks) + ": " + cause;
    }
    // Every way out of the loop passes here, so the progress bar is switched off on failure too.
    display.display_progress(false);
    Log::log(kLog, "NETWORK: transferred %d of %d bytes\n", (int)(length - left), (int)length);
    if (error != aErrNone) Log::log(0, "NETWORK: Failed to transfer firmware\n");
    return error;
}

aErr UpdaterEntity::FirmwareWrite(uint32_t count) {
    Log::log(kLog, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n", (int)count);
    // The count goes as two big-endian bytes, so 512 is sent as 0x02, 0x00.
    const uint8_t request[] = {val_UPGRADE_WRITE, (uint8_t)(count >> 8), (uint8_t)count};
    aErr error = sendPacket(cmdUPGRADE, sizeof(request), request);
    if (error != aErrNone) {
        Log::log(kLog, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", error,
                 aError_GetErrorText(error));
        return _fail(error, "WRITE could not be sent");
    }
    uint8_t reply[aPACKET_MAXDATA];
    size_t length = 0;
    error = _await(val_UPGRADE_STATUS, length, reply);
    uint8_t status = length >= 3 ? reply[2] : 0xFF;
    if (error != aErrNone || status != UPGRADE_STATUS_OK) {
        Log::log(kLog, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        // A missing answer is returned as aErrInvalidOption, the same as a refusal, rather than as
        // the wait's own error.
        if (error != aErrNone) return _fail(aErrInvalidOption, "the module did not answer WRITE");
        return _fail(aErrInvalidOption, "the module did not write %u bytes (status %u)", count,
                     status);
    }
    Log::log(kLog, "NETWORK: Loader validated write\n\n");
    return aErrNone;
}

aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
    cause.clear();
    Log::log(kLog, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    const uint8_t request[] = {val_UPGRADE_REBOOT};
    // The reopen count is read before REBOOT is sent, so a module that drops and comes back at
    // once still shows as dropped.
    const uint32_t reopens = sReopens(module);
    aErr result = sendPacket(cmdUPGRADE, sizeof(request), request);
    if (result != aErrNone) {
        Log::log(kLog, "NETWORK: Error sending Loader REBOOT\n");
        // A send failure is kept in result, but the wait still runs. The error returned then stays
        // the send's, since the time-out below only replaces aErrNone.
        _fail(result, "REBOOT could not be sent");
    }
    // The end of the reboot is the link dropping; a module that never lets go
    // must not hold the tool forever.
    const uint64_t deadline = aTime_GetMonotonicMS() + UPGRADE_REBOOT_WAIT_MS;
    while (!sDropped(module, reopens)) {
        if (aTime_GetMonotonicMS() >= deadline) {
            Log::log(0, "NETWORK: Link did not drop within %d ms of the reboot request\n",
                     UPGRADE_REBOOT_WAIT_MS);
            if (result == aErrNone)
                result = _fail(aErrTimeout, "the link did not drop within %d s of REBOOT",
                               UPGRADE_REBOOT_WAIT_MS / 1000);
            break;
        }
        // The round ends as soon as the link drops, so a module that restarts
        // at once does not cost a whole round.
        Vazizori::Vuviridor::Link* link = module ? module->getLink() : nullptr;
        // With no_wait_for_drop, one plain sleep of a round ends the wait whether or not the link
        // dropped. Otherwise the link's awaitDrop waits at most one round.
        if (no_wait_for_drop || !link)
            aTime_MSSleep(UPGRADE_REBOOT_ROUND_MS);
        else
            link->awaitDrop(reopens, UPGRADE_REBOOT_ROUND_MS);
        display.update_spinner(true, "Verifying Update");
        Log::log(kLog, "Waiting for link to drop.\n");
        Log::log(kLog, "Rebooting Device\n");
        if (no_wait_for_drop) break;
    }
    display.update_spinner(false, "Verifying Update");
    return result;
}

// Returns aErrResource when there is no module or the module has no link; otherwise it clears late
// replies and then checks the link.
aErr UpdaterEntity::RestoreLink() {
    if (module == nullptr || module->getLink() == nullptr) return aErrResource;
    // Answers to the failed attempt that came late (a module on a link that
    // stayed up may still be answering it) must not be taken for answers to
    // the next: the status replies of PREPARE, SUM and WRITE look alike.
    Vazizori::Vuviridor::Link* link = module->getLink();
    // Removes the late UEI set replies for this entity's index and the late OK status replies
    // addressed from this module.
    link->dropMatchingUEIPackets(module->getModuleAddress(), cmdUPGRADE,
                                 val_UPGRADE_DATA_UEI | aUEI_SET_REPLY, getIndex());
    link->dropMatchingUEIPackets(module->getModuleAddress(), cmdUPGRADE, val_UPGRADE_STATUS,
                                 UPGRADE_STATUS_OK);
    uint32_t status = module->getStatus();
    // A module behind a router shares the router's link; that is not ours to wait for.
    if (status == aLINK_RUNNING || no_wait_for_drop) return aErrNone;
    Log::log(kLog, "NETWORK: Link down (status %u); waiting for it before the retry\n", status);
    // Waits up to aLINK_RECONNECT_WAIT_MS for the link to run again and returns the result of that
    // wait.
    return module->getLink()->awaitRunning(aLINK_RECONNECT_WAIT_MS);
}
