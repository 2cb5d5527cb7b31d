/*
 * Reads wall-clock and monotonic milliseconds, each 0 when the clock read fails, and sleeps a
 * given number of milliseconds.
 */
#include "aTime.h"

#include <cerrno>
#include <ctime>
#include <sys/time.h>

uint64_t aTime_GetMSTicks() {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return 0;
    return (uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u;
}

uint64_t aTime_GetMonotonicMS() {
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

aErr aTime_MSSleep(unsigned long ms) {
    // Works in microseconds: 2500 ms becomes 2,500,000 µs, slept as slices of at most 999,999 µs
    // so tv_nsec stays below one second.
    unsigned long long left = (unsigned long long)ms * 1000u;
    while (left > 0) {
        unsigned long long slice = left > 999999u ? 999999u : left;
        struct timespec want = {0, (long)slice * 1000}, rest;
        while (nanosleep(&want, &rest) != 0 && errno == EINTR) want = rest;
        left -= slice;
    }
    return aErrNone;
}
