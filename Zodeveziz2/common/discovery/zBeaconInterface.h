// czmq's beacon interface is one setting for the whole process. Whoever makes a
// beacon sets it and holds this lock until the beacon has taken it, so two
// beacons on different interfaces never swap settings.
#pragma once

#include <string>

// Valid settings: a dotted IPv4 address, "" (czmq chooses) or "*". Anything
// else gives false and leaves both the setting and the lock alone.
bool zBeaconInterface_setAndLock(const char* setting);
void zBeaconInterface_unlock();
// As setAndLock, saving the current setting first.
bool zBeaconInterface_backupSetAndLock(const char* setting);
// Puts the saved setting back and unlocks.
void zBeaconInterface_restoreAndUnlock();

std::string zBeaconInterface_get();
std::string zBeaconInterface_getAndLock();
std::string zBeaconInterface_getBackup();
std::string zBeaconInterface_getBackupAndLock();
