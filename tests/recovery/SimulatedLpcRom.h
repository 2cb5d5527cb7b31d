// A simulated LPC boot ROM on a pty of the test's own, served from this process
// so that the test can look at its flash and what it was sent.
#pragma once

#include <stdexcept>
#include <string>

#include "IspRom.h"
#include "LocalUpdateServer.h"
#include "RomPty.h"

struct SimulatedLpcRom {
    explicit SimulatedLpcRom(lpcrom::IspFaults faults = {}, lpcrom::LineTiming timing = {})
        : rom(faults), pty(rom, timing) {
        std::string error;
        if (!pty.start(scratch / "tty", &error)) throw std::runtime_error(error);
    }
    // Stops serving, so the ROM can be inspected.
    lpcrom::IspRom& stopped() {
        pty.stop();
        return rom;
    }
    std::string port() const { return pty.ptyPath(); }

    ScratchDir scratch;
    lpcrom::IspRom rom;
    lpcrom::RomPty pty;
};
