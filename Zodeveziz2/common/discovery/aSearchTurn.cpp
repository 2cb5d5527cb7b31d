#include "aSearchTurn.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstddef>

#include "aTime.h"

namespace {
const unsigned kRetryMs = 20;
}

// A turn is a name in the abstract Unix socket space: it belongs to the
// network namespace, as the port does, and goes with the process that holds it.
int aSearchTurn_Take(uint16_t port, unsigned long waitMs) {
    sockaddr_un name = {};
    name.sun_family = AF_UNIX;
    int length = snprintf(name.sun_path + 1, sizeof name.sun_path - 1, "Vuviridor.search.%u",
                          (unsigned)port);
    socklen_t size = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + length);
    uint64_t start = aTime_GetMonotonicMS();
    for (;;) {
        int turn = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (turn < 0) return -1;
        if (bind(turn, reinterpret_cast<sockaddr*>(&name), size) == 0) return turn;
        int error = errno;
        close(turn);
        if (error != EADDRINUSE || aTime_GetMonotonicMS() - start >= waitMs) return -1;
        aTime_MSSleep(kRetryMs);
    }
}

void aSearchTurn_Give(int* turn) {
    if (!turn || *turn < 0) return;
    close(*turn);
    *turn = -1;
}
