// Answers link-server discovery for one made-up shared module until SIGTERM:
// the discovery side of a link server, run as a process of its own.
//   ether_answerer --serial HEX --model N --port N [--address A.B.C.D]
//                  [--interface A.B.C.D] [--local] --ready FILE
// The ready file says "multicast N" (the port offset held) or "beacon".
#include <arpa/inet.h>
#include <czmq.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "aEtherDiscovery.h"

namespace {

volatile sig_atomic_t gStop = 0;

void sStop(int) {
    gStop = 1;
}

} // namespace

int main(int argc, char** argv) {
    signal(SIGTERM, sStop);
    signal(SIGINT, sStop);
    aEtherAnnouncement announcement;
    uint32_t interface = 0;
    bool local = false;
    std::string ready;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--local") {
            local = true;
            continue;
        }
        i++;
        if (arg == "--serial")
            announcement.serialNumber = (uint32_t)strtoul(value, nullptr, 16);
        else if (arg == "--model")
            announcement.model = (uint8_t)atoi(value);
        else if (arg == "--port")
            announcement.port = (uint16_t)atoi(value);
        else if (arg == "--address")
            announcement.ipAddress = inet_addr(value);
        else if (arg == "--interface")
            interface = inet_addr(value);
        else if (arg == "--ready")
            ready = value;
        else
            return fprintf(stderr, "ether_answerer: unknown option %s\n", arg.c_str()), 2;
    }
    aEtherAnswer* answer = aEtherAnswer_Start(&announcement, interface, local);
    if (answer == nullptr) return fprintf(stderr, "ether_answerer: cannot answer\n"), 1;
    std::string temporary = ready + ".part";
    FILE* file = fopen(temporary.c_str(), "w");
    if (file) {
        if (aEtherAnswer_BeaconMode(answer))
            fprintf(file, "beacon\n");
        else
            fprintf(file, "multicast %d\n", aEtherAnswer_PortOffset(answer));
        fclose(file);
        rename(temporary.c_str(), ready.c_str());
    }
    // The library leaves signals to us: SIGTERM ends the wait.
    while (!gStop)
        zclock_sleep(20);
    aEtherAnswer_Stop(&answer);
    return 0;
}
