/*
 * Keeps one remembered permission refusal under sLock: each noted refusal replaces the one before,
 * a grant of the same node clears it, and aAccess_TakeDenied reads and clears it in one step.
 */
#include "aAccess.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

std::mutex sLock;
// aAccessNone means nothing is noted; sNode is then stale and is never reported.
aAccessKind sKind = aAccessNone;
std::string sNode;

} // namespace

bool aAccess_NoteOpenError(aAccessKind kind, const char* node, int errnoValue) {
    if (errnoValue != EACCES && errnoValue != EPERM) return false;
    aAccess_NoteDenied(kind, node);
    return true;
}

void aAccess_NoteDenied(aAccessKind kind, const char* node) {
    if (!node || kind == aAccessNone) return;
    std::lock_guard<std::mutex> lock(sLock);
    sKind = kind;
    sNode = node;
}

void aAccess_NoteGranted(const char* node) {
    if (!node) return;
    std::lock_guard<std::mutex> lock(sLock);
    // Only a grant of the node noted last clears it; a grant of any other node leaves the refusal
    // standing.
    if (sKind != aAccessNone && sNode == node) sKind = aAccessNone;
}

aAccessKind aAccess_TakeDenied(char* node, size_t size) {
    std::lock_guard<std::mutex> lock(sLock);
    aAccessKind kind = sKind;
    // The caller's buffer gets the empty string when nothing is noted, and a path longer than size
    // is cut short by snprintf.
    if (node && size > 0) snprintf(node, size, "%s", kind != aAccessNone ? sNode.c_str() : "");
    sKind = aAccessNone;
    return kind;
}
