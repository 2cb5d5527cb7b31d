/*
 * Talks to the i.MX boot ROM through hidapi: init opens the one matching device by path, writeData
 * sends a report, and readData or readReply append incoming reports to one byte buffer. Report 3
 * is cut to its number plus four status bytes, so a status and one full 65-byte report 4 make
 * exactly the 70 bytes getDataFromBuffer requires. The handle is shared by all calls and closed,
 * with hid_exit, only in the destructor.
 */
#include "HID_SDPLoader.h"

#include <hidapi/hidapi.h>

#include <chrono>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "Log.h"
#include "aAccess.h"

namespace {

constexpr size_t kReportBytes = 65;
constexpr uint8_t kSecurityReport = 3;
constexpr size_t kSecurityBytes = 5;
constexpr size_t kWholeReply = 70;

using Clock = std::chrono::steady_clock;

// Clamped at 0, so a passed deadline turns the next read into a poll instead of a negative
// time-out.
int sRemainingMs(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// Report 3 keeps its number and the 4-byte status; the rest as read.
size_t sAppendReport(std::vector<uint8_t>& bytes, const unsigned char* report, int n) {
    // Example: a 65-byte report 3 keeps 5 bytes; a report 4, or a report 3 of 5 bytes or fewer, is
    // kept whole.
    size_t keep =
        report[0] == kSecurityReport && size_t(n) > kSecurityBytes ? kSecurityBytes : size_t(n);
    bytes.insert(bytes.end(), report, report + keep);
    return keep;
}

} // namespace

HID_SDPLoader::HID_SDPLoader(uint16_t vendorId_, uint16_t productId_)
    : vendorId(vendorId_), productId(productId_) {}

HID_SDPLoader::~HID_SDPLoader() {
    if (device) hid_close(device);
    device = nullptr;
    hid_exit();
}

bool HID_SDPLoader::init() {
    if (device) return true;
    if (hid_init() != 0) return false;
    // Opened by path, so that a node refused for lack of permission can be named.
    std::string path;
    if (hid_device_info* found = hid_enumerate(vendorId, productId)) {
        // Two ROMs leave no telling which chip is meant: none is taken.
        if (found->next) {
            Log::log(DEBUG_iMXSerial, "More than one boot ROM (%04X:%04X) found\n", vendorId,
                     productId);
            hid_free_enumeration(found);
            return false;
        }
        if (found->path) path = found->path;
        hid_free_enumeration(found);
    }
    // No match, or a match without a path, leaves device null, so init returns false.
    if (!path.empty()) device = hid_open_path(path.c_str());
    Log::log(DEBUG_iMXSerial, "handle: %p\n", (void*)device);
    if (!device && !path.empty()) {
        // hidapi keeps no errno of its own: ask the node itself why.
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
        // If the node opens now, the failure had some other cause and nothing is noted; only
        // open's errno is recorded.
        if (fd >= 0)
            close(fd);
        else
            aAccess_NoteOpenError(aAccessHID, path.c_str(), errno);
    }
    return device != nullptr;
}

ssize_t HID_SDPLoader::writeData(const std::vector<uint8_t>& bytes) {
    if (!device || bytes.empty()) return -1;
    return hid_write(device, bytes.data(), bytes.size());
}

ssize_t HID_SDPLoader::readData(std::vector<uint8_t>& bytes, unsigned timeoutMs) {
    if (!device) return -1;
    ssize_t appended = 0;
    unsigned char report[kReportBytes];
    // Drains reports until a read times out or fails, so each call waits timeoutMs past the last
    // report; with 0 it takes only what is already queued.
    for (;;) {
        int n = hid_read_timeout(device, report, sizeof(report), int(timeoutMs));
        if (n <= 0) break;
        appended += ssize_t(sAppendReport(bytes, report, n));
    }
    return appended;
}

ssize_t HID_SDPLoader::readReply(std::vector<uint8_t>& bytes, size_t responseBytes,
                                 unsigned timeoutMs) {
    if (!device) return -1;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    ssize_t appended = 0;
    bool status = false;
    size_t response = 0;
    unsigned char report[kReportBytes];
    // Reading on once the reply is complete would only wait out the time-out.
    while (!status || response < responseBytes) {
        int waitMs = sRemainingMs(deadline);
        int n = hid_read_timeout(device, report, sizeof(report), waitMs);
        if (n < 0) break; // the device is gone
        if (n == 0) {
            if (waitMs == 0) break;
            continue; // woken without a report
        }
        // Response bytes exclude the report number: one 65-byte report 4 counts 64, so with
        // responseBytes 4 the loop ends after the status and one report 4.
        if (report[0] == kSecurityReport)
            status = true;
        else
            response += size_t(n - 1);
        appended += ssize_t(sAppendReport(bytes, report, n));
    }
    return appended;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& bytes, unsigned offset,
                                      unsigned& value) {
    // value is ORed into, so callers zero it first; offset counts from the first response byte, at
    // index 6 after the 5 status bytes and report 4's number.
    if (bytes.size() != kWholeReply || offset > 15) return false;
    const uint8_t* p = bytes.data() + offset + 6;
    value |= unsigned(p[0]) | unsigned(p[1]) << 8 | unsigned(p[2]) << 16 | unsigned(p[3]) << 24;
    return true;
}
