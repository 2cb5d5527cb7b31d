// Port handling and the line-level exchange: commands with their echo, status
// lines, answers read byte by byte.
#include "NXPSerialClass.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "aStream_Serial.h"

namespace {

// The number of aErrNotReady reads that GetEcho, Response and the GetLine callers tolerate before
// they give up on an answer.
constexpr int kLineTries = 100;
constexpr uint32_t kFallbackCode = 2; // 9600, for a request above the table
// The ROM answers within microseconds; a USB-serial adapter holds a short
// answer for its latency timer (16 ms by default), and a loaded machine may
// take a while to schedule either end.
constexpr auto kAnswerMargin = std::chrono::milliseconds(200);

// True when any of mask's bits is on in the log's package bitmask; callers use it to skip building
// hex and printable strings nobody will see.
bool sTracing(uint32_t mask) {
    return (Log::package_bitmask & mask) != 0;
}

// Worked: the bytes 0x41 0x0D give "41 0D"; one holds a space, two digits and the terminator.
std::string sHex(const uint8_t* data, size_t length) {
    std::string text;
    char one[4];
    for (size_t i = 0; i < length; i++) {
        snprintf(one, sizeof(one), "%s%02X", i ? " " : "", data[i]);
        text += one;
    }
    return text;
}

// Carriage return and line feed as their escapes, other unprintable bytes as spaces.
std::string sPrintable(const uint8_t* data, size_t length) {
    std::string text;
    for (size_t i = 0; i < length; i++) {
        if (data[i] == '\r')
            text += "\\r";
        else if (data[i] == '\n')
            text += "\\n";
        else
            text += isprint(data[i]) ? (char)data[i] : ' ';
    }
    return text;
}

// Logs the bytes both as hex and as text, and only when DEBUG_NXPSerial_SR tracing is on.
void sTrace(const char* what, const uint8_t* data, size_t length) {
    if (!sTracing(DEBUG_NXPSerial_SR)) return;
    Log::log(DEBUG_NXPSerial_SR, "%s:[%s] [%s]\n", what, sHex(data, length).c_str(),
             sPrintable(data, length).c_str());
}

} // namespace

NXPSerialClass::~NXPSerialClass() {
    // Disconnect destroys the stream only when one exists, so a never-connected object is
    // destroyed without any stream call.
    Disconnect();
}

aErr NXPSerialClass::Connect(const std::string& port, uint32_t baud) {
    // Any earlier stream is dropped first, so a reconnect at a new rate, as SwitchRate does,
    // replaces it.
    Disconnect();
    int code = -1;
    // Takes the first stream rate code whose rate is at least baud and stops at the first code
    // whose rate is 0, so a request between two entries rounds up to the faster one.
    for (uint32_t c = 0; aStream_SerialBaudRate(c) != 0; c++)
        if (aStream_SerialBaudRate(c) >= baud) {
            code = (int)c;
            break;
        }
    if (code < 0) code = kFallbackCode;
    // baudRate records the rate actually set, which can differ from the request; SwitchRate and
    // AnswerDeadline go by it.
    baudRate = aStream_SerialBaudRate((uint32_t)code);
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port.c_str(),
             code, (int)baudRate);
    const aErr err = aStream_CreateSerial(port.c_str(), (uint32_t)code, false, 0, 0, &stream);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port.c_str(),
                 aError_GetErrorText(err));
        return Failed(err);
    }
    // Stored only on success and capped at 2047 characters; SwitchRate passes it back here to
    // reopen the port.
    portName = port.substr(0, 2047);
    return aErrNone;
}

aErr NXPSerialClass::Disconnect() {
    if (stream) aStream_Destroy(&stream);
    return aErrNone;
}

aErr NXPSerialClass::Failed(aErr err) {
    // Keeps the error's text for the failure report and returns err unchanged, so callers can
    // write return Failed(err).
    lastError = aError_GetErrorText(err);
    return err;
}

