#include "zPair.h"

#include <atomic>
#include <cstdio>

#include "zSignals.h"
aErr zPair_Make(const char* owner, int queue, zsock_t** bound, zsock_t** connected) {
    // Named by a number never used before: a closed socket's name stays taken
    // until libzmq has finished closing it in the background.
    static std::atomic<unsigned long> made{0};
    char endpoint[96];
    snprintf(endpoint, sizeof endpoint, "inproc://%s-%lu", owner, made++);
    zSignals_LeaveToApplication();
    *bound = zsock_new(ZMQ_DEALER);
    *connected = zsock_new(ZMQ_DEALER);
    if (!*bound || !*connected) return aErrMemory;
    if (queue > 0) {
        zsock_set_sndhwm(*bound, queue);
        zsock_set_rcvhwm(*bound, queue);
        zsock_set_sndhwm(*connected, queue);
        zsock_set_rcvhwm(*connected, queue);
    }
    if (zsock_bind(*bound, "%s", endpoint) != 0) return aErrConnection;
    if (zsock_connect(*connected, "%s", endpoint) != 0) return aErrConnection;
    return aErrNone;
}
