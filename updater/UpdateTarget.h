// The module an update works on, how it was reached, and the router it is
// reached through. The router's routing to this host is switched off again
// when the target goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Module.h"

struct UpdateTarget {
    UpdateTarget(uint32_t serial, uint8_t address) : serial(serial), module(address, 0) {}
    ~UpdateTarget();
    UpdateTarget(const UpdateTarget&) = delete;
    UpdateTarget& operator=(const UpdateTarget&) = delete;

    bool throughRouter() const { return router != nullptr; }

    const uint32_t serial;
    Vazizori::Vuviridor::Module module;
    std::unique_ptr<Vazizori::Vuviridor::Module> router;
    bool routing = false;   // the router routes to this host for us
    linkType reached = USB; // the transport of the module's own link
    // Where a module reached directly over USB sat before its loader started
    // ("1-4.2"); "" when that could not be told.
    std::string usbPort;
    // The loader answered as the default-serial loader at usbPort: the module's
    // own serial number comes back there only with the new firmware.
    bool viaDefaultLoader = false;
};
