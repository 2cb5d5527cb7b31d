/*
 * Builds each update server request as one GET with a fixed "op" parameter, mostly with the serial
 * as 8 hex digits. The accepted reply lines go to the matching ReplyParse_ function.
 * ServerReply_Run does the transfer and records failures for LastFailure; a parser refusal in
 * GetDeviceJWT is recorded here. Build lists are ordered by parsing each three-part version once
 * and sorting on those numbers.
 */
#include "UpdateServerRequest.h"

#include "Log.h"
#include "ReplyParsers.h"
#include "ServerReply.h"
#include "aVersion.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

std::string sHex(uint32_t value) {
    char text[16];
    // Zero-padded and upper-case: 0x1A2B gives "00001A2B"; 8 digits and the terminator fit in 16
    // bytes.
    snprintf(text, sizeof(text), "%08X", value);
    return text;
}

// The three version numbers as 8-bit values; false (logged) when not three numbers.
bool sParseVersion(const std::string& text, uint8_t out[3]) {
    std::vector<std::string> parts = UpdateServerRequest::SplitVuviridorVersion(text);
    if (parts.size() != 3) return false;
    try {
        for (int i = 0; i < 3; i++)
            out[i] = (uint8_t)std::stoi(parts[i]);
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion",
                 e.what());
        return false;
    }
    return true;
}

bool sNewer(const uint8_t a[3], const uint8_t b[3]) {
    // a counts as newer exactly when aVersion_IsAtLeastCompare, given b's numbers first and a's
    // second, returns false.
    return !aVersion_IsAtLeastCompare(b[0], b[1], b[2], a[0], a[1], a[2]);
}