aErr NXPSerialClass::ReadByte(uint8_t& byte) {
    // Without a stream every read fails with aErrConnection instead of aErrNotReady, so the retry
    // loops stop at once.
    if (!stream) return aErrConnection;
    return aStream_Read(stream, &byte, 1);
}

NXPSerialClass::Clock::time_point NXPSerialClass::AnswerDeadline(size_t sent, size_t answer) const {
    // A zero baudRate, before any connect, is taken as 2400, the slowest rate, which gives the
    // longest deadline.
    const uint32_t rate = baudRate ? baudRate : 2400;
    // Worked: at 10 bits per character, 20 bytes sent and 10 expected at 115200 take
    // 30*10000000/115200 = 2604 us, plus the 200 ms margin.
    return Clock::now() + kAnswerMargin +
           std::chrono::microseconds((uint64_t)(sent + answer) * 10000000ull / rate);
}

aErr NXPSerialClass::ReadByteBy(uint8_t& byte, Clock::time_point deadline) {
    for (;;) {
        const aErr err = ReadByte(byte);
        // Retries only on aErrNotReady until the deadline, then returns that aErrNotReady; any
        // other result, success included, returns at once.
        if (err != aErrNotReady || Clock::now() >= deadline) return err;
    }
}

aErr NXPSerialClass::ReadLineBy(char* buffer, size_t size, Clock::time_point deadline,
                                size_t& length) {
    length = 0;
    aErr err = aErrNone;
    // One byte is kept for the terminator; line feeds before any stored byte are dropped, and a
    // line ends only at "\r\n".
    while (length + 1 < size) {
        uint8_t byte = 0;
        err = ReadByteBy(byte, deadline);
        if (err != aErrNone) break;
        if (byte == '\n' && length == 0) continue;
        buffer[length++] = (char)byte;
        if (byte == '\n' && length >= 2 && buffer[length - 2] == '\r') break;
    }
    buffer[length] = 0;
    sTrace("Line", reinterpret_cast<const uint8_t*>(buffer), length);
    // A full buffer or a deadline without "\r\n" is a failure: the read's own error when there is
    // one, otherwise aErrParse for a full buffer.
    if (length >= 2 && buffer[length - 2] == '\r' && buffer[length - 1] == '\n') return aErrNone;
    return err != aErrNone ? err : aErrParse;
}

aErr NXPSerialClass::Send(const std::string& text, bool readEcho) {
    if (!stream) return Failed(aErrConnection);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
    sTrace("Sending", bytes, text.size());
    const aErr err = aStream_Write(stream, bytes, text.size());
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Send() [%s]\n", aError_GetErrorText(err));
        return Failed(err);
    }
    // A single-byte text has no echo read, and the last byte of a longer text is not awaited;
    // unlike SendCommand, the match count is not checked here.
    if (readEcho && text.size() > 1) {
        size_t matched = 0;
        GetEcho(text.data(), text.size() - 1, matched);
    }
    return aErrNone;
}

aErr NXPSerialClass::SendCommand(const std::string& text) {
    if (!stream) return Failed(aErrConnection);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
    if (sTracing(DEBUG_NXPSerial_SR))
        Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", sHex(bytes, text.size()).c_str(),
                 sPrintable(bytes, text.size()).c_str());
    const aErr err = aStream_Write(stream, bytes, text.size());
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error SendCommand() [%s]\n", aError_GetErrorText(err));
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
        return Failed(err);
    }
    // Goes by the object's echo setting instead of a caller's flag; the final byte is not awaited,
    // and GetLine and Response drop a line feed that opens the next answer.
    if (echo && text.size() > 1) {
        size_t matched = 0;
        GetEcho(text.data(), text.size() - 1, matched);
        // A short echo is only logged, and the command still counts as sent.
        if (matched < text.size() - 1)
            Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n", (int)matched,
                     (int)text.size());
    }
    return aErrNone;
}

