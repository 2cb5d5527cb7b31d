/*
 * Drives NXPSerialClass through an ISP flash session and records the failing step. Each step wraps
 * one or two ISP calls and sends any error through Fail, which resets failure_ and fills in the
 * step, the error and the ISP's last error text. found_ is set once Locate succeeds and started_
 * once Start succeeds, and the destructor uses both to return a located but unstarted chip to
 * SYNC_RATE. Program stages each chunk in staged_, padded to a copy size, and writes it to the RAM
 * staging address. It then prepares the sectors the chunk covers, copies it, and compares the copy
 * when verifyCopies is set.
 */
#include "LpcProgrammer.h"

#include <algorithm>

#include "Log.h"

LpcProgrammer::~LpcProgrammer() {
    // There is nothing to put back when no ROM was found, when Start handed over to the new code,
    // or when the rate is already SYNC_RATE; a failure is only logged, since a destructor cannot
    // return it.
    if (!found_ || started_ || isp_.baudRate == SYNC_RATE) return;
    const aErr err = isp_.SetBaudRate(SYNC_RATE);
    Log::log(DEBUG_Updater, "Putting the device back to %u baud: %s\n", SYNC_RATE,
             aError_GetErrorText(err));
}

bool LpcProgrammer::RateUsable(uint32_t rate) {
    // A rate is usable when NXPSerialClass has a "B" command code for it; a negative code means it
    // has none.
    return NXPSerialClass::BaudCode(rate) >= 0;
}

bool LpcProgrammer::Fits(const Piece& piece) {
    if (piece.length == 0 || piece.address % 256 != 0) return false;
    // Every chunk but the last is a whole copy; the last moves a copy size.
    const uint32_t last = (piece.length - 1) % CHUNK + 1;
    // Computed in 64 bits so that an address near the top plus the length cannot wrap around and
    // seem to fit.
    const uint64_t end =
        (uint64_t)piece.address + piece.length - last + NXPSerialClass::CopyLength(last);
    return end <= NXPSerialClass::FLASH_SIZE;
}

aErr LpcProgrammer::Fail(Step step, aErr err) {
    failure_ = {};
    failure_.step = step;
    failure_.err = err;
    // A stop has no ISP error text of its own, so its cause is fixed; every other step takes the
    // transport's or the ROM's last message.
    failure_.cause = step == Step::Stopped ? "stopped" : isp_.LastError();
    return err;
}

aErr LpcProgrammer::Locate(const std::string& port, uint32_t rate) {
    const aErr err = isp_.Locate(port, rate);
    if (err != aErrNone) return Fail(Step::Connect, err);
    // From here the ROM's rate may need putting back.
    found_ = true;
    return aErrNone;
}

aErr LpcProgrammer::Identify(uint32_t id[4]) {
    const aErr err = isp_.GetDeviceID();
    if (err != aErrNone) return Fail(Step::Identify, err);
    std::copy(isp_.deviceId, isp_.deviceId + 4, id);
    return aErrNone;
}

aErr LpcProgrammer::SwitchRate(uint32_t rate) {
    if (isp_.baudRate == rate) return aErrNone;
    aErr err = isp_.SetBaudRate(rate);
    if (err != aErrNone) return Fail(Step::Rate, err);
    // The host side must follow the ROM to its new rate, so the same port name is reopened at that
    // rate.
    err = isp_.Connect(isp_.portName, rate);
    if (err != aErrNone) return Fail(Step::Reopen, err);
    return aErrNone;
}

