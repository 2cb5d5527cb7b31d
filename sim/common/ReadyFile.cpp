/*
 * Writes the text to a side file and renames it over the path, removing the side file when writing
 * or closing fails.
 */
#include "ReadyFile.h"

#include <cstdio>

bool WriteReadyFile(const std::string& path, const std::string& text) {
    const std::string aside = path + ".tmp";
    FILE* file = fopen(aside.c_str(), "w");
    if (!file) return false;
    const bool written = fputs(text.c_str(), file) >= 0;
    if (fclose(file) != 0 || !written) {
        remove(aside.c_str());
        return false;
    }
    return rename(aside.c_str(), path.c_str()) == 0;
}
