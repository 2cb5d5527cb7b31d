// Runs a program as a child process and collects what it printed.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct ToolResult {
    int status = -1; // exit status; -1 when it did not exit normally
    std::string out;
    std::string err;
};

// environment entries ("NAME=value") are added to this process's environment,
// replacing entries of the same name.
ToolResult RunTool(const std::vector<std::string>& args,
                   const std::vector<std::string>& environment = {});

// As RunTool, with standard output and error on a terminal (a pty), as a
// user sees the program: out holds the screen's bytes, err stays empty.
ToolResult RunOnTerminal(const std::vector<std::string>& args,
                         const std::vector<std::string>& environment = {});

// As RunTool, and calls watch with the child's pid and what it printed so far
// each time it printed more: a test acts on a line as soon as it appears.
ToolResult RunToolWatching(const std::vector<std::string>& args,
                           const std::vector<std::string>& environment,
                           const std::function<void(int pid, const ToolResult& sofar)>& watch);

// A program left running in the background; stopped with SIGTERM (then
// waited for) when the handle goes.
class BackgroundTool {
  public:
    explicit BackgroundTool(const std::vector<std::string>& args);
    ~BackgroundTool();
    BackgroundTool(const BackgroundTool&) = delete;
    BackgroundTool& operator=(const BackgroundTool&) = delete;
    bool started() const { return pid_ > 0; }

  private:
    int pid_ = -1;
};

// Waits up to timeoutMs for a file to appear.
bool WaitForFile(const std::string& path, int timeoutMs);
