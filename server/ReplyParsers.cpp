#include "ReplyParsers.h"

#include "Log.h"
#include "ServerReply.h"

#include <algorithm>
#include <cstdlib>

namespace {

void sTrimCR(std::string& text) {
    // Removes every trailing "\r", so "abc\r\r" becomes "abc" and a lone "\r" becomes empty.
    while (!text.empty() && text.back() == '\r')
        text.pop_back();
}

bool sIsTokenPart(const std::string& part) {
    // Parts shorter than 2 characters are refused, so "a.bb.cc" fails.
    if (part.size() < 2) return false;
    return std::all_of(part.begin(), part.end(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '=';
    });
}

} // namespace

void ReplyParse_QueryBuild(const ReplyLines& lines, std::string& build, std::string& firmware) {
    if (lines.size() > 1) {
        build = lines[1];
        sTrimCR(build);
    }
    if (lines.size() > 2) firmware = ServerReply_UntilLineEnd(lines[2]);
}

void ReplyParse_Build(const ReplyLines& lines, std::string& fileText) {
    fileText.clear();
    if (lines.size() > 1) {
        fileText = lines[1];
        sTrimCR(fileText);
    }
}

void ReplyParse_BuildList(const ReplyLines& lines, std::map<std::string, std::string>& builds) {
    const char* name = "GetBuildList";
    for (size_t i = 1; i < lines.size(); i++) {
        if (lines[i].size() < 3) continue;
        Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", name, lines[i].c_str());
        std::string entry = ServerReply_UntilLineEnd(lines[i]);
        // "B12;1.4.2;x" gives build "B12" and version "1.4.2". A line without ";" gives an empty
        // version.
        size_t cut = entry.find(';');
        std::string build = entry.substr(0, cut);
        std::string version = cut == std::string::npos ? "" : entry.substr(cut + 1);
        version = version.substr(0, version.find(';'));
        if (build.empty()) continue;
        // emplace never replaces an existing key, so a repeated build keeps its first version.
        builds.emplace(build, version);
        Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", name, build.c_str(), version.c_str());
    }
}

void ReplyParse_RecoveryInfo(const ReplyLines& lines, uint32_t& serial, uint32_t& build) {
    if (lines.size() > 1) serial = (uint32_t)strtoul(lines[1].c_str(), nullptr, 16);
    // Base 0 reads "0x1F" as 31, "017" as octal 15 and "42" as 42. strtoul stops at the first
    // non-digit, so a trailing "\r" is ignored.
    if (lines.size() > 2) build = (uint32_t)strtoul(lines[2].c_str(), nullptr, 0);
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo",
             lines.empty() ? "" : lines[0].c_str(), lines.size() > 1 ? lines[1].c_str() : "",
             lines.size() > 2 ? lines[2].c_str() : "");
}

bool ReplyParse_DeviceJWT(const ReplyLines& lines, std::string& token) {
    if (lines.size() < 2 || lines[1].size() <= 2) return false;
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetDeviceJWT", lines[1].c_str());
    std::string text = ServerReply_UntilLineEnd(lines[1]);
    size_t first = text.find('.');
    if (first == std::string::npos) return false;
    size_t second = text.find('.', first + 1);
    if (second == std::string::npos) return false;
    std::string header = text.substr(0, first);
    std::string payload = text.substr(first + 1, second - first - 1);
    // Everything after the second dot is the signature, so a third dot lands there and
    // sIsTokenPart refuses it; a passing token has exactly three parts.
    std::string signature = text.substr(second + 1);
    // The token is printed as it came: only the URL-safe base64 alphabet passes.
    if (!sIsTokenPart(header) || !sIsTokenPart(payload) || !sIsTokenPart(signature)) return false;
    // The token is written only here, so every refusal above leaves it unchanged.
    token = header + "." + payload + "." + signature;
    return true;
}
