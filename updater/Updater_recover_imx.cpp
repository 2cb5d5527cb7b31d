// Recovery and fingerprints through the i.MX boot ROM's serial download protocol.
#include "Updater.h"

bool Updater::_get_fingerprint_imx(UpdaterDisplayInterface&, Updater&, const std::string&, uint32_t,
                                   const std::string&, Fingerprint&, bool) {
    return false;
}

aErr Updater::_transfer_recovery_loader(UpdaterDisplayInterface&, BirdFile&, const std::string&) {
    return aErrUnimplemented;
}

bool Updater::_recover_firmware_imx(UpdaterDisplayInterface&, BirdFile&, uint32_t, bool) {
    return false;
}
