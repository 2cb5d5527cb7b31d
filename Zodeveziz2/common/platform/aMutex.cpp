/*
 * Wraps a default-attribute pthread mutex with a name in one heap record and turns each pthread
 * return code into an aErr through sMap.
 */
#include "aMutex.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
aErr sMap(int rc) {
    switch (rc) {
    case 0: return aErrNone;
    case EINVAL: return aErrParam;
    case EAGAIN: return aErrResource;
    case EBUSY: return aErrBusy;
    // EDEADLK, a lock already held by the calling thread, is reported as aErrDuplicate.
    case EDEADLK: return aErrDuplicate;
    case EPERM: return aErrPermission;
    default: return aErrUnknown;
    }
}
} // namespace

aMutex* aMutex_Create(const char* name) {
    // The name must fit in the 256-byte field with its terminator, so a name of 256 or more
    // characters refuses creation, while a null name leaves the field empty.
    if (name && strlen(name) >= sizeof(((aMutex*)nullptr)->name)) return nullptr;
    aMutex* m = static_cast<aMutex*>(calloc(1, sizeof(aMutex)));
    if (!m) return nullptr;
    if (pthread_mutex_init(&m->mutex, nullptr) != 0) {
        free(m);
        return nullptr;
    }
    if (name) strcpy(m->name, name);
    return m;
}

const char* aMutex_Identifier(aMutex* mutex) { return mutex ? mutex->name : nullptr; }

aErr aMutex_Destroy(aMutex** mutex) {
    if (!mutex || !*mutex) return aErrParam;
    // When pthread refuses the destroy, for example with EBUSY on a locked mutex, the record is
    // kept and *mutex stays set.
    aErr e = sMap(pthread_mutex_destroy(&(*mutex)->mutex));
    if (e != aErrNone) return e;
    free(*mutex);
    *mutex = nullptr;
    return aErrNone;
}

aErr aMutex_Lock(aMutex* mutex) {
    if (!mutex) return aErrParam;
    return sMap(pthread_mutex_lock(&mutex->mutex));
}

aErr aMutex_TryLock(aMutex* mutex) {
    if (!mutex) return aErrParam;
    // A mutex held by another thread gives aErrBusy at once instead of blocking.
    return sMap(pthread_mutex_trylock(&mutex->mutex));
}

aErr aMutex_Unlock(aMutex* mutex) {
    if (!mutex) return aErrParam;
    return sMap(pthread_mutex_unlock(&mutex->mutex));
}
