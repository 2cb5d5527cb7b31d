/*
 * Wraps one store entry, basePath plus name, and loads the settings file inside it on
 * construction. WriteFile writes a named file into that directory through AtomicFile, and
 * ReadBirdFile loads one as a BirdFile. Both accept only plain names, so neither reaches outside
 * the directory.
 */
#include "UpdaterStoreItem.h"

#include <cerrno>
#include <stdexcept>

#include "AtomicFile.h"
#include "BuildPath.h"
#include "Log.h"

UpdaterStoreItem::UpdaterStoreItem(const std::string& base, const std::string& entry,
                                   store_item_t itemKind)
    : basePath(base), name(entry), kind(itemKind) {
    // KeyValueStore::Load saves a new settings file when none exists.
    settings.Load(BuildPath(basePath, name, KeyValueStore::DEFAULT_FILENAME));
}

std::string UpdaterStoreItem::Path() const {
    return BuildPath(basePath, name);
}

bool UpdaterStoreItem::IsPlainName(const std::string& entry) {
    return !entry.empty() && entry != "." && entry != ".." &&
           entry.find('/') == std::string::npos && entry.find('\0') == std::string::npos;
}

aErr UpdaterStoreItem::WriteFile(const std::string& fileName, const uint8_t* data, size_t length,
                                 int* systemError) {
    int unused = 0;
    // why is bound to the caller's int or to a local one, so the steps below can set it without
    // null checks.
    int& why = systemError ? *systemError : unused;
    why = 0;
    if (!data) return aErrNotFound;
    // Names come from the server or the settings file: keep them inside the device directory.
    if (!IsPlainName(fileName)) return aErrParam;
    const std::string path = BuildPath(basePath, name, fileName);
    AtomicFile file(path);
    if (!file.Open()) {
        why = errno;
        Log::log(DEBUG_Updater, "UpdaterStore: cannot open %s for writing (%d)\n", path.c_str(),
                 errno);
        return aErrNotFound;
    }
    aErr err = file.Write(data, length);
    if (err != aErrNone) {
        why = errno;
        return err;
    }
    if (!file.Commit()) {
        why = errno;
        Log::log(DEBUG_Updater, "UpdaterStore: cannot write %s (%d)\n", path.c_str(), errno);
        return aErrIO;
    }
    return aErrNone;
}

BirdFile UpdaterStoreItem::ReadBirdFile(const std::string& fileName) const {
    const std::string path = BuildPath(basePath, name, fileName);
    // The name is checked before VerifyFile opens anything. A file that passes the header check
    // but fails to load throws from the BirdFile constructor.
    if (!IsPlainName(fileName) || !BirdFile::VerifyFile(path))
        throw std::runtime_error("Invalid bird " + path);
    return BirdFile(path);
}
