/*
 * Guards czmq's process-wide beacon interface setting with one recursive lock. Every *AndLock call
 * returns with the lock held and must be matched, on the same thread, by unlock or
 * restoreAndUnlock. backupSetAndLock saves the old setting in _backupInterface so that
 * restoreAndUnlock can put it back. The plain getters hold the lock only for the read.
 */
#include "zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>
#include <mutex>

#include "zSignals.h"

namespace {

// Recursive, so a holder can still read the settings.
std::recursive_mutex _interfaceLock;
std::string _backupInterface; // written only with the lock held

bool _isValidIpAddress(const char* text) {
    in_addr address;
    return inet_pton(AF_INET, text, &address) == 1;
}

bool _isValidBeaconConfig(const char* setting) {
    return setting != nullptr &&
           (setting[0] == '\0' || strcmp(setting, "*") == 0 || _isValidIpAddress(setting));
}

void _configureBackup() {
    if (_backupInterface.capacity() < 100) _backupInterface.reserve(100);
    _backupInterface = zsys_interface();
}

} // namespace

bool zBeaconInterface_setAndLock(const char* setting) {
    if (!_isValidBeaconConfig(setting)) return false;
    // Runs before any zsys call made here, so czmq never takes SIGINT or SIGTERM.
    zSignals_LeaveToApplication();
    _interfaceLock.lock();
    zsys_set_interface(setting);
    return true;
}

void zBeaconInterface_unlock() {
    _interfaceLock.unlock();
}

bool zBeaconInterface_backupSetAndLock(const char* setting) {
    if (!_isValidBeaconConfig(setting)) return false;
    zSignals_LeaveToApplication();
    _interfaceLock.lock();
    _configureBackup();
    zsys_set_interface(setting);
    return true;
}

// Requires a preceding backupSetAndLock on this thread, since unlocking a std::recursive_mutex the
// thread does not hold is undefined.
void zBeaconInterface_restoreAndUnlock() {
    zsys_set_interface(_backupInterface.c_str());
    _interfaceLock.unlock();
}

std::string zBeaconInterface_get() {
    zSignals_LeaveToApplication();
    std::lock_guard<std::recursive_mutex> hold(_interfaceLock);
    return zsys_interface();
}

std::string zBeaconInterface_getAndLock() {
    zSignals_LeaveToApplication();
    _interfaceLock.lock();
    return zsys_interface();
}

std::string zBeaconInterface_getBackup() {
    std::lock_guard<std::recursive_mutex> hold(_interfaceLock);
    return _backupInterface;
}

// Returns still holding the lock; the caller must unlock.
std::string zBeaconInterface_getBackupAndLock() {
    _interfaceLock.lock();
    return _backupInterface;
}
