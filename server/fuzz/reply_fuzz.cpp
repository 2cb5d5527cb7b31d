// libFuzzer target: what the update server hands us. The first byte picks the request
// whose reply the rest is (and, in its high bit, a status other than 200); the reply goes
// through the same acceptance and parsers as a real one, without HTTP. Parsed outputs are
// then used the way the tool uses them: build lists sorted, a file decoded from base64.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "HTTPResponse.h"
#include "Log.h"
#include "ReplyParsers.h"
#include "ServerReply.h"
#include "UpdateServerRequest.h"
#include "base64.h"

using USR = UpdateServerRequest;

namespace {

const char* const kNames[] = {"ping",         "QueryBuild",      "GetBuild",
                              "GetBuildList", "GetRecoveryInfo", "GetDeviceJWT"};

bool sHasAny(const std::string& text, const char* set) {
    return text.find_first_of(set) != std::string::npos;
}

bool sTokenChar(unsigned char c) {
    return isalnum(c) || c == '-' || c == '_' || c == '=';
}

void sCheckBuildList(const ReplyLines& lines) {
    USR::BuildMap builds;
    ReplyParse_BuildList(lines, builds);
    for (const auto& [build, version] : builds)
        if (build.empty() || sHasAny(build, ";\r\n") || sHasAny(version, ";\r\n")) abort();
    auto sorted = USR::SortBuildsByVersion(builds);
    if (sorted.size() != builds.size()) abort();
    for (size_t i = 0; i < sorted.size(); i++) {
        if (builds.at(sorted[i].first) != sorted[i].second) abort();
        if (i > 0 && USR::_sortVersion(sorted[i], sorted[i - 1])) abort(); // newest first
    }
}

void sCheckBuild(const ReplyLines& lines) {
    std::string text = "stale";
    ReplyParse_Build(lines, text);
    if (!text.empty() && text.back() == '\r') abort();
    size_t length = 0;
    std::unique_ptr<uint8_t[]> bytes(base64_decode(text.data(), text.size(), &length));
    if (!bytes) return;
    if (text.size() % 4 != 0 || length > text.size() / 4 * 3 || length + 2 < text.size() / 4 * 3)
        abort();
    if (bytes[length] != 0) abort();
}

void sCheckToken(const ReplyLines& lines) {
    std::string token = "keep";
    if (!ReplyParse_DeviceJWT(lines, token)) {
        if (token != "keep") abort();
        return;
    }
    size_t first = token.find('.'), second = token.find('.', first + 1);
    if (first < 2 || second == std::string::npos || second - first - 1 < 2 ||
        token.size() - second - 1 < 2 || token.find('.', second + 1) != std::string::npos)
        abort();
    for (unsigned char c : token)
        if (c != '.' && !sTokenChar(c)) abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The parsers log what they take; the format strings get exercised too.
    Log::SetOutput(fopen("/dev/null", "w"));
    Log::ActivatePackage(DEBUG_ServerComm);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    int request = (data[0] & 0x7F) % 6;
    HTTPResponse response("http://fuzz/cgi/u?op=x&");
    response.set_status((data[0] & 0x80) ? 200 + (data[0] & 0x7F) % 400 : 200);
    response.process((const char*)data + 1, size - 1);

    ReplyLines lines;
    bool accepted = ServerReply_Accept(kNames[request], response, lines);
    if (accepted != ServerReply_LastFailure().empty()) abort();
    if (!accepted) return 0;
    if (response.get_status() != 200 || lines.empty() || lines[0].compare(0, 2, "ok") != 0) abort();
    for (const std::string& line : lines)
        if (line.empty() || sHasAny(line, "\n")) abort();

    switch (request) {
    case 1: {
        std::string build = "b", firmware = "f";
        ReplyParse_QueryBuild(lines, build, firmware);
        if ((!build.empty() && build.back() == '\r') || sHasAny(firmware, "\r\n")) abort();
        break;
    }
    case 2:
        sCheckBuild(lines);
        break;
    case 3:
        sCheckBuildList(lines);
        break;
    case 4: {
        uint32_t serial = 0, build = 0;
        ReplyParse_RecoveryInfo(lines, serial, build);
        break;
    }
    case 5:
        sCheckToken(lines);
        break;
    default:
        break;
    }
    return 0;
}
