/*
 * Handles Ctrl+C during updates. The handler counts presses in sCount, writes the message for the
 * current phase straight to standard error, and ends the process with status 130 only where
 * nothing is in flight. Guards nest through sDepth under sGuards, and only the outermost one
 * installs the handler and later puts back the earlier action. The update sets the phase with
 * SetPhase before each step and polls Count at its safe points.
 */
#include "UpdateInterrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace UpdateInterrupt {
namespace {

// Held as an int so the handler reads it with one lock-free load. Its value indexes kFirst and
// kAgain, so both tables must keep the order of Phase.
std::atomic<int> sPhase{static_cast<int>(Phase::Preparing)};
std::atomic<int> sCount{0};
std::atomic<bool> sRecovery{false};
std::mutex sGuards;
int sDepth = 0; // nested Guards, under sGuards
struct sigaction sBefore;

static_assert(std::atomic<int>::is_always_lock_free, "the handler must not take a lock");
static_assert(std::atomic<bool>::is_always_lock_free, "the handler must not take a lock");

// Indexed by phase; first and further Ctrl+C.
const char* const kFirst[] = {
    "\nInterrupted: the module was not changed; stopping now\n",
    "\nInterrupted: stopping after this loader block; the module keeps its firmware and a "
    "rerun does the update. Ctrl+C again to stop now\n",
    "\nInterrupted: stopping once the module's loader answers; the module stays in its loader "
    "and a rerun completes the update. Ctrl+C again to stop now\n",
    "\nInterrupted: stopping after this firmware block; the module stays in its loader and a "
    "rerun completes the update. Ctrl+C again to stop after this chunk\n",
    "\nInterrupted: the firmware is in; stopping once the module restarts into it. Ctrl+C again "
    "to stop now\n",
    "\nInterrupted: stopping after this chunk; the chip stays in its boot ROM and a rerun "
    "starts the recovery again. Ctrl+C again to stop now\n",
    "\nInterrupted: each module stops at its next safe point and a rerun completes the "
    "updates. Ctrl+C again to stop sooner\n",
};
// Used in place of kFirst's Firmware row on a first press when the outermost Guard was made for a
// recovery.
const char* const kRecoveryFirmware =
    "\nInterrupted: stopping after this firmware block; the module stays in its recovery loader "
    "until reset: reset it into its boot ROM and rerun the recovery. Ctrl+C again to stop after "
    "this chunk\n";
// These rows are used from the second press on. The handler then exits in every phase except
// Firmware and Fleet.
const char* const kAgain[] = {
    "\nInterrupted again: stopping now\n",
    "\nInterrupted again: stopping now; the module keeps its firmware\n",
    "\nInterrupted again: stopping now; the module stays in its loader and a rerun completes "
    "the update\n",
    "\nInterrupted again: stopping after this chunk; the module stays in its loader and a rerun "
    "completes the update\n",
    "\nInterrupted again: stopping now; the module restarts by itself\n",
    "\nInterrupted again: stopping now; the boot ROM is left inside a transfer: reset the chip "
    "into it before the next run\n",
    "\nInterrupted again: each module sending firmware stops after its current chunk\n",
};

// Uses write() alone so it can run inside the handler. It loops over partial writes and gives up
// on an error or a zero-byte write.
void sSay(const char* text) {
    size_t left = strlen(text);
    while (left > 0) {
        const ssize_t n = write(STDERR_FILENO, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

void sHandler(int) {
    const int saved = errno;
    const int count = sCount.fetch_add(1) + 1;
    const auto phase = static_cast<Phase>(sPhase.load());
    const int index = static_cast<int>(phase);
    if (count == 1 && phase == Phase::Firmware && sRecovery.load())
        sSay(kRecoveryFirmware);
    else
        sSay(count == 1 ? kFirst[index] : kAgain[index]);
    // Nothing is in flight that a rerun needs undone: no reason to wait.
    if (phase == Phase::Preparing ||
        (count > 1 && phase != Phase::Firmware && phase != Phase::Fleet))
        _exit(130);
    // The interrupted code may read errno as soon as the handler returns, so the handler's write()
    // must not leave it changed.
    errno = saved;
}

} // namespace

namespace {

// The outermost Guard installs the handler and starts counting afresh.
void sEnter(bool recovery, Phase first) {
    std::lock_guard<std::mutex> lock(sGuards);
    // Only the first Guard of a nest sets up. The Guard of each update inside a fleet only raises
    // sDepth and lowers it again in its destructor.
    if (sDepth++ > 0) return;
    sCount = 0;
    sRecovery = recovery;
    sPhase = static_cast<int>(first);
    struct sigaction action {};
    action.sa_handler = sHandler;
    sigemptyset(&action.sa_mask);
    // Code between the polls need not know about EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &sBefore);
}

} // namespace

Guard::Guard(bool recovery) {
    sEnter(recovery, Phase::Preparing);
}

Guard::Guard(Phase first) {
    sEnter(false, first);
}

Guard::~Guard() {
    std::lock_guard<std::mutex> lock(sGuards);
    if (--sDepth == 0) sigaction(SIGINT, &sBefore, nullptr);
}

// Once a fleet's Guard has set Phase::Fleet, every update's SetPhase is dropped, so the handler
// keeps the fleet's messages and its exit rule.
void SetPhase(Phase phase) {
    // A fleet's phase is set before its updates start and stays until it ends.
    if (sPhase.load() != static_cast<int>(Phase::Fleet)) sPhase = static_cast<int>(phase);
}

int Count() {
    return sCount.load();
}

} // namespace UpdateInterrupt
