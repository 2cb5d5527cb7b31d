/*
 * Simulates an LPC part's ISP boot ROM on a serial line. receive takes the host's characters one
 * at a time, answers a '?' with the synchronisation handshake, and then collects lines ending in
 * LF. After the two handshake lines each line is a command, parsed in command and carried out in
 * execute. W and R switch mode_ to data modes, where uuencoded lines of up to 45 bytes travel in
 * groups of up to 20 lines. Each group is closed by a decimal byte sum, answered OK or RESEND.
 * Memory lives in flash_, faults_ injects failures and stats_ records what the host did.
 */
#include "IspRom.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace lpcrom {

namespace {

// Each status is sent back as the decimal number, followed by CR LF, that opens every command's
// answer.
enum Status {
    CMD_SUCCESS = 0,
    INVALID_COMMAND = 1,
    SRC_ADDR_ERROR = 2,
    DST_ADDR_ERROR = 3,
    SRC_ADDR_NOT_MAPPED = 4,
    DST_ADDR_NOT_MAPPED = 5,
    COUNT_ERROR = 6,
    INVALID_SECTOR = 7,
    SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION = 9,
    COMPARE_ERROR = 10,
    PARAM_ERROR = 12,
    ADDR_ERROR = 13,
    ADDR_NOT_MAPPED = 14,
    CMD_LOCKED = 15,
    INVALID_CODE = 16,
    INVALID_BAUD_RATE = 17,
    INVALID_STOP_BIT = 18,
    CODE_READ_PROTECTION_ENABLED = 19,
};

constexpr int kBytesPerLine = 45;
constexpr int kLinesPerChecksum = 20;
constexpr long long kUnlockCode = 23130;
// RAM the ROM itself uses; a Write there is refused.
constexpr uint32_t kRomRamEnd = 0x10000200;

// Turns one 6-bit value into a uuencode character: 0 becomes a backquote rather than a space, and
// 1 to 63 are offset by 32.
char sUu(uint8_t v) {
    v &= 0x3F;
    return v ? (char)(v + 32) : '`';
}

// The mask takes both a space and a backquote back to 0.
uint8_t sUnUu(char c) {
    return (uint8_t)((c - 32) & 0x3F);
}

// The first character carries the byte count, then 4 characters follow for each 3 bytes, with the
// last group padded with zeros. For example, 45 bytes give 'M' (45 + 32) and 15 groups, 61
// characters in all.
std::string sEncode(const uint8_t* data, size_t count) {
    std::string line(1, sUu((uint8_t)count));
    for (size_t i = 0; i < count; i += 3) {
        const uint8_t a = data[i], b = i + 1 < count ? data[i + 1] : 0,
                      c = i + 2 < count ? data[i + 2] : 0;
        line += sUu(a >> 2);
        line += sUu((uint8_t)(a << 4 | b >> 4));
        line += sUu((uint8_t)(b << 2 | c >> 6));
        line += sUu(c);
    }
    return line;
}

// Decodes at most the count the first character gives, and stops early when fewer than 4
// characters are left, so a short line yields fewer bytes. Padding bytes past the count are
// dropped.
std::vector<uint8_t> sDecode(const std::string& line) {
    std::vector<uint8_t> bytes;
    if (line.empty()) return bytes;
    const size_t count = sUnUu(line[0]);
    for (size_t at = 1; bytes.size() < count && at + 4 <= line.size(); at += 4) {
        const uint8_t v[4] = {sUnUu(line[at]), sUnUu(line[at + 1]), sUnUu(line[at + 2]),
                              sUnUu(line[at + 3])};
        const uint8_t out[3] = {(uint8_t)(v[0] << 2 | v[1] >> 4), (uint8_t)(v[1] << 4 | v[2] >> 2),
                                (uint8_t)(v[2] << 6 | v[3])};
        for (int k = 0; k < 3 && bytes.size() < count; k++)
            bytes.push_back(out[k]);
    }
    return bytes;
}

// A plain sum of bytes, wrapping at 32 bits; this is the number sent after each data group.
uint32_t sSum(const uint8_t* data, size_t count) {
    uint32_t sum = 0;
    for (size_t i = 0; i < count; i++)
        sum += data[i];
    return sum;
}

bool sRateSupported(long long rate) {
    for (long long r : {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400})
        if (r == rate) return true;
    return false;
}

} // namespace

IspRom::IspRom(IspFaults faults, IspIdentity identity)
    : faults_(faults), identity_(identity), crp_(faults.codeReadProtection) {}

