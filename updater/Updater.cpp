/*
 * Builds the update engine's facade, turning a null server URL or store directory into an empty
 * string.
 */
#include "Updater.h"

Updater::Updater(const char* server_url_, const char* store_directory_,
                 UpdaterDisplayInterface& display_)
    : server_url(server_url_ ? server_url_ : ""),
      store_directory(store_directory_ ? store_directory_ : ""), display(display_) {}

Updater::~Updater() = default;

void Updater::Set_UEIBytes_Load(bool on) {
    uei_bytes_load = on;
}
