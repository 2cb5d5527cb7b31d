// Recovery and fingerprints through the LPC boot ROM's in-system programming protocol.
#include "Updater.h"

bool Updater::_get_fingerprint_lpc(const std::string&, uint32_t, Fingerprint&) { return false; }

bool Updater::_recover_firmware_lpc(UpdaterDisplayInterface&, BirdFile&, const std::string&,
                                    uint32_t, const Fingerprint&) {
    return false;
}
