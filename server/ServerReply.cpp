/*
 * Runs one GET, checks its reply and records why a request failed. ServerReply_Run wraps
 * HTTPRequest::GET and turns any exception into false. ServerReply_Accept demands status 200 and a
 * first line beginning with "ok", then hands over the non-empty lines. The failure text is a
 * thread_local string that Accept clears first, so a success leaves it empty and threads never see
 * each other's failures.
 */
#include "ServerReply.h"

#include "HTTPRequest.h"
#include "Log.h"

#include <exception>

namespace {

thread_local std::string sLastFailure;

// Server text shown to the user: one line, printable, short.
std::string sQuote(const std::string& text) {
    // Keeps the first line, at most 80 bytes, and turns control bytes and every byte from 0x7F up
    // into "?", so one UTF-8 character becomes several "?".
    std::string line = ServerReply_UntilLineEnd(text).substr(0, 80);
    for (char& c : line)
        if ((unsigned char)c < 0x20 || (unsigned char)c >= 0x7F) c = '?';
    return line;
}

} // namespace

const std::string& ServerReply_LastFailure() {
    return sLastFailure;
}

void ServerReply_SetFailure(std::string why) {
    sLastFailure = std::move(why);
}

std::vector<std::string> ServerReply_Lines(const std::string& body) {
    std::vector<std::string> lines;
    size_t start = 0;
    // "<=" lets the text after the last "\n" count as a line: "ok\n\nabc" gives "ok" and "abc",
    // and an empty body gives no lines. A "\r" before "\n" stays in its line.
    while (start <= body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        if (end > start) lines.push_back(body.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string ServerReply_UntilLineEnd(const std::string& text) {
    return text.substr(0, text.find_first_of("\r\n"));
}

bool ServerReply_Accept(const char* name, const HTTPResponse& response,
                        std::vector<std::string>& lines) {
    sLastFailure.clear();
    if (response.get_status() != 200) {
        sLastFailure = "the server answered HTTP " + std::to_string(response.get_status());
        if (!response.get_response().empty())
            sLastFailure += ": " + sQuote(response.get_response());
        if (std::string(name) == "ping")
            Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", (int)response.get_status(),
                     response.get_response().c_str());
        else
            Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, (int)response.get_status(),
                     response.get_response().c_str());
        return false;
    }
    lines = ServerReply_Lines(response.get_response());
    // Any first line beginning "ok" passes, and a shorter one such as "o" fails. lines is already
    // filled even when this refuses.
    if (lines.empty() || lines[0].compare(0, 2, "ok") != 0) {
        Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name,
                 response.get_request().c_str());
        sLastFailure = lines.empty() ? "the server's reply was empty"
                                     : "the server did not answer ok: " + sQuote(lines[0]);
        return false;
    }
    return true;
}

bool ServerReply_Run(const char* name, const std::string& url,
                     const std::map<std::string, std::string>& parameters,
                     std::vector<std::string>& lines, const HTTPLimits& limits) {
    try {
        return ServerReply_Accept(name, HTTPRequest::GET(url, parameters, limits), lines);
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        sLastFailure = e.what();
        // The catch takes any std::exception, so only this cast tells whether libcurl's detail
        // text exists to append.
        const auto* http = dynamic_cast<const HTTPError*>(&e);
        if (http && !http->detail().empty()) sLastFailure += " (" + http->detail() + ")";
        return false;
    }
}
