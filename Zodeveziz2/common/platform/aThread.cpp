/*
 * Starts pthreads in heap handles, joins and frees them, and offers a very short sleep as a yield.
 */
#include "aThread.h"

#include <cstdlib>
#include <unistd.h>

aThread* aThread_Create(aThreadFunction function, void* argument) {
    if (!function) return nullptr;
    aThread* t = static_cast<aThread*>(calloc(1, sizeof(aThread)));
    if (!t) return nullptr;
    if (pthread_create(&t->thread, nullptr, function, argument) != 0) {
        free(t);
        return nullptr;
    }
    return t;
}

int aThread_Destroy(aThread** thread) {
    if (!thread || !*thread) return 0;
    // Blocks until the thread ends; the handle is freed and nulled even when the join fails, and
    // the join's code is returned.
    int rc = pthread_join((*thread)->thread, nullptr);
    free(*thread);
    *thread = nullptr;
    return rc;
}

// Sleeps 5 microseconds rather than calling the scheduler's yield.
void aThread_Yield() { usleep(5); }
