/*
 * Runs programs as child processes. Each one gets this process's environment with the given
 * entries overriding, and the first argument is passed to execve as a path, without a search.
 * RunToolWatching collects stdout and stderr through two pipes polled until both reach end of
 * file, and only then reaps the exit status. RunOnTerminal reads the single pty master until the
 * program is gone. BackgroundTool forks and does not wait until it is destroyed, and WaitForFile
 * polls stat at a fixed interval.
 */
#include "RunTool.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

// One read of up to 4096 bytes per call; end of file (0) or an error marks the stream closed, so
// the caller stops polling it.
void sDrain(int fd, std::string& into, bool& open) {
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n > 0)
        into.append(buffer, static_cast<size_t>(n));
    else
        open = false;
}

// This process's environment with the given entries in place of their names'.
std::vector<std::string> sEnvironment(const std::vector<std::string>& environment) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // The name keeps its '=', so an override "HOME=..." replaces HOME but leaves an entry such
        // as HOMEDIR alone.
        std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& given : environment)
            replaced = replaced || given.compare(0, name.size(), name) == 0;
        if (!replaced) env.push_back(entry);
    }
    // The overrides go after all kept entries, whether or not they replaced one.
    env.insert(env.end(), environment.begin(), environment.end());
    return env;
}

// The pointers refer into strings, so they are valid only while strings lives; the trailing
// nullptr ends the array as execve requires.
std::vector<char*> sPointers(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (const std::string& s : strings)
        pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

int sStatus(pid_t pid) {
    int status = 0;
    // waitpid is retried when a signal interrupts it; a child killed by a signal yields -1 rather
    // than an exit code.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

ToolResult RunTool(const std::vector<std::string>& args,
                   const std::vector<std::string>& environment) {
    return RunToolWatching(args, environment, nullptr);
}

ToolResult RunToolWatching(const std::vector<std::string>& args,
                           const std::vector<std::string>& environment,
                           const std::function<void(int pid, const ToolResult& sofar)>& watch) {
    ToolResult result;
    int out[2], err[2];
    // With no arguments, or when a pipe cannot be made, the result keeps status -1 and no child is
    // started.
    if (args.empty() || pipe(out) != 0) return result;
    if (pipe(err) != 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    // The environment and argument arrays are built before fork, so the child only has to redirect
    // and exec.
    const std::vector<std::string> env = sEnvironment(environment);
    std::vector<char*> argv = sPointers(args), envp = sPointers(env);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(err[0]);
        execve(argv[0], argv.data(), envp.data());
        // 127 reports a failed execve, the same code shells use for a command not found.
        _exit(127);
    }
    // The parent must drop its write ends, or the read ends never see end of file and the loop
    // below never finishes.
    close(out[1]);
    close(err[1]);
    // If fork failed (pid -1), both streams start closed and the loop is skipped.
    bool outOpen = pid > 0, errOpen = pid > 0;
    while (outOpen || errOpen) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        // poll waits without a time-out; a hang-up also sets revents, so the final zero-length
        // read still happens and closes the stream.
        if (poll(fds, 2, -1) < 0) break;
        if (outOpen && fds[0].revents) sDrain(out[0], result.out, outOpen);
        if (errOpen && fds[1].revents) sDrain(err[0], result.err, errOpen);
        // watch runs after every poll round, including the round that only sees end of file, and
        // gets everything collected so far.
        if (watch) watch(pid, result);
    }
    close(out[0]);
    close(err[0]);
    // The child is reaped only after both pipes have closed.
    if (pid > 0) result.status = sStatus(pid);
    return result;
}

ToolResult RunOnTerminal(const std::vector<std::string>& args,
                         const std::vector<std::string>& environment) {
    ToolResult result;
    if (args.empty()) return result;
    const std::vector<std::string> env = sEnvironment(environment);
    std::vector<char*> argv = sPointers(args), envp = sPointers(env);
    int master = -1;
    // forkpty gives the child the terminal as its standard input, output and error, so stderr text
    // ends up in out as well.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return result;
    if (pid == 0) {
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0)
            result.out.append(buffer, size_t(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break; // EIO once the program and its terminal are gone
    }
    close(master);
    result.status = sStatus(pid);
    return result;
}

// No environment is given, so execv passes this process's environment unchanged; empty args leave
// pid_ at -1 and started() false.
BackgroundTool::BackgroundTool(const std::vector<std::string>& args) {
    if (args.empty()) return;
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
}

// After SIGTERM the destructor blocks in waitpid until the program has exited.
BackgroundTool::~BackgroundTool() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

// Checks every 20 ms: a timeoutMs of 5000 gives up to 250 sleeps, followed by one last check after
// the loop.
bool WaitForFile(const std::string& path, int timeoutMs) {
    struct stat info;
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (stat(path.c_str(), &info) == 0) return true;
        usleep(20 * 1000);
    }
    return stat(path.c_str(), &info) == 0;
}
