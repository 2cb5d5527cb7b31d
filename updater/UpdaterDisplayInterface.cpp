/*
 * Formats messages into a fixed buffer and routes them by level to the subclass's info or error
 * output. The default wait notice prints nothing.
 */
#include "UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>

void UpdaterDisplayInterface::message(Level level, const char* format, ...) {
    if (muted || !format) return;
    char buffer[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (level == LEVEL_ERROR)
        error_message(buffer);
    else
        info_message(buffer);
}

void UpdaterDisplayInterface::wait_started(const char*) {
    // Without a console there is nobody to tell.
}
