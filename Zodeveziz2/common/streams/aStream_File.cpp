/*
 * Wraps a file opened through aFile as a read-only or write-only stream. Reads go one byte per
 * get, writes go through one block write that put also uses, and delete closes the file.
 */
#include "aStream_File.h"

#include "aFile.h"

namespace {

aErr sFileGet(uint8_t* byte, void* reference) {
    aFile* file = static_cast<aFile*>(reference);
    if (!file) return aErrIO;
    size_t n = 0;
    aErr err = aFile_Read(file, byte, 1, &n);
    // A successful read that yields no byte means the end of the file, reported as aErrEOF.
    if (err == aErrNone && n != 1) return aErrEOF;
    return err;
}

aErr sFileWrite(const uint8_t* data, size_t length, void* reference) {
    aFile* file = static_cast<aFile*>(reference);
    if (!file) return aErrIO;
    size_t n = 0;
    aErr err = aFile_Write(file, data, length, &n);
    // A write that stores fewer bytes than asked counts as aErrWrite, even when aFile_Write itself
    // reports no error.
    if (err == aErrNone && n != length) return aErrWrite;
    return err;
}

aErr sFilePut(uint8_t byte, void* reference) {
    return sFileWrite(&byte, 1, reference);
}

aErr sFileDelete(void* reference) {
    aFile* file = static_cast<aFile*>(reference);
    if (!file) return aErrIO;
    return aFile_Close(&file);
}

aErr sCreate(const char* path, uint32_t mode, aStream** stream) {
    if (!path || !stream) return aErrResource;
    *stream = nullptr;
    aFile* file = aFile_Open(path, mode);
    if (!file) return aErrResource;
    // An input stream gets no put or write, and an output stream gets no get.
    aStream* s = mode == aFileModeReadOnly
                     ? aStream_Create(sFileGet, nullptr, nullptr, sFileDelete, file)
                     : aStream_Create(nullptr, sFilePut, sFileWrite, sFileDelete, file);
    if (!s) {
        // No stream owns the file yet, so it is closed here.
        aFile_Close(&file);
        return aErrResource;
    }
    *stream = s;
    return aErrNone;
}

} // namespace

aErr aStream_CreateFileInput(const char* path, aStream** stream) {
    return sCreate(path, aFileModeReadOnly, stream);
}

aErr aStream_CreateFileOutput(const char* path, aStream** stream) {
    return sCreate(path, aFileModeWriteOnly, stream);
}
