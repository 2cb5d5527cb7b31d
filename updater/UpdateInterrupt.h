// Ctrl+C during an update. The handler only counts, says at once on standard
// error what happens next, and (where nothing is in flight that matters) ends
// the process; the update itself stops at the points it polls, where what is
// left on the module is something a rerun recovers from.
#pragma once

namespace UpdateInterrupt {

// Where the update is; decides what a Ctrl+C does.
enum class Phase {
    Preparing,   // nothing sent that changes the module: ends at once
    Loader,      // stops after this loader block, before the loader starts
    AwaitLoader, // the loader was started: stops once it answers
    Firmware,    // stops after this block; a second Ctrl+C after this chunk
    Restarting,  // the firmware is in: stops once the module restarted
    RomWrite,    // a boot ROM writes the flash: stops after this chunk
    Fleet,       // several updates at once: each stops at its own next safe point
};

// Installs the handler for the update's time; the one before comes back after.
// Guards nest (the updates of a fleet run inside the fleet's): only the
// outermost installs, counts from zero and restores.
class Guard {
  public:
    // recovery: the loader in RAM is gone after a reset, so a stopped
    // firmware transfer is finished by the recovery, not by an update.
    explicit Guard(bool recovery = false);
    // A fleet's Guard: Phase::Fleet, which the updates inside it keep.
    explicit Guard(Phase first);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

// Ignored inside a fleet's Guard: the updates' phases differ.
void SetPhase(Phase phase);
// Ctrl+C seen since the last Guard was made.
int Count();
// A first Ctrl+C: stop at the next block boundary.
inline bool Requested() {
    return Count() > 0;
}
// A second Ctrl+C: stop at the next chunk or packet.
inline bool Urgent() {
    return Count() > 1;
}

} // namespace UpdateInterrupt
