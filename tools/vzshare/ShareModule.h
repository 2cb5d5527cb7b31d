// Sharing one USB module through a link server until a stop signal.
#pragma once

#include "ShareOptions.h"

// Blocks the stop signals (SIGINT, SIGTERM, SIGHUP) in every thread to come,
// so that only the waiting main thread takes them. Call before any thread exists.
void ShareModule_BlockStopSignals();

// Exit status: 0 after a clean stop, 1 when the module could not be shared.
int ShareModule_Run(const ShareOptions& options);
