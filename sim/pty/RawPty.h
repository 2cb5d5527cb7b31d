// The raw pseudo-terminal behind a simulated serial device.
#pragma once

#include <string>

namespace simpty {

// Opens a pty in raw mode (master non-blocking, both ends close-on-exec) and, when
// linkPath is not empty, points linkPath at its slave. False with *error set when
// either step fails; nothing is left open then.
bool OpenRawPty(int& master, int& slave, std::string& slavePath, const std::string& linkPath,
                std::string* error);
// Closes both ends (either may be -1) and sets them to -1.
void CloseRawPty(int& master, int& slave);

} // namespace simpty
