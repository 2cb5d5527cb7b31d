// Console implementation of the engine's display: info to stdout, errors to stderr,
// animations only when stdout is a terminal.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "UpdaterDisplayInterface.h"

class CLI_Display : public UpdaterDisplayInterface {
  public:
    CLI_Display();
    ~CLI_Display() = default;

    void display_progress(bool on) override;
    void update_progress(double fraction, const char* label) override;
    void update_spinner(bool on, const char* label) override;
    void info_message(const char* text) override;
    void error_message(const char* text) override;

    // Where information lines and animations go instead of stdout: a --json run
    // keeps stdout for its document. Animations then need that stream on a terminal.
    void set_info_stream(FILE* stream) { info = stream; }
    // Every error line shown so far, in order, for the --json document.
    const std::vector<std::string>& errors_shown() const { return errors; }

  protected:
    void wait_started(const char* what) override;

  private:
    FILE* info = stdout;
    std::vector<std::string> errors;
};
