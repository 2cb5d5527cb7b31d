// Two DEALER sockets joined in this process, so that two threads hand frames
// to each other without sharing a socket.
#pragma once

#include <czmq.h>

#include "aError.h"

// queue: frames each socket holds per direction, 0 for libzmq's default.
// aErrMemory when a socket cannot be made, aErrConnection when the two cannot
// be joined; the caller destroys whatever was made either way.
aErr zPair_Make(const char* owner, int queue, zsock_t** bound, zsock_t** connected);
