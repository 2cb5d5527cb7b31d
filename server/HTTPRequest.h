// One HTTP GET over libcurl; knows nothing of the update server's protocol.
#pragma once

#include "HTTPResponse.h"

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>

// Bounds of one request. A stalled server must not hang the tool, a trickling one
// must not hold it for ever, and an endless reply must not eat the machine's memory.
// The low-speed rule ends a transfer that moved less than low_speed_bytes per second
// for low_speed_seconds in a row; total_timeout_ms bounds the whole request however
// it trickles; max_reply_bytes bounds the body while it arrives.
struct HTTPLimits {
    long connect_timeout_ms = 15000;
    long low_speed_bytes = 1;
    long low_speed_seconds = 60;
    long total_timeout_ms = 60000;
    size_t max_reply_bytes = 1u << 20;
};

// A failed transfer. what() is libcurl's text for the failure code (or "reply larger
// than N bytes"); detail() is what libcurl said about this transfer, when anything.
class HTTPError : public std::runtime_error {
  public:
    HTTPError(const std::string& what, std::string detail = "")
        : std::runtime_error(what), detailText(std::move(detail)) {}
    const std::string& detail() const { return detailText; }

  private:
    std::string detailText;
};

class HTTPRequest {
  public:
    // Throws std::runtime_error (an HTTPError for a failed transfer); any completed
    // transfer within the limits is returned whatever its status.
    static HTTPResponse GET(const std::string& url,
                            const std::map<std::string, std::string>& parameters,
                            const HTTPLimits& limits = HTTPLimits{});

    // base?k1=v1&k2=v2& in key order, nothing escaped; the base alone when empty.
    static std::string ComposeURL(const std::string& url,
                                  const std::map<std::string, std::string>& parameters);
};
