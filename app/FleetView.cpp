/*
 * Implements FleetReporter for the console in one of two modes, fixed at construction. Off a
 * terminal, each event becomes one line that starts with the module's serial. On a terminal, each
 * module keeps one slot holding its text and an optional bar, and every change redraws the whole
 * block in place with ANSI cursor moves. Each reporter method takes lock_ before it touches the
 * stream or the line table, so events may arrive from several threads; redraw relies on its caller
 * holding that lock.
 */
#include "FleetView.h"

#include <algorithm>
#include <cstdio>

namespace {

// Width of the progress bar in '=' cells; the drawn bar is this plus two brackets and one trailing
// space.
constexpr size_t kBar = 20;

// Eight upper-case hex digits, zero-padded: 0x1A2B gives "00001A2B"; 16 bytes hold the eight
// digits and the terminator.
std::string sSerial(uint32_t serial) {
    char text[16];
    snprintf(text, sizeof(text), "%08X", serial);
    return text;
}

// Empty when neither build is known (both 0), one number when they match, else "before -> after":
// 100 and 105 give "100 -> 105".
std::string sBuilds(const FleetEntry& entry) {
    if (entry.buildBefore == 0 && entry.buildAfter == 0) return "";
    if (entry.buildAfter == entry.buildBefore) return std::to_string(entry.buildBefore);
    return std::to_string(entry.buildBefore) + " -> " + std::to_string(entry.buildAfter);
}

} // namespace

// Failed, and any value the switch does not name, leaves the switch and gets "failed: " with the
// entry's cause appended.
std::string FleetResultText(const FleetEntry& entry) {
    switch (entry.result) {
    case FleetResult::Pending:
        return "pending";
    case FleetResult::UpToDate:
        return "up to date";
    case FleetResult::Updated:
        return "updated";
    case FleetResult::WouldUpdate:
        return "would update";
    case FleetResult::Failed:
        break;
    }
    return "failed: " + entry.cause;
}

FleetView::FleetView(bool terminal, FILE* lines) : terminal_(terminal), out_(lines) {}

// Only the line mode prints here, and only for entries still Pending; on a terminal a module's
// slot appears with its first said, progress or finished call.
void FleetView::planned(const FleetEntry& entry) {
    std::lock_guard<std::mutex> hold(lock_);
    if (terminal_) return;
    const std::string builds = sBuilds(entry);
    if (entry.result == FleetResult::Pending)
        fprintf(out_, "%s: to update, build %s\n", sSerial(entry.serial).c_str(), builds.c_str());
}

// A module's first event appends it to order_, so slots keep the order in which modules first
// reported; new text replaces the slot's text but keeps its bar.
void FleetView::said(uint32_t serial, const std::string& text, bool error) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!terminal_) {
        fprintf(error ? stderr : out_, "%s: %s\n", sSerial(serial).c_str(), text.c_str());
        return;
    }
    if (!lines_.count(serial)) order_.push_back(serial);
    lines_[serial].text = text;
    redraw();
}

// Off a terminal progress is dropped; on one the fraction is stored and the block redrawn.
void FleetView::progress(uint32_t serial, double fraction) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!terminal_) return;
    if (!lines_.count(serial)) order_.push_back(serial);
    lines_[serial].fraction = fraction;
    redraw();
}

void FleetView::finished(const FleetEntry& entry) {
    std::lock_guard<std::mutex> hold(lock_);
    const std::string result = FleetResultText(entry);
    if (!terminal_) {
        if (entry.result != FleetResult::Pending)
            fprintf(out_, "%s: %s\n", sSerial(entry.serial).c_str(), result.c_str());
        return;
    }
    if (!lines_.count(entry.serial)) order_.push_back(entry.serial);
    // The result text replaces the slot's text, and fraction -1 removes its bar.
    lines_[entry.serial] = {result, -1};
    redraw();
}

// Must run with lock_ held. It moves up over the drawn_ lines, then clears and rewrites each slot,
// so leftovers of a longer earlier text vanish. Slots are never removed, so the block only grows.
void FleetView::redraw() {
    // Back to the first line of the block, then every line anew.
    if (drawn_ > 0) fprintf(out_, "\033[%zuA", drawn_);
    for (uint32_t serial : order_) {
        const Line& line = lines_[serial];
        std::string bar;
        if (line.fraction >= 0) {
            // Rounded to the nearest cell and capped at kBar: 0.5 gives 10.5, so 10 cells; 1.2
            // gives 24.5, cut to 20.
            const size_t filled = std::min<size_t>(kBar, (size_t)(line.fraction * kBar + 0.5));
            bar.assign(kBar + 3, ' ');
            bar.front() = '[';
            bar[kBar + 1] = ']';
            std::fill_n(bar.begin() + 1, filled, '=');
        }
        // Text is cut to 60 characters; a line that wrapped would take two screen rows while
        // drawn_ counts one.
        fprintf(out_, "\r\033[K%s  %s%.60s\n", sSerial(serial).c_str(), bar.c_str(),
                line.text.c_str());
    }
    drawn_ = order_.size();
    fflush(out_);
}

// Always written to standard output, whatever stream the per-module lines used; Model is cut to 16
// characters and Time is blank when seconds is not positive.
void FleetView::PrintSummary(const std::vector<FleetEntry>& entries) {
    printf("\n%-8s  %-16s  %-14s  %-8s  %s\n", "Serial", "Model", "Build", "Time", "Result");
    for (const FleetEntry& entry : entries) {
        char time[16] = "";
        if (entry.seconds > 0) snprintf(time, sizeof(time), "%.1f s", entry.seconds);
        printf("%-8s  %-16.16s  %-14s  %-8s  %s\n", sSerial(entry.serial).c_str(),
               entry.model.c_str(), sBuilds(entry).c_str(), time, FleetResultText(entry).c_str());
    }
}
