// The threads of this process, for tests that check nothing is left running.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <string>

// Counts one entry per thread under /proc/self/task, skipping "." and "..". It returns 0 when the
// directory cannot be opened.
inline size_t sThreadCount() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') count++;
        closedir(dir);
    }
    return count;
}

// Their names, for a message.
inline std::string sThreadNames() {
    // Each name comes from the thread's comm file with its newline removed and is prepended with a
    // space. A thread that ends between the listing and the open is skipped.
    std::string names;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
            if (FILE* file = fopen(path.c_str(), "r")) {
                char name[64] = {};
                if (fgets(name, sizeof name, file)) name[strcspn(name, "\n")] = 0;
                names += std::string(" ") + name;
                fclose(file);
            }
        }
        closedir(dir);
    }
    return names;
}
