/*
 * Announces a wait on construction, moves the spinner on each tick, and stops it when destroyed.
 */
#include "WaitNotice.h"

#include <utility>

WaitNotice::WaitNotice(UpdaterDisplayInterface& display, std::string what)
    : display_(display), what_(std::move(what)) {
    display_.wait_notice(what_.c_str());
    // Draws the spinner once at the start, before any caller ticks.
    tick();
}

WaitNotice::~WaitNotice() {
    display_.update_spinner(false, what_.c_str());
}

void WaitNotice::tick() {
    display_.update_spinner(true, what_.c_str());
}
