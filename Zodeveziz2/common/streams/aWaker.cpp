#include "aWaker.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

int aWaker_Create() {
    return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void aWaker_Signal(int waker) {
    if (waker < 0) return;
    uint64_t one = 1;
    ssize_t n = write(waker, &one, sizeof one);
    (void)n; // a full counter wakes the get just as well
}

void aWaker_Take(int waker) {
    uint64_t count;
    ssize_t n = read(waker, &count, sizeof count);
    (void)n;
}