aErr NXPSerialClass::GetEcho(const char* expected, size_t count, size_t& matched) {
    const bool tracing = sTracing(DEBUG_NXPSerial_E);
    std::string trace;
    if (tracing)
        Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %d, ...)\n",
                 sHex(reinterpret_cast<const uint8_t*>(expected), count).c_str(), (int)count);
    matched = 0;
    aErr err = aErrNone;
    char one[16];
    // Ends when all count bytes matched or after kLineTries empty reads; a wrong byte is traced
    // but neither advances matched nor counts against the tries.
    for (int empty = 0; matched < count && empty < kLineTries;) {
        uint8_t byte = 0;
        err = ReadByte(byte);
        if (err == aErrNotReady) {
            empty++;
            if (tracing) trace += ".";
            continue;
        }
        if (err != aErrNone) break;
        if (byte == (uint8_t)expected[matched]) {
            matched++;
            snprintf(one, sizeof(one), " %02X", byte);
        } else {
            snprintf(one, sizeof(one), " %02X!=%02X", byte, (uint8_t)expected[matched]);
        }
        if (tracing) trace += one;
    }
    if (tracing) Log::log(DEBUG_NXPSerial_E, "recv Echo:[%s]\n", trace.c_str());
    return err;
}

aErr NXPSerialClass::GetLine(char* buffer, size_t size, int tries, size_t& length) {
    length = 0;
    size_t term = 0; // bytes of "\r\n" matched in sequence
    aErr err = aErrNone;
    std::string waits;
    while (term < 2 && length + 1 < size && tries > 0) {
        uint8_t byte = 0;
        err = ReadByte(byte);
        if (err == aErrNotReady) {
            tries--;
            waits += ".";
            continue;
        }
        if (err != aErrNone) break;
        if (byte == '\n' && length == 0) {
            // The echo's line feed of the command before.
            tries--;
            waits += ",";
            continue;
        }
        buffer[length++] = (char)byte;
        // A '\r' restarts the match at 1, so "\r\r\n" still ends the line, and any other byte
        // resets it; e.g. "0\r\n" steps term through 0, 1, 2.
        term = byte == "\r\n"[term] ? term + 1 : (byte == '\r' ? 1 : 0);
    }
    buffer[length] = 0;
    if (sTracing(DEBUG_NXPSerial_SR)) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(buffer);
        Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] [%s] %d %s [%s] %s\n",
                 sHex(bytes, length).c_str(), sPrintable(bytes, length).c_str(), (int)length,
                 term == 2 ? "term" : "non-term", aError_GetErrorText(err), waits.c_str());
    }
    if (term == 2) return aErrNone;
    // Without "\r\n" the result is the read's error, or aErrNotReady when the tries ran out or the
    // buffer filled.
    return err != aErrNone ? err : aErrNotReady;
}

aErr NXPSerialClass::Response(char* buffer, size_t size, const char* expected,
                              size_t expectedLength) {
    // With expected set, at most expectedLength bytes are read; otherwise up to the buffer's
    // capacity, and in both cases the read stops early at "\r\n".
    const size_t limit = expected ? expectedLength : size - 1;
    // The stream waits for readiness on each read, so the answer's transfer
    // time needs no sleep of its own; it is still shown for the trace.
    const int wait = baudRate ? (int)((expectedLength * 9000 + 18000) / baudRate + 1) : 1;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n",
             (int)expectedLength, (int)baudRate, wait + 20);
    size_t stored = 0, term = 0;
    int empty = 0;
    aErr err = aErrNone;
    while (stored < limit && stored + 1 < size && term < 2 && empty < kLineTries) {
        uint8_t byte = 0;
        err = ReadByte(byte);
        if (err == aErrNotReady) {
            empty++;
            continue;
        }
        if (err != aErrNone) break;
        // Leading line feeds and carriage returns are dropped, and so are zero bytes while fewer
        // than three bytes are stored; none of them counts as an empty read.
        if (stored == 0 && byte == '\n') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\n\n");
            continue;
        }
        if (stored == 0 && byte == '\r') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\r\n");
            continue;
        }
        if (stored < 3 && byte == 0) {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
            continue;
        }
        // A byte that differs from expected is only logged; it is stored anyway and the read goes
        // on.
        if (expected && byte != (uint8_t)expected[stored])
            Log::log(DEBUG_NXPSerial_E,
                     "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != "
                     "%c [%02X]]\n",
                     (int)stored, byte, isprint(byte) ? byte : ' ', expected[stored],
                     (uint8_t)expected[stored]);
        buffer[stored++] = (char)byte;
        term = byte == "\r\n"[term] ? term + 1 : (byte == '\r' ? 1 : 0);
    }
    buffer[stored] = 0;
    sTrace("Response", reinterpret_cast<const uint8_t*>(buffer), stored);
    // Running out of tries is a failure even when some bytes came; a stop at limit or at "\r\n" is
    // success, whatever was stored.
    if (empty >= kLineTries) return Failed(err != aErrNone ? err : aErrNotReady);
    if (err != aErrNone) return Failed(err);
    return aErrNone;
}