// Once silent, hung up or started, the ROM takes nothing more. Until it is synchronised,
// characters other than '?' are dropped, and the rate of that '?' becomes the rate the ROM
// expects.
void IspRom::receive(uint8_t c, uint32_t hostRate, std::string& out) {
    if (faults_.silent || hangUp_ || mode_ == Mode::Running) return;
    if (mode_ == Mode::Unsynced) {
        if (c == '?') {
            rate_ = hostRate;
            out += "Synchronized\r\n";
            mode_ = Mode::SyncLine;
        }
        return;
    }
    // A rate of 0 on either side turns this check off.
    if (rate_ && hostRate && hostRate != rate_) {
        // Sent at another rate: the UART takes a garbled character (with a
        // framing error) into the line; it never ends a line.
        stats_.framingErrors++;
        c = 0xFF;
    }
    // With echo on, every character goes back, including the LF and any garbled one.
    if (echo_) out += (char)c;
    if (c != '\n') {
        // A line is kept to 4096 characters. The rest up to the LF is lost, but the LF still ends
        // the line.
        if (pending_.size() < 4096) pending_ += (char)c;
        return;
    }
    std::string text = pending_;
    pending_.clear();
    // Lines may end in CR LF or in a bare LF.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    line(text, out);
}

void IspRom::line(const std::string& text, std::string& out) {
    switch (mode_) {
    case Mode::SyncLine:
        if (text == "Synchronized") {
            out += "OK\r\n";
            mode_ = Mode::CrystalLine;
        } else {
            mode_ = Mode::Unsynced;
        }
        break;
    case Mode::CrystalLine:
        // The crystal line is accepted whatever it says.
        out += "OK\r\n";
        mode_ = Mode::Command;
        break;
    case Mode::Command:
        command(text, out);
        break;
    case Mode::WriteData:
        dataLine(text, out);
        break;
    case Mode::ReadData:
        readAnswer(text, out);
        break;
    default:
        break;
    }
}

void IspRom::command(const std::string& text, std::string& out) {
    // An empty line gets no answer at all.
    if (text.empty()) return;
    stats_.commands.push_back(text);
    std::istringstream in(text);
    std::string word;
    in >> word;
    std::vector<long long> args;
    for (std::string arg; in >> arg;) {
        // The arguments T and A are taken as 1 and 0.
        if (arg == "T" || arg == "A") {
            args.push_back(arg == "T");
            continue;
        }
        char* end = nullptr;
        const long long value = strtoll(arg.c_str(), &end, 10);
        // Any argument that is not a whole decimal number turns the line into a bare PARAM_ERROR.
        // Nothing is then executed or counted as a failure.
        if (*end) {
            out += std::to_string(PARAM_ERROR) + "\r\n";
            return;
        }
        args.push_back(value);
    }
    // Only a single-letter word is a command; a word such as RR becomes 0 and so gets
    // INVALID_COMMAND.
    const char letter = word.size() == 1 ? word[0] : 0;
    int status;
    std::string extra;
    // The injected fault answers with its status instead of running the command. With failOnce,
    // only the first matching command fails.
    if (faults_.failCommand && letter == faults_.failCommand &&
        !(faults_.failOnce && stats_.failures > 0)) {
        stats_.failures++;
        status = faults_.failStatus;
        // A failed compare always names where.
        if (letter == 'M' && status == COMPARE_ERROR) extra = "0\r\n";
    } else
        status = execute(letter, args, extra);
    out += std::to_string(status) + "\r\n" + extra;
    // A successful R sends its first data group right behind the status line.
    if (status == CMD_SUCCESS && letter == 'R') sendReadGroup(out);
}

