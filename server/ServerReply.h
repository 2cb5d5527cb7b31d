// Common request steps: GET, status and "ok" checks, lines of the reply.
#pragma once

#include "HTTPRequest.h"

#include <map>
#include <string>
#include <vector>

// Runs the request named `name` within `limits`; on success fills the non-empty lines of
// the body (the "ok" line first) and returns true. Logs every failure and records it
// for ServerReply_LastFailure.
bool ServerReply_Run(const char* name, const std::string& url,
                     const std::map<std::string, std::string>& parameters,
                     std::vector<std::string>& lines, const HTTPLimits& limits);

// Steps after the transfer: the status must be 200 and the first line begin with "ok".
// Fills `lines` and returns true, or logs and records the failure.
bool ServerReply_Accept(const char* name, const HTTPResponse& response,
                        std::vector<std::string>& lines);

// Body cut at "\n" with empty lines skipped.
std::vector<std::string> ServerReply_Lines(const std::string& body);

// Text up to the first "\r" or "\n".
std::string ServerReply_UntilLineEnd(const std::string& text);

// Why the last request on this thread failed, in words; empty after a success.
const std::string& ServerReply_LastFailure();
void ServerReply_SetFailure(std::string why);
