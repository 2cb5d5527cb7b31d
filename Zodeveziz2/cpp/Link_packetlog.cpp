// The packet log of a Link: recorded by the link, written to a file by a
// logger thread, one line per entry.
#include <string>

#include "LinkImpl.h"
#include "aLink_PacketDebug.h"
#include "aLogger.h"
#include "aPacketLog.h"

namespace Vazizori {
namespace Vuviridor {

namespace {

// The logger's reader. "COUNT > " for packets sent, "COUNT < " for the others, then the bytes:
// characters for text markers, hexadecimal for packets.
aErr sWriteEntry(aFile* file, uint32_t linkId) {
    uint8_t kind = 0;
    uint8_t bytes[256];
    size_t count = sizeof bytes; // room for any entry, so none can block the log
    aErr error = aLink_PacketDebug_Read(linkId, &kind, &count, bytes);
    if (error != aErrNone) return error;
    std::string line = std::to_string(count) + (kind == aPACKETLOG_SENT ? " > " : " < ");
    char hex[8];
    for (size_t i = 0; i < count; i++) {
        if (kind == aPACKETLOG_TEXT) {
            line += (char)bytes[i];
        } else {
            snprintf(hex, sizeof hex, "0x%X ", bytes[i]);
            line += hex;
        }
    }
    line += "\r\n";
    size_t written = 0;
    return aFile_Write(file, line.data(), line.size(), &written);
}

// The link's log wakes the logger as it records an entry.
void sNotifyLogger(void* logger) {
    aLogger_Notify(static_cast<aLogger*>(logger));
}

// Starts the logger thread, woken by the log's new entries.
aErr sStartLogger(aLogger* logger) {
    aErr error = aLink_PacketDebug_SetNotify(logger->linkId, sNotifyLogger, logger);
    return error == aErrNone ? aLogger_Enable(logger) : error;
}

// What was recorded up to now goes to the file, not only what the thread got to.
void sWriteRecorded(aLogger* logger) {
    while (sWriteEntry(logger->file, logger->linkId) == aErrNone) {
    }
}

} // namespace

void Link::impl::closePacketLog() {
    if (logger == nullptr) return;
    aLink_PacketDebug_Disable(logger->linkId);
    // No entry may wake a logger that is gone.
    aLink_PacketDebug_SetNotify(logger->linkId, nullptr, nullptr);
    if (aLogger_Disable(logger) != aErrNone) return;
    sWriteRecorded(logger);
    aLogger_Destroy(&logger);
}

bool Link::impl::suspendPacketLog() {
    if (logger == nullptr || logger->thread == nullptr) return false;
    if (aLogger_Disable(logger) != aErrNone) return false;
    sWriteRecorded(logger);
    return true;
}

void Link::impl::resumePacketLog() {
    if (aLink_PacketDebug_Enable(linkId) == aErrNone) sStartLogger(logger);
}

aErr Link::enablePacketLog(const char* path) {
    if (state->linkId == 0) return aErrConfiguration;
    if (path == nullptr) return aErrParam;
    // A logger of an earlier connection reads a link that is gone.
    if (state->logger && state->logger->linkId != state->linkId) state->closePacketLog();
    aErr error = aLink_PacketDebug_Enable(state->linkId);
    if (error != aErrNone) return error;
    if (state->logger == nullptr) {
        state->logger = aLogger_Create(state->linkId, sWriteEntry, path);
        if (state->logger == nullptr) return aErrIO;
    }
    error = sStartLogger(state->logger);
    if (error != aErrNone) return error;
    static const char kStart[] = "START";
    return aLink_PacketDebug_Write(state->linkId, aPACKETLOG_TEXT, sizeof kStart,
                                   (const uint8_t*)kStart);
}

aErr Link::disablePacketLog() {
    if (state->linkId == 0) return aErrConfiguration;
    aErr error = aLink_PacketDebug_Disable(state->linkId);
    if (state->logger == nullptr) return error;
    error = aLogger_Disable(state->logger);
    if (error == aErrNone) sWriteRecorded(state->logger);
    return error;
}

} // namespace Vuviridor
} // namespace Vazizori