// The firmware identifier comes from the server's own reply and goes back into a
// query that is not escaped: anything but URL-safe characters is percent-encoded
// so that it cannot add or change parameters. "%" passes, as the text may be encoded already.
std::string sQueryValue(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%') {
            out += (char)c;
        } else {
            out += '%';
            // High nibble, then low nibble: " " becomes "%20", "&" becomes "%26" and "=" becomes
            // "%3D".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace

HTTPLimits UpdateServerRequest::QueryLimits() {
    // Default HTTPLimits: 15 s to connect, 60 s in all and a 1 MiB body.
    return HTTPLimits{};
}

HTTPLimits UpdateServerRequest::DownloadLimits() {
    HTTPLimits limits;
    limits.total_timeout_ms = 180000;
    // "ok", the file's base64 text and room for line ends.
    limits.max_reply_bytes = (MAX_BIRD_FILE_SIZE + 2) / 3 * 4 + 4096;
    return limits;
}

std::string UpdateServerRequest::LastFailure() {
    return ServerReply_LastFailure();
}

bool UpdateServerRequest::ping(const std::string& url) {
    std::vector<std::string> lines;
    // Only acceptance matters, so the reply lines are discarded.
    return ServerReply_Run("ping", url, {{"op", "hi"}, {"rv", "2"}}, lines, QueryLimits());
}

bool UpdateServerRequest::QueryBuild(uint32_t serial, std::string& build, std::string& firmware,
                                     const std::string& url) {
    std::vector<std::string> lines;
    if (!ServerReply_Run("QueryBuild", url, {{"op", "qu"}, {"sn", sHex(serial)}}, lines,
                         QueryLimits()))
        return false;
    ReplyParse_QueryBuild(lines, build, firmware);
    return true;
}

bool UpdateServerRequest::GetBuild(uint32_t serial, const std::string& firmware,
                                   const std::string& build, std::string& fileText,
                                   const std::string& url, bool noCal) {
    std::vector<std::string> lines;
    // The map orders keys, so the query lists bld, fw, no_cal, op and sn in that order. Only the
    // firmware value is percent-encoded here.
    std::map<std::string, std::string> parameters = {{"bld", build},
                                                     {"fw", sQueryValue(firmware)},
                                                     {"no_cal", noCal ? "true" : "false"},
                                                     {"op", "bird"},
                                                     {"sn", sHex(serial)}};
    if (!ServerReply_Run("GetBuild", url, parameters, lines, DownloadLimits())) return false;
    ReplyParse_Build(lines, fileText);
    return true;
}

bool UpdateServerRequest::GetBuildList(uint32_t serial, BuildMap& builds, const std::string& url) {
    // Cleared first, so a failed request leaves an empty map.
    builds.clear();
    std::vector<std::string> lines;
    if (!ServerReply_Run("GetBuildList", url, {{"op", "builds"}, {"sn", sHex(serial)}}, lines,
                         QueryLimits()))
        return false;
    ReplyParse_BuildList(lines, builds);
    return true;
}

bool UpdateServerRequest::GetRecoveryInfo(const uint32_t fingerprint[4], uint32_t& serial,
                                          uint32_t& build, const std::string& url) {
    char fp[64];
    // "%%20" prints "%20", an already encoded space, since ComposeURL escapes nothing. Four
    // 8-digit words and three separators make 41 characters.
    snprintf(fp, sizeof(fp), "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1],
             fingerprint[2], fingerprint[3]);
    std::vector<std::string> lines;
    if (!ServerReply_Run("GetRecoveryInfo", url, {{"brief", "true"}, {"fp", fp}, {"op", "fix"}},
                         lines, QueryLimits()))
        return false;
    ReplyParse_RecoveryInfo(lines, serial, build);
    return true;
}

bool UpdateServerRequest::GetDeviceJWT(uint32_t serial, std::string& token,
                                       const std::string& url) {
    std::vector<std::string> lines;
    if (!ServerReply_Run("GetDeviceJWT", url,
                         {{"json", "false"}, {"op", "ent_jwt"}, {"sn", sHex(serial)}}, lines,
                         QueryLimits()))
        return false;
    if (!ReplyParse_DeviceJWT(lines, token)) {
        // Accept cleared the failure text on success, so without this the caller would get false
        // with an empty reason.
        ServerReply_SetFailure("the server's reply holds no well-formed token");
        return false;
    }
    return true;
}

std::vector<std::string> UpdateServerRequest::SplitVuviridorVersion(const std::string& version) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t dot = version.find('.', start);
        // With npos as length, substr takes the rest: "1..3" gives "1", "", "3". "1.2" and
        // "1.2.3." do not make three parts and end empty.
        parts.push_back(version.substr(start, dot == std::string::npos ? dot : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3) parts.clear();
    return parts;
}

bool UpdateServerRequest::_sortVersion(const BuildEntry& a, const BuildEntry& b) {
    uint8_t va[3], vb[3];
    // A malformed version on either side makes neither entry newer.
    if (!sParseVersion(a.second, va) || !sParseVersion(b.second, vb)) return false;
    return sNewer(va, vb);
}

std::vector<UpdateServerRequest::BuildEntry>
UpdateServerRequest::SortBuildsByVersion(const BuildMap& builds) {
    // _sortVersion alone is no strict weak ordering once a version is malformed,
    // and std::sort may then run off the list; parse once and keep such entries last.
    struct Keyed {
        BuildEntry entry;
        bool valid;
        uint8_t version[3];
    };
    std::vector<Keyed> keyed;
    for (const auto& pair : builds) {
        // Each entry starts invalid, with version 0.0.0, until sParseVersion fills it.
        Keyed k{pair, false, {0, 0, 0}};
        k.valid = sParseVersion(pair.second, k.version);
        keyed.push_back(k);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        // Valid entries sort before invalid ones, and among valid ones the newer goes first.
        if (a.valid != b.valid) return a.valid;
        // Two invalid entries, or two equal versions, compare false, so stable_sort keeps them in
        // the map's key order.
        return a.valid && sNewer(a.version, b.version);
    });
    std::vector<BuildEntry> sorted;
    for (const auto& k : keyed)
        sorted.push_back(k.entry);
    return sorted;
}
