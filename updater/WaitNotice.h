// A long wait the user is told about: what it waits for, with its bound. A
// terminal shows it beside a spinner for as long as it lasts; elsewhere it is
// said once, when it starts, so that a script's log shows why time passed.
#pragma once

#include <string>

#include "UpdaterDisplayInterface.h"

class WaitNotice {
  public:
    WaitNotice(UpdaterDisplayInterface& display, std::string what)
        : display_(display), what_(std::move(what)) {
        display_.wait_notice(what_.c_str());
        tick();
    }
    ~WaitNotice() { display_.update_spinner(false, what_.c_str()); }
    WaitNotice(const WaitNotice&) = delete;
    WaitNotice& operator=(const WaitNotice&) = delete;

    // The spinner moves on.
    void tick() { display_.update_spinner(true, what_.c_str()); }

  private:
    UpdaterDisplayInterface& display_;
    std::string what_;
};
