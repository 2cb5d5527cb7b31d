/*
 * Manages a root directory that holds one subdirectory per device, named by its serial as eight
 * hex digits. The constructor and AddDevice create directories as needed and throw
 * std::runtime_error when a path cannot be a directory. AddDevice also clears temporary files left
 * by dead processes. FindDevice and FindLocalBuilds list directories through aDirectory_List,
 * which sCollect gathers into sEntry records. They wrap what they find in UpdaterStoreItem, whose
 * constructor loads that entry's settings.
 */
#include "UpdaterStore.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "BuildPath.h"
#include "Log.h"
#include "aDirectory.h"

namespace {
struct sEntry {
    std::string directory;
    std::string name;
    uint32_t size;
    bool isDirectory;
};

bool sCollect(const aDirectoryListData* data, void* context) {
    auto* entries = static_cast<std::vector<sEntry>*>(context);
    std::string path(data->path);
    // The listed path is split at its last "/": "root/0000001A" gives directory "root" and name
    // "0000001A".
    size_t slash = path.rfind('/');
    sEntry entry;
    entry.directory = slash == std::string::npos ? std::string() : path.substr(0, slash);
    entry.name = slash == std::string::npos ? path : path.substr(slash + 1);
    entry.size = data->size;
    entry.isDirectory = data->isDirectory != 0;
    entries->push_back(entry);
    return true;
}

// An unreadable directory lists as empty.
std::vector<sEntry> sList(const std::string& directory) {
    std::vector<sEntry> entries;
    aDirectory_List(directory.c_str(), sCollect, &entries);
    return entries;
}

void sEnsureDirectory(const std::string& path) {
    struct stat st;
    // Any stat failure, not only a missing path, leads to an attempt to create the directory.
    if (stat(path.c_str(), &st) != 0) {
        aErr err = aDirectory_Ensure(path.c_str(), UpdaterStore::DIRECTORY_MODE);
        if (err != aErrNone)
            throw std::runtime_error("UpdaterStore: Could not create directory " + path +
                                     " error " + std::to_string(err));
        Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
    } else if (!S_ISDIR(st.st_mode)) {
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    } else {
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
    }
}
} // namespace

std::string UpdaterStore::WhyNotCreated(const std::string& directory) {
    std::string existing = directory;
    std::string missing;
    struct stat st;
    // Walks up until some part exists. Example: for /a/b/c with only /a present, missing ends as
    // /a/b, and mkdir is then tried on that part.
    while (!existing.empty() && stat(existing.c_str(), &st) != 0) {
        if (errno != ENOENT) return strerror(errno);
        size_t slash = existing.rfind('/');
        missing = existing;
        existing = slash == std::string::npos ? std::string() : existing.substr(0, slash);
        // For "/a" the parent is the root, which substr would leave empty.
        if (slash == 0) existing = "/";
    }
    // An empty missing means the first stat succeeded, so the path already exists.
    if (missing.empty()) return S_ISDIR(st.st_mode) ? "it exists" : strerror(ENOTDIR);
    if (mkdir(missing.c_str(), DIRECTORY_MODE) != 0) return strerror(errno);
    // The test directory is removed again so mkdir leaves nothing behind when it works. In that
    // case the cause stays unknown.
    rmdir(missing.c_str());
    return "unknown";
}

int UpdaterStore::RemoveStaleTemporaries(const std::string& directory) {
    int removed = 0;
    for (const sEntry& entry : sList(directory)) {
        // AtomicFile's names: ".NAME.tmp.PID.COUNT.RANDOM".
        size_t tmp = entry.name.rfind(".tmp.");
        if (entry.isDirectory || entry.name.empty() || entry.name[0] != '.' ||
            tmp == std::string::npos)
            continue;
        char* end = nullptr;
        // Example: ".cfg.tmp.1234.5.abc" reads pid 1234 and needs the "." after it.
        long pid = strtol(entry.name.c_str() + tmp + 5, &end, 10);
        if (pid <= 0 || *end != '.') continue;
        // Only ESRCH proves the process gone. A live process, or one that kill may not signal
        // (EPERM), keeps its file.
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        const std::string path = BuildPath(entry.directory, entry.name);
        if (unlink(path.c_str()) == 0) {
            Log::log(DEBUG_Updater, "UpdaterStore: removed stale %s\n", path.c_str());
            removed++;
        }
    }
    return removed;
}

std::string UpdaterStore::SerialText(uint32_t serial) {
    char text[16];
    // Eight upper-case hex digits: 0x1A gives "0000001A".
    snprintf(text, sizeof(text), "%08X", serial);
    return text;
}

UpdaterStore::UpdaterStore(const std::string& path) : basePath(path) {
    sEnsureDirectory(path);
}

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serial) {
    return AddDevice(SerialText(serial));
}

UpdaterStoreItem UpdaterStore::AddDevice(const std::string& name) {
    const std::string path = BuildPath(basePath, name);
    // A device name is one directory level: nothing outside the root.
    if (!UpdaterStoreItem::IsPlainName(name))
        throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                                 std::to_string(aErrParam));
    sEnsureDirectory(path);
    // This runs for an existing directory too, so every AddDevice clears temporaries that dead
    // processes left there.
    RemoveStaleTemporaries(path);
    return UpdaterStoreItem(basePath, name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(uint32_t serial, UpdaterStoreItem* item) const {
    return FindDevice(SerialText(serial), item);
}

bool UpdaterStore::FindDevice(const std::string& name, UpdaterStoreItem* item) const {
    const sEntry* match = nullptr;
    std::vector<sEntry> entries = sList(basePath);
    for (const sEntry& entry : entries) {
        Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item",
                 BuildPath(entry.directory, entry.name).c_str(), (int)entry.isDirectory,
                 (int)entry.size, name.c_str());
        // An empty name is never matched, since every name contains it.
        if (name.empty() || entry.name == "." || entry.name == "..") continue;
        // The exact name wins over a partial match such as "00000001.old".
        if (entry.name == name) {
            match = &entry;
            break;
        }
        // Otherwise the first entry that contains name is kept, in listing order, while the search
        // goes on for an exact match.
        if (!match && entry.name.find(name) != std::string::npos) match = &entry;
    }
    // match points into entries, which lives until the end of this function.
    if (match && item)
        *item = UpdaterStoreItem(match->directory, match->name,
                                 match->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", match ? "Found" : "Not Found",
             name.c_str());
    return match != nullptr;
}

bool UpdaterStore::FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items) const {
    UpdaterStoreItem device;
    // A missing device is not an error: the result is true and items is unchanged. Items are
    // appended, never cleared.
    if (!FindDevice(serial, &device)) return true;
    const std::string directory = device.Path();
    for (const sEntry& entry : sList(directory)) {
        Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items",
                 BuildPath(entry.directory, entry.name).c_str(), (int)entry.isDirectory,
                 (int)entry.size);
        if (entry.name.empty() || entry.name[0] == '.') continue;
        items.emplace_back(directory, entry.name,
                           entry.isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    }
    return true;
}
