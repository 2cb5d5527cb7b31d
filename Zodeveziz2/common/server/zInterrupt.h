// czmq catches Ctrl+C for itself. Tasks that poll czmq sockets call this after
// each poll, so an interrupt still reaches the application as if czmq were not
// there.
#pragma once

void zInterrupt_PassOn();
