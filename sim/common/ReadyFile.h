// The file a simulator writes once it serves, for the test or script that
// started it: it appears whole or not at all (written aside, then renamed), so
// a reader never takes half a port number or half a path.
#pragma once

#include <string>

// False when the file could not be written; the reason is in errno.
bool WriteReadyFile(const std::string& path, const std::string& text);
