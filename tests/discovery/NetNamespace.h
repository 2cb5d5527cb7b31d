// Gives the calling process a network namespace of its own, so discovery
// multicast never leaves the test. Call first thing in main(), before threads.
#pragma once

#define NETNS_SKIP 77
// A second loopback address, so discovery has an interface to send on.
#define NETNS_MODULE_ADDRESS "127.0.0.2"

// 0 on success; NETNS_SKIP when the namespace cannot be made here.
int NetNamespace_Enter();

// Adds another address to the loopback interface under a label ("lo:2").
bool NetNamespace_AddAddress(const char* label, const char* address);

// Takes an address added with NetNamespace_AddAddress away again.
bool NetNamespace_RemoveAddress(const char* label);
// Routes one host address to loopback without making it local: a connect to it
// then waits for an answer that never comes (while the address is not up).
bool NetNamespace_RouteToLoopback(const char* address);
// Whether a connect to address is waiting for the peer's answer (SYN sent).
bool NetNamespace_ConnectPending(const char* address);