int IspRom::execute(char letter, const std::vector<long long>& a, std::string& out) {
    auto need = [&](size_t n) { return a.size() == n; };
    switch (letter) {
    case 'U':
        if (!need(1)) return PARAM_ERROR;
        if (a[0] != kUnlockCode) return INVALID_CODE;
        unlocked_ = true;
        return CMD_SUCCESS;
    case 'A':
        if (!need(1) || (a[0] != 0 && a[0] != 1)) return PARAM_ERROR;
        echo_ = a[0] == 1;
        return CMD_SUCCESS;
    case 'B':
        if (!need(2)) return PARAM_ERROR;
        if (!sRateSupported(a[0])) return INVALID_BAUD_RATE;
        if (a[1] != 1 && a[1] != 2) return INVALID_STOP_BIT;
        // keepsFirstRate refuses every B after the first accepted one.
        if (faults_.keepsFirstRate && stats_.rateChanges > 0) return INVALID_BAUD_RATE;
        stats_.rateChanges++;
        // From the next character on, the host must send at the new rate, or receive takes each
        // character as garbled.
        rate_ = (uint32_t)a[0]; // after this answer has gone out
        return CMD_SUCCESS;
    case 'J':
        if (!need(0)) return PARAM_ERROR;
        out += std::to_string(identity_.partId) + "\r\n";
        return CMD_SUCCESS;
    case 'K':
        if (!need(0)) return PARAM_ERROR;
        out += "4\r\n1\r\n";
        return CMD_SUCCESS;
    case 'N':
        if (!need(0)) return PARAM_ERROR;
        for (uint32_t word : identity_.id)
            out += std::to_string(word) + "\r\n";
        return CMD_SUCCESS;
    case 'P':
    case 'E': {
        if (!need(2)) return PARAM_ERROR;
        // Sectors form a range from a[0] to a[1], both included, that must lie within
        // LpcFlash::kSectors.
        if (a[0] < 0 || a[1] < a[0] || a[1] >= (long long)LpcFlash::kSectors) return INVALID_SECTOR;
        if (letter == 'P') {
            flash_.prepare((uint32_t)a[0], (uint32_t)a[1]);
            return CMD_SUCCESS;
        }
        // Erase needs the unlock code. Under code read protection only the whole chip, sector 0 to
        // the last, may be erased.
        if (!unlocked_) return CMD_LOCKED;
        if (crp_ && (a[0] != 0 || a[1] != LpcFlash::kSectors - 1))
            return CODE_READ_PROTECTION_ENABLED;
        if (!flash_.prepared((uint32_t)a[0], (uint32_t)a[1]))
            return SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION;
        flash_.erase((uint32_t)a[0], (uint32_t)a[1]);
        return CMD_SUCCESS;
    }
    case 'W':
    case 'R': {
        if (!need(2)) return PARAM_ERROR;
        if (crp_) return CODE_READ_PROTECTION_ENABLED;
        const uint32_t address = (uint32_t)a[0], count = (uint32_t)a[1];
        // Both the address and the count must be word multiples, and a count of 0 or less is
        // refused.
        if (a[0] < 0 || address % 4) return ADDR_ERROR;
        if (a[1] <= 0 || count % 4) return COUNT_ERROR;
        if (letter == 'W') {
            // Writes go only to RAM, and not below kRomRamEnd. An unmapped range answers
            // ADDR_NOT_MAPPED before the low-RAM check is made.
            if (!flash_.ram(address, count)) return ADDR_NOT_MAPPED;
            if (address < kRomRamEnd) return ADDR_ERROR;
            stats_.writeRates.push_back(rate_);
        } else if (!flash_.memory(address, count)) {
            return ADDR_NOT_MAPPED;
        }
        // Sets up the transfer: confirmed_ counts the bytes acknowledged so far, and done_ marks
        // the end of the group last sent.
        address_ = address;
        count_ = count;
        confirmed_ = done_ = 0;
        groupLines_ = 0;
        expectChecksum_ = false;
        group_.clear();
        mode_ = letter == 'W' ? Mode::WriteData : Mode::ReadData;
        return CMD_SUCCESS;
    }
    case 'C': {
        if (!need(3)) return PARAM_ERROR;
        if (!unlocked_) return CMD_LOCKED;
        if (crp_) return CODE_READ_PROTECTION_ENABLED;
        const uint32_t flash = (uint32_t)a[0], ram = (uint32_t)a[1], count = (uint32_t)a[2];
        // The flash address must be 256-aligned, the RAM address word-aligned, and the count one
        // of four sizes. The whole range must lie in flash and in prepared sectors. For example,
        // 1024 bytes at 0x1000 are checked from sectorOf(0x1000) to sectorOf(0x13FF).
        if (a[0] < 0 || flash % 256) return DST_ADDR_ERROR;
        if (a[1] < 0 || ram % 4) return SRC_ADDR_ERROR;
        if (count != 256 && count != 512 && count != 1024 && count != 4096) return COUNT_ERROR;
        if ((uint64_t)flash + count > LpcFlash::kFlashSize) return DST_ADDR_NOT_MAPPED;
        const uint8_t* source = flash_.ram(ram, count);
        if (!source) return SRC_ADDR_NOT_MAPPED;
        if (!flash_.prepared(LpcFlash::sectorOf(flash), LpcFlash::sectorOf(flash + count - 1)))
            return SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION;
        stats_.copies++;
        // copies is counted before this test, so corruptCopy 1 hits the first copy and 0 hits
        // none. The altered copy still reports success, so only a later compare shows it.
        if (stats_.copies == faults_.corruptCopy) {
            std::vector<uint8_t> wrong(source, source + count);
            wrong[faults_.corruptOffset % count] ^= 0x5A;
            flash_.program(flash, wrong.data(), count);
            return CMD_SUCCESS;
        }
        flash_.program(flash, source, count);
        return CMD_SUCCESS;
    }
    case 'M': {
        if (!need(3)) return PARAM_ERROR;
        if (crp_) return CODE_READ_PROTECTION_ENABLED;
        const uint32_t first = (uint32_t)a[0], second = (uint32_t)a[1], count = (uint32_t)a[2];
        if (a[0] < 0 || first % 4 || a[1] < 0 || second % 4) return ADDR_ERROR;
        if (a[2] <= 0 || count % 4) return COUNT_ERROR;
        std::vector<uint8_t> one, two;
        // Both ranges must be readable through view.
        if (!flash_.view(first, count, one) || !flash_.view(second, count, two))
            return ADDR_NOT_MAPPED;
        stats_.compares++;
        // Word by word; the answer after the status is the offset of the first
        // word that differs.
        for (uint32_t at = 0; at < count; at += 4)
            if (memcmp(one.data() + at, two.data() + at, 4) != 0) {
                out += std::to_string(at) + "\r\n";
                return COMPARE_ERROR;
            }
        return CMD_SUCCESS;
    }
    case 'G':
        if (!need(2)) return PARAM_ERROR;
        if (!unlocked_) return CMD_LOCKED;
        if (crp_) return CODE_READ_PROTECTION_ENABLED;
        // The start address must be even.
        if (a[0] < 0 || a[0] % 2) return ADDR_ERROR;
        stats_.started = true;
        stats_.startAddress = (uint32_t)a[0];
        // In Running mode, receive ignores everything the host sends afterwards.
        mode_ = Mode::Running;
        return CMD_SUCCESS;
    default:
        return INVALID_COMMAND;
    }
}

