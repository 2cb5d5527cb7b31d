/*
 * Starts czmq actors through sRun with a heap shim, so the owner can see through a per-task atomic
 * flag that the task function has returned. zTask_Destroy waits for that flag.
 */
#include "zTask.h"

#include "zSignals.h"
#include <thread>

namespace {

struct sShim {
    zactor_fn* task;
    void* args;
    zTaskEnd* end;
};

void sRun(zsock_t* pipe, void* args) {
    // The shim is copied and freed before the task runs, because nothing else frees it.
    sShim shim = *static_cast<sShim*>(args);
    delete static_cast<sShim*>(args);
    shim.task(pipe, shim.args);
    shim.end->ended.store(true, std::memory_order_release);
}

} // namespace

zactor_t* zTask_New(zactor_fn* task, void* args, zTaskEnd* end) {
    zSignals_LeaveToApplication();
    end->ended = false;
    sShim* shim = new sShim{task, args, end};
    zactor_t* actor = zactor_new(sRun, shim);
    // Without an actor the shim never ran (czmq fails before starting the thread).
    if (!actor) delete shim;
    return actor;
}

void zTask_Destroy(zactor_t** actor, zTaskEnd* end) {
    if (actor == nullptr || *actor == nullptr) return;
    zactor_destroy(actor);
    // This acquire load pairs with the release store in sRun.
    while (!end->ended.load(std::memory_order_acquire))
        std::this_thread::yield();
}
