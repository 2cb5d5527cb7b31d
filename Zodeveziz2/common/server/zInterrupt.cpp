#include "zInterrupt.h"

#include <czmq.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>

void zInterrupt_PassOn() {
    if (!zsys_interrupted) return;
    // Several tasks may see the same interrupt: only one passes it on.
    static std::mutex passing;
    std::lock_guard<std::mutex> lock(passing);
    if (!zsys_interrupted) return;
    zsys_interrupted = 0;
    zctx_interrupted = 0;
    zsys_handler_reset();
    kill(getpid(), SIGINT);
    zsys_catch_interrupts();
}
