// A long wait the user is told about: what it waits for, with its bound. A
// terminal shows it beside a spinner for as long as it lasts; elsewhere it is
// said once, when it starts, so that a script's log shows why time passed.
#pragma once

#include <string>

#include "UpdaterDisplayInterface.h"

class WaitNotice {
  public:
    WaitNotice(UpdaterDisplayInterface& display, std::string what);
    ~WaitNotice();
    WaitNotice(const WaitNotice&) = delete;
    WaitNotice& operator=(const WaitNotice&) = delete;

    // The spinner moves on.
    void tick();

  private:
    UpdaterDisplayInterface& display_;
    std::string what_;
};
