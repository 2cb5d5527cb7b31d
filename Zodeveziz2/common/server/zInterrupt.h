// czmq would catch Ctrl+C for itself; the library tells it not to
// (zSignals.h). Should an application turn czmq's handler on anyway, tasks
// that poll czmq sockets call this after each poll, so an interrupt still
// reaches the application as if czmq were not there.
#pragma once

void zInterrupt_PassOn();
