// Millisecond clocks and sleeps for the link layer.
#pragma once

#include <cstdint>

#include "aError.h"

// Milliseconds of the time of day; follows every change of the system clock,
// so it is for showing or recording when something happened, never for a
// deadline or a duration.
uint64_t aTime_GetMSTicks();
// Milliseconds on the monotonic clock, from an arbitrary start: the one clock
// every deadline and measured duration uses, so a step of the time of day
// neither cuts a wait short nor stretches it.
uint64_t aTime_GetMonotonicMS();
aErr aTime_MSSleep(unsigned long ms);
