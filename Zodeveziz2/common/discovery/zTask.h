// czmq actors whose end their owner sees before it frees what they used.
// zactor_destroy returns after the actor's function has returned, but it learns
// that through libzmq, an order that race checkers cannot see; these make the
// order plain with one atomic flag per task.
#pragma once

#include <czmq.h>

#include <atomic>

typedef struct zTaskEnd {
    std::atomic<bool> ended{false};
} zTaskEnd;

// zactor_new(task, args), marking end once task has returned.
zactor_t* zTask_New(zactor_fn* task, void* args, zTaskEnd* end);
// zactor_destroy, then the mark; safe on a null actor (nothing was started).
void zTask_Destroy(zactor_t** actor, zTaskEnd* end);
