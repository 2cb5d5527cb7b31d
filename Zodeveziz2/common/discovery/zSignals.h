// czmq catches SIGINT and SIGTERM for itself from its first use on, and keeps
// them after every socket of ours is gone: Ctrl+C would then no longer reach
// the application. The library tells czmq to leave them alone before it uses
// czmq; a handler czmq had installed already is replaced by the one before it.
#pragma once

// Call before any czmq call; cheap after the first time.
void zSignals_LeaveToApplication();