aErr NXPSerialClass::CheckStatus(const char* failureFormat) {
    char line[256];
    size_t length = 0;
    // Reset first, so a failed read leaves no stale status for Verify's COMPARE_ERROR test.
    lastStatus = -1;
    const aErr err = GetLine(line, sizeof(line), kLineTries, length);
    if (err != aErrNone) {
        // The text depends on what came: nothing at all, or bytes without a terminator; a stream
        // error other than aErrNotReady replaces both with its own text.
        lastError = length ? "unreadable answer" : "no answer from the boot ROM";
        if (err != aErrNotReady) lastError = aError_GetErrorText(err);
        return err;
    }
    // The status is the number just before the terminator; with echo on, what
    // is left of the echo may come first. Reading only its last digit would
    // take 10 (COMPARE_ERROR) for success.
    size_t at = 0;
    // Worked: the line "X10\r\n" has length 5, so at starts at 2 on the '0' and walks back over
    // the digits to 1, and strtol reads 10.
    if (echo && length > 2) {
        at = length - 3;
        while (at > 0 && isdigit((unsigned char)line[at - 1]))
            at--;
    }
    char* end = nullptr;
    const long status = strtol(line + at, &end, 10);
    // -1 when no digits parse at that point.
    lastStatus = end == line + at ? -1 : (int)status;
    // Only a 0 not followed by another digit is success; any other status, readable or not,
    // becomes aErrParam with its text from GetErrorText.
    if (line[at] == '0' && !isdigit((unsigned char)line[at + 1])) return aErrNone;
    lastError = GetErrorText(line + at);
    // failureFormat may be null to stay silent; otherwise it gets the error text as its one
    // argument.
    if (failureFormat) Log::log(DEBUG_NXPSerial, failureFormat, lastError.c_str());
    return aErrParam;
}

aErr NXPSerialClass::Command(const std::string& text, const char* failureFormat,
                             const char* sendFailureFormat) {
    // Reset so that a failed send leaves no status from an earlier command.
    lastStatus = -1;
    const aErr err = SendCommand(text);
    if (err != aErrNone) {
        // The last two characters, the command's terminator, are left out of the log.
        std::string shown = text.substr(0, text.size() - 2);
        Log::log(DEBUG_NXPSerial, sendFailureFormat, shown.c_str(), aError_GetErrorText(err));
        return err;
    }
    return CheckStatus(failureFormat);
}

aErr NXPSerialClass::ReadNumberLine(uint64_t& value) {
    char line[64];
    size_t length = 0;
    const aErr err = GetLine(line, sizeof(line), kLineTries, length);
    if (err != aErrNone) {
        lastError = "no answer from the boot ROM";
        return err;
    }
    char* end = nullptr;
    // Base 0 takes decimal, 0x hex and leading-0 octal; only an unreadable start is rejected, and
    // text after the number is ignored.
    value = strtoull(line, &end, 0);
    if (end == line) {
        lastError = "unreadable answer";
        return aErrParse;
    }
    return aErrNone;
}
