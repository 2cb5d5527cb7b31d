/*
 * Plays the boot ROM's serial download protocol with all state under one mutex. command decodes a
 * 16-byte command, records it in the stats and appends replies. data feeds the bytes announced by
 * the last WRITE_FILE or WRITE_DCD into the image at its start address. READ_REGISTER reads
 * through a map from start address to image, with the two fuse words overlaid. After JUMP_ADDRESS,
 * command ignores everything, and onJump runs outside the lock when the jump hits a non-empty
 * image.
 */
#include "ImxRomModel.h"

#include <algorithm>
#include <cstdlib>

namespace imxrom {
namespace {

// Commands carry addresses and counts as big-endian words; replies go out least significant byte
// first through word.
uint32_t sWord(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

} // namespace

void ImxRomModel::word(std::vector<Reply>& replies, uint8_t report, uint32_t value) {
    replies.push_back(
        {report,
         {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)}});
}

// The count rounds up to whole words, so 5 becomes 8. Bytes in no image read as 0. Where images
// overlap, the one with the highest start address wins, because later matches in the ordered map
// overwrite earlier ones.
std::vector<uint8_t> ImxRomModel::read(uint32_t address, uint32_t count) {
    std::vector<uint8_t> out;
    count = (count + 3) & ~3u;
    for (uint32_t at = address; at < address + count; at++) {
        uint8_t value = 0;
        uint32_t aligned = at & ~3u;
        if (aligned == kFuseIdLow || aligned == kFuseIdHigh) {
            uint32_t fuse = config_.fuses[aligned == kFuseIdHigh];
            // Little-endian byte of the fuse word: offset 1 of kFuseIdLow gives bits 8-15 of the
            // first fuse.
            value = uint8_t(fuse >> (8 * (at - aligned)));
        } else {
            for (const auto& [start, bytes] : ram_)
                if (at >= start && at - start < bytes.size()) value = bytes[at - start];
        }
        out.push_back(value);
    }
    return out;
}

void ImxRomModel::command(const uint8_t* c, std::vector<Reply>& replies) {
    // The callback and image are copied under the lock and called after it is released, so the
    // callback can call back into the model without deadlocking.
    std::function<void(uint32_t, const std::vector<uint8_t>&)> started;
    std::vector<uint8_t> startedImage;
    uint32_t address = sWord(c + 2);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Commands after a jump are not even recorded in the stats.
        if (jumped_) return; // the loader runs: the ROM no longer listens
        if (stats_.commands.empty()) stats_.firstCommandAt = std::chrono::steady_clock::now();
        stats_.commands.emplace_back(c, c + 16);
        uint16_t type = uint16_t(c[0] << 8 | c[1]);
        // Bytes 2-5 hold the address and bytes 7-10 the count.
        uint32_t count = sWord(c + 7);
        // silent suppresses replies only; commands are still counted and writes are still set up.
        bool answer = !config_.faults.silent;
        switch (type) {
        case kErrorStatus:
            stats_.statusRequests++;
            if (answer) {
                word(replies, 3, kHabOpen);
                word(replies, 4, kStatusOk);
            }
            break;
        case kReadRegister: {
            stats_.registerReads++;
            if (!answer) break;
            word(replies, 3, kHabOpen);
            std::vector<uint8_t> bytes = read(address, count);
            // A HID reply carries 64 bytes per report.
            for (size_t at = 0; at < bytes.size(); at += 64)
                replies.push_back({4, std::vector<uint8_t>(
                                          bytes.begin() + long(at),
                                          bytes.begin() + long(std::min(at + 64, bytes.size())))});
            break;
        }
        case kWriteFile:
        case kWriteDcd:
            stats_.fileWrites += type == kWriteFile;
            // A new write empties any image at that start address, and any count still due from an
            // earlier write is replaced.
            writeAddress_ = address;
            due_ = count;
            dcd_ = type == kWriteDcd;
            chattered_ = false;
            ram_[address].clear();
            break;
        case kJumpAddress: {
            stats_.jumps++;
            stats_.jumpAddress = address;
            stats_.jumpAt = std::chrono::steady_clock::now();
            if (answer) word(replies, 3, kHabOpen);
            auto it = ram_.find(address);
            // Nothing there to run: the chip hangs, the ROM is gone all the same.
            jumped_ = true;
            // onJump fires only when the target is the start of a non-empty written image; a jump
            // into the middle of one is not in the map.
            if (it != ram_.end() && !it->second.empty()) {
                started = onJump_;
                startedImage = it->second;
            }
            break;
        }
        default:
            break;
        }
    }
    if (started) started(address, startedImage);
}

// Bytes beyond what is due are dropped. For example, with 10 due, pieces of 6 and 8 bytes add 6
// and then 4, and the second piece completes the write.
void ImxRomModel::data(const uint8_t* bytes, size_t length, std::vector<Reply>& replies) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = std::min(length, due_);
    std::vector<uint8_t>& image = ram_[writeAddress_];
    image.insert(image.end(), bytes, bytes + n);
    due_ -= n;
    // The chatter fault sends one unsolicited response per write, and only while data is still due
    // after this piece.
    if (config_.faults.chatter && !chattered_ && due_ > 0 && !config_.faults.silent) {
        chattered_ = true;
        word(replies, 4, 0x33333333);
    }
    // The completion pair goes out only with the piece that brings due to zero; data arriving
    // after that adds nothing and gets no reply.
    if (due_ == 0 && n > 0 && !config_.faults.silent) {
        word(replies, 3, kHabOpen);
        word(replies, 4, dcd_ ? kDcdDone : config_.faults.completion);
    }
}

size_t ImxRomModel::dataDue() {
    std::lock_guard<std::mutex> lock(mutex_);
    return due_;
}

// The model keeps taking data while stalled; it is front ends that act on this.
bool ImxRomModel::stalled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_.faults.stall && due_ > 0;
}

void ImxRomModel::onJump(std::function<void(uint32_t, const std::vector<uint8_t>&)> f) {
    std::lock_guard<std::mutex> lock(mutex_);
    onJump_ = std::move(f);
}

bool ImxRomModel::jumped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return jumped_;
}

RomStats ImxRomModel::stats() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

// Returns a copy, which later writes to that address do not change.
std::vector<uint8_t> ImxRomModel::image(uint32_t address) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ram_.find(address);
    return it == ram_.end() ? std::vector<uint8_t>() : it->second;
}

} // namespace imxrom
