// How a link gets its connection back. One policy, with its bounds here:
//
//  - A transport never reconnects by itself. A stream that loses its
//    connection says so (aErrConnection) on the get or write that meets it,
//    and a packet cut short is never finished on another connection: after a
//    reconnection a packet goes again from its first byte, or its write fails.
//  - The link engine notices the loss on either of its threads. The link goes
//    to status 6 (I/O error), what was queued for the lost connection is
//    dropped, and the engine reopens the same transport through the stream's
//    reopen function: one attempt every aLINK_REOPEN_PAUSE_MS, for at most
//    aLINK_REOPEN_WINDOW_MS after the loss. A reopened link runs again (after
//    a sync where its transport needs one) and its reopen count grows by one.
//    When the window has passed the link stays in status 6 until aLink_Reset,
//    which tries once more for one window, or until it is destroyed.
//  - A stop ends a reopen in progress at once (the stream's wake ends its
//    connect), and a caller waiting for a reply to a request that went out on
//    a connection that has since been made anew stops waiting: no answer
//    comes on the new one.
//  - Callers do not retry on their own: they ask the link whether it runs
//    again (aLink_AwaitRunning), waiting at most aLINK_RECONNECT_WAIT_MS.
#pragma once

#include <cstdint>

#include "aError.h"

// Pause between two attempts to reopen a lost stream.
#define aLINK_REOPEN_PAUSE_MS 100u
// How long after a loss the engine goes on reopening.
#define aLINK_REOPEN_WINDOW_MS 15000u
// How long a caller waits for a lost link: the window, plus one last connect
// and the sync that follows it.
#define aLINK_RECONNECT_WAIT_MS (aLINK_REOPEN_WINDOW_MS + 5000u)

// A USB module whose loader restarts it may come back as the default-serial
// loader, which no reopen of the old link finds: the update flow looks for it
// itself, this often, within the same wait as for the link.
#define aLINK_DEFAULT_LOADER_PAUSE_MS 100u

// aErrNone as soon as the link runs (at once when it already does),
// aErrTimeout when timeoutMs pass first, aErrNotFound for an identifier that
// names no link (also when the link is destroyed while waiting).
aErr aLink_AwaitRunning(uint32_t id, unsigned long timeoutMs);

// aErrNone as soon as the link no longer runs on the connection it had when
// its reopen count was reopens (it left "running", or it already reopened), at
// once when that is so; aErrTimeout when timeoutMs pass first, aErrNotFound
// for an identifier that names no link (also when it is destroyed meanwhile).
aErr aLink_AwaitDrop(uint32_t id, uint32_t reopens, unsigned long timeoutMs);

// How often the engine has reopened the link's stream after a lost
// connection since the link was made; 0 for an unknown identifier. A caller
// that notes it before an operation can tell afterwards whether the
// connection was made anew in between.
uint32_t aLink_GetReopenCount(uint32_t id);
