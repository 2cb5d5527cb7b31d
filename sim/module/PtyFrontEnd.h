// Serves the module on a pseudo-terminal, as a module on a serial port. The
// pty is raw from the start and reached through a symlink; a dropped link
// (fault or restart) hangs the pty up and brings a fresh one behind the link.
#pragma once

#include "ModuleModel.h"
#include "PtyServer.h"

namespace vzsim {

class PtyFrontEnd : public simpty::PtyServer {
  public:
    explicit PtyFrontEnd(ModuleModel& model) : model_(model) {}
    ~PtyFrontEnd() override { stop(); }

  private:
    void serve() override;

    ModuleModel& model_;
};

} // namespace vzsim
