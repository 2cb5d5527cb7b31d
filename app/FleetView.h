// How a many-module update looks on the console: on a terminal one line per
// module being updated, redrawn in place; elsewhere one line per event, each
// with its module's serial number. At the end a summary table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Fleet.h"

class FleetView : public FleetReporter {
  public:
    // lines: where the per-module lines go (standard output unless it holds a document).
    FleetView(bool terminal, FILE* lines);

    void planned(const FleetEntry& entry) override;
    void said(uint32_t serial, const std::string& text, bool error) override;
    void progress(uint32_t serial, double fraction) override;
    void finished(const FleetEntry& entry) override;

    // The summary on standard output.
    static void PrintSummary(const std::vector<FleetEntry>& entries);

  private:
    struct Line {
        std::string text;
        double fraction = -1;
    };
    void redraw();

    const bool terminal_;
    FILE* const out_;
    std::mutex lock_;
    std::vector<uint32_t> order_; // modules with a line, in the order they got one
    std::map<uint32_t, Line> lines_;
    size_t drawn_ = 0; // lines on the screen that the next redraw overwrites
};

// "updated", "up to date", "failed: CAUSE", ...
std::string FleetResultText(const FleetEntry& entry);
