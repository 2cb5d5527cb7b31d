// A program that runs a link server on the emulated USB module and then
// waits for a signal, to show what the signal does to a process that used a
// server: "server_signal_child SERIAL ended|serving [own-handler]".
// It prints "ready" once it waits. With own-handler it catches SIGINT and
// SIGTERM itself and exits with status 3.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aLink.h"

namespace {

void sOwnHandler(int) {
    _exit(3);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: server_signal_child SERIAL ended|serving [own-handler]\n");
        return 1;
    }
    if (argc > 3 && strcmp(argv[3], "own-handler") == 0) {
        signal(SIGINT, sOwnHandler);
        signal(SIGTERM, sOwnHandler);
    }
    uint32_t serial = (uint32_t)strtoul(argv[1], nullptr, 16);
    uint16_t port = 0;
    uint32_t interface = 0;
    uint32_t id = aLink_CreateServer(serial, &port, &interface, true);
    if (!id) {
        fprintf(stderr, "no link server for %08X\n", serial);
        return 1;
    }
    if (strcmp(argv[2], "ended") == 0) aLink_Destroy(&id);
    printf("ready\n");
    fflush(stdout);
    for (;;)
        pause();
}
