// Searches on one host take turns at a reply port: a module answers to the
// port, not to the socket that asked, and the host hands each datagram to only
// one of the sockets bound to it, so two searches at once lose each other's
// answers.
#pragma once

#include <cstdint>

// Long enough for a queue of searches of a rack of modules, each about 2 s.
#define aSEARCH_TURN_WAIT_MS 30000

// The turn at this port, waiting up to waitMs for a search that holds it; -1
// when none could be had (the search then goes on without it, as before).
int aSearchTurn_Take(uint16_t port, unsigned long waitMs);
void aSearchTurn_Give(int* turn);
