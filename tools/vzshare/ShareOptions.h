// The command line of vzshare.
#pragma once

#include <cstdint>
#include <string>

struct ShareOptions {
    bool help = false;
    bool list = false;
    uint32_t serial = 0;             // 0: the first USB module found
    bool localOnly = true;           // serve and search on the loopback interface only
    uint32_t interface = 0x0100007F; // network byte order; 0: the first interface found
    std::string packetLog;           // empty: no packet log
    std::string readyFile;           // empty: none
};

extern const char* const kShareUsage;

// False with a message in *error for a command line that cannot be used.
bool ShareOptions_Parse(int argc, char** argv, ShareOptions* options, std::string* error);
