#include "HTTPRequest.h"

#include "Log.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

// The body being filled and its bound.
struct Receiver {
    HTTPResponse* response;
    size_t max_bytes;
    bool overflow = false;
};

// A received chunk as the log shows it: text whole up to a bound (a token
// fits), anything else as dots, and how much more there was.
std::string sShown(const char* data, size_t length) {
    constexpr size_t kShown = 2048;
    std::string shown;
    for (size_t i = 0; i < std::min(length, kShown); i++) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        shown += (c >= 0x20 && c < 0x7F) || c == '\n' ? char(c) : '.';
    }
    if (length > kShown) shown += " ... (" + std::to_string(length - kShown) + " bytes more)";
    return shown;
}

size_t _rcv_data(char* data, size_t size, size_t count, void* context) {
    auto* receiver = static_cast<Receiver*>(context);
    size_t length = size * count;
    Log::log(DEBUG_ServerComm, "rcv_data: %zu bytes [%s]\n", length, sShown(data, length).c_str());
    if (length > receiver->max_bytes - receiver->response->get_response().size()) {
        // Returning less than given makes libcurl end the transfer.
        receiver->overflow = true;
        Log::log(DEBUG_ServerComm, "rcv_data returns 0: reply larger than %zu bytes\n",
                 receiver->max_bytes);
        return 0;
    }
    receiver->response->process(data, length);
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", (int)length);
    return length;
}

// Options in their fixed order; the first failure ends the list.
CURLcode sSetOptions(CURL* curl, Receiver* receiver, const std::string& url,
                     const HTTPLimits& limits, char* errorText) {
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, _rcv_data);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, receiver);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // The firmware we flash comes over this channel: the peer must be the real server.
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYSTATUS, 0L);
    // A site with its own certificate authority names its bundle the way curl users know.
    const char* bundle = getenv("CURL_CA_BUNDLE");
    if (rc == CURLE_OK && bundle && *bundle) rc = curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.low_speed_seconds);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limits.total_timeout_ms);
    // A declared length over the bound ends the transfer before the body.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, (curl_off_t)limits.max_reply_bytes);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    // Worker threads must not get SIGALRM from the resolver's time-out.
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    return rc;
}

} // namespace

std::string HTTPRequest::ComposeURL(const std::string& url,
                                    const std::map<std::string, std::string>& parameters) {
    std::string composed = url;
    if (!parameters.empty()) {
        composed += "?";
        for (const auto& [key, value] : parameters)
            composed += key + "=" + value + "&";
    }
    return composed;
}

HTTPResponse HTTPRequest::GET(const std::string& url,
                              const std::map<std::string, std::string>& parameters,
                              const HTTPLimits& limits) {
    CURL* curl = curl_easy_init();
    HTTPResponse response(ComposeURL(url, parameters));
    if (!curl) throw std::runtime_error("Could not create curl instance");

    Receiver receiver{&response, limits.max_reply_bytes};
    char errorText[CURL_ERROR_SIZE] = "";
    CURLcode rc = sSetOptions(curl, &receiver, response.get_request(), limits, errorText);
    long code = 0;
    if (rc == CURLE_OK) {
        Log::log(DEBUG_ServerComm, "GET(%s)\n", response.get_request().c_str());
        rc = curl_easy_perform(curl);
    }
    if (rc == CURLE_OK) rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(curl);
    if (receiver.overflow || rc == CURLE_FILESIZE_EXCEEDED)
        throw HTTPError("reply larger than " + std::to_string(limits.max_reply_bytes) + " bytes");
    if (rc != CURLE_OK) throw HTTPError(curl_easy_strerror(rc), errorText);
    response.set_status(code);
    return response;
}