aErr LpcProgrammer::Unlock() {
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    aErr err = isp_.Unlock();
    if (err != aErrNone) return Fail(Step::Unlock, err);
    // Erased-flash bytes are written to the same staging address Program uses, so the probe
    // touches only RAM.
    const uint8_t probe[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    err = isp_.Write(NXPSerialClass::WRITE_ADDRESS, sizeof(probe), probe);
    if (err != aErrNone) return Fail(Step::RamProbe, err);
    return aErrNone;
}

aErr LpcProgrammer::Erase(const ShouldStop& shouldStop) {
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    aErr err = isp_.Prepare(0, NXPSerialClass::LAST_SECTOR);
    if (err != aErrNone) return Fail(Step::PrepareAll, err);
    if (shouldStop && shouldStop()) return Fail(Step::Stopped, aErrCancel);
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    err = isp_.Erase(0, NXPSerialClass::LAST_SECTOR);
    if (err != aErrNone) return Fail(Step::EraseAll, err);
    return aErrNone;
}

aErr LpcProgrammer::Program(const Piece& piece, const Progress& progress,
                            const ShouldStop& shouldStop) {
    // With echo off the lines stream without waiting for each echo; a ROM
    // that keeps it on is only slower.
    if (isp_.echo) isp_.SetEcho(false);
    constexpr uint32_t staging = NXPSerialClass::WRITE_ADDRESS;
    for (uint32_t done = 0; done < piece.length;) {
        // Every chunk is CHUNK bytes except the last, which is what remains, e.g. 1808 for a
        // 10000-byte piece.
        const uint32_t chunk = std::min(CHUNK, piece.length - done);
        const uint32_t target = piece.address + done;
        // A copy moves a whole copy size: pad with erased-flash bytes so
        // nothing stale from the staging buffer reaches the flash.
        const uint32_t length = NXPSerialClass::CopyLength(chunk);
        // The buffer is refilled for every chunk, so the padding past chunk is always 0xFF and
        // never the previous chunk's tail.
        staged_.assign(length, 0xFF);
        std::copy(piece.data + done, piece.data + done + chunk, staged_.begin());
        Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", (int)chunk,
                 target);
        Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", (int)length, staging);
        aErr err = isp_.Write(staging, length, staged_.data());
        if (err != aErrNone) return Fail(Step::Write, err);
        const uint32_t first = NXPSerialClass::SectorFromAddress(target);
        // The sector range runs to the end of the padded copy rather than the end of the data,
        // because the copy writes all length bytes.
        const uint32_t last = NXPSerialClass::SectorFromAddress(target + length - 1);
        Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", (int)first,
                 (int)last);
        err = isp_.Prepare(first, last);
        if (err != aErrNone) return Fail(Step::Prepare, err);
        Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", (int)length, staging,
                 target);
        err = isp_.CopyToFlash(target, staging, length);
        if (err != aErrNone) return Fail(Step::Copy, err);
        if (verifyCopies) {
            err = Verify(target, staging, length);
            // Verify has already filled in failure_ with its mismatch and address, so its error is
            // returned without another Fail.
            if (err != aErrNone) return err;
        }
        done += chunk;
        if (progress) progress(done);
        // Checked after progress, so the caller sees the last chunk counted; a stop here leaves
        // the earlier chunks in flash.
        if (shouldStop && shouldStop()) return Fail(Step::Stopped, aErrCancel);
    }
    return aErrNone;
}

aErr LpcProgrammer::Verify(uint32_t flash, uint32_t ram, uint32_t length) {
    // Worked: a 4096-byte copy at flash 0 skips 64 bytes and compares 4032 bytes from 64, while a
    // copy at 0x1000 skips nothing; a copy lying wholly inside the vectors has nothing to compare.
    const uint32_t skip = flash < VECTOR_BYTES ? VECTOR_BYTES - flash : 0;
    if (skip >= length) return aErrNone;
    Log::log(DEBUG_Updater, "\t Compare %d bytes at %08X with %08X\n", (int)(length - skip),
             flash + skip, ram + skip);
    uint32_t offset = 0;
    const aErr err = isp_.Compare(flash + skip, ram + skip, length - skip, offset);
    if (err == aErrNone) return aErrNone;
    Fail(Step::Verify, err);
    // Only a ROM COMPARE_ERROR status counts as a mismatch, and the offset from Compare is then
    // relative to the first compared byte; any other failure reports the copy's flash address.
    failure_.mismatch = err == aErrParam && isp_.LastStatus() == NXPSerialClass::COMPARE_ERROR;
    failure_.address = failure_.mismatch ? flash + skip + offset : flash;
    return err;
}

aErr LpcProgrammer::Finish() {
    const aErr err = isp_.SetEcho(true);
    if (err != aErrNone) return Fail(Step::Echo, err);
    return aErrNone;
}

aErr LpcProgrammer::Start(uint32_t address) {
    const aErr err = isp_.ExecuteFrom(address);
    if (err != aErrNone) return Fail(Step::Start, err);
    // started_ keeps the destructor from sending a rate command once the chip runs the new code.
    started_ = true;
    return aErrNone;
}
