// TCP transport: a connected, non-blocking client socket. A lost connection
// (reset, or closed by the peer) is reported by the get or write that meets
// it, as aErrConnection, until the stream is reopened (aStream_Reopen).
#pragma once

#include "aStream.h"

#define aSOCKET_CHECK 0xDEAD

// Longest wait of one get for an arriving byte.
#define aSOCKET_GET_WAIT_MS 20
// Longest wait for a connect to complete.
#define aSOCKET_CONNECT_WAIT_MS 3000

// address is an IPv4 address already in network byte order; port in host order.
// aErrResource when the connection cannot be made.
aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** stream);

// Connects that a wake ended before they completed (a stop during a reopen).
uint32_t aStream_SocketWokenConnects(const aStream* stream);
