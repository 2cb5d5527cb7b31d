/*
 * Hands SIGINT and SIGTERM back to the application, once per process.
 */
#include "zSignals.h"

#include <czmq.h>

#include <mutex>

void zSignals_LeaveToApplication() {
    static std::once_flag once;
    std::call_once(once, [] { zsys_handler_set(nullptr); });
}
