// The update server's reply lines (the "ok" line first, as ServerReply_Accept
// cut them) turned into each request's outputs. No I/O: the fuzzer drives these.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

using ReplyLines = std::vector<std::string>;

// Line 2: the newest build; line 3 up to its line end: the firmware identifier.
// Outputs without their line are left as they were.
void ReplyParse_QueryBuild(const ReplyLines& lines, std::string& build, std::string& firmware);
// Line 2: the BIRD file as base64 (emptied when absent).
void ReplyParse_Build(const ReplyLines& lines, std::string& fileText);
// Every later line of at least 3 characters: "build;version"; the first entry for a build wins.
void ReplyParse_BuildList(const ReplyLines& lines, std::map<std::string, std::string>& builds);
// Line 2: serial number in hexadecimal; line 3: build, base detected.
void ReplyParse_RecoveryInfo(const ReplyLines& lines, uint32_t& serial, uint32_t& build);
// Line 2: three dot-separated parts of at least 2 URL-safe base64 characters.
// False, with the token unchanged, otherwise.
bool ReplyParse_DeviceJWT(const ReplyLines& lines, std::string& token);