void IspRom::dataLine(const std::string& text, std::string& out) {
    if (!expectChecksum_) {
        stats_.dataLines++;
        // hangUpAfterLines counts this line too: with 1, the first data line hangs the line up and
        // is not stored.
        if (faults_.hangUpAfterLines >= 0 && stats_.dataLines >= faults_.hangUpAfterLines) {
            hangUp_ = true;
            return;
        }
        const std::vector<uint8_t> bytes = sDecode(text);
        // Bytes beyond the transfer's count are dropped.
        const size_t room = count_ - confirmed_ - group_.size();
        group_.insert(group_.end(), bytes.begin(), bytes.begin() + std::min(room, bytes.size()));
        groupLines_++;
        // A group closes after 20 lines, or sooner when it completes the count. For example, a W
        // of 1024 bytes takes 20 lines (900 bytes) and a checksum, then 3 lines (45, 45 and 34
        // bytes) and a checksum.
        if (groupLines_ >= kLinesPerChecksum || confirmed_ + group_.size() >= count_)
            expectChecksum_ = true;
        return;
    }
    stats_.checksums++;
    // The checksum line is read as decimal; text that does not parse compares as 0.
    const bool good = strtoull(text.c_str(), nullptr, 10) == sSum(group_.data(), group_.size());
    const bool refuse = faults_.resendAlways || (faults_.resendOnce && stats_.resends == 0);
    if (good && !refuse) {
        // Only a confirmed group reaches memory, at the address just past what was already
        // confirmed. The range was checked when W was accepted.
        std::copy(group_.begin(), group_.end(), flash_.ram(address_ + confirmed_, group_.size()));
        confirmed_ += (uint32_t)group_.size();
        out += "OK\r\n";
        // After the last group the ROM takes commands again.
        if (confirmed_ >= count_) mode_ = Mode::Command;
    } else {
        stats_.resends++;
        // A refused group is dropped whole, and the host sends it again from its first line.
        out += "RESEND\r\n";
    }
    group_.clear();
    groupLines_ = 0;
    expectChecksum_ = false;
}

void IspRom::sendReadGroup(std::string& out) {
    // A group holds at most 20 × 45 = 900 bytes. A read of 1000 bytes goes out as 900 bytes, then
    // 100, with the last line of each group shorter when needed.
    const uint32_t group =
        std::min<uint32_t>(kLinesPerChecksum * kBytesPerLine, count_ - confirmed_);
    std::vector<uint8_t> data;
    flash_.view(address_ + confirmed_, group, data); // mapped: checked at "R"
    for (uint32_t at = 0; at < group; at += kBytesPerLine) {
        const uint32_t take = std::min<uint32_t>(kBytesPerLine, group - at);
        out += sEncode(data.data() + at, take) + "\r\n";
    }
    // done_ marks the end of this group; it counts as confirmed only when the host answers OK.
    done_ = confirmed_ + group;
    out += std::to_string(sSum(data.data(), group)) + "\r\n";
}

void IspRom::readAnswer(const std::string& text, std::string& out) {
    // On OK the next group goes out, or commands resume after the last one. On RESEND, confirmed_
    // is unchanged and the same group goes out again. Any other line is ignored, and the ROM keeps
    // waiting.
    if (text == "OK") {
        confirmed_ = done_;
        if (confirmed_ >= count_) {
            mode_ = Mode::Command;
            return;
        }
    } else if (text != "RESEND") {
        return;
    }
    sendReadGroup(out);
}

} // namespace lpcrom
