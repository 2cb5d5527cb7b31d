/*
 * Runs the sharing tool as a child process and follows it through three files that share one
 * per-instance base path: a ready file that the tool writes once it shares a module, and files
 * that capture its standard output and standard error. The constructor builds the argument list
 * and the environment, then forks and execs the tool. awaitShared polls for the ready file, and
 * stop signals the child and reaps it. The destructor kills a child that is still running and
 * removes the three files. pid_ becomes -1 once the child is reaped, so a later stop returns -2
 * and the destructor sends no signal.
 */
#include "SharingTool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

int gCounter = 0;

std::string sRead(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

std::vector<std::string> EmulatedBusEnvironment() {
    // A sanitizer build of the child must accept the preload library first.
    std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
    // The test's own options follow the forced entry, so "detect_leaks=0" yields
    // "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0".
    if (const char* given = getenv("ASAN_OPTIONS")) asan += std::string(":") + given;
    return {"LD_PRELOAD=libumockdev-preload.so.0", asan};
}

SharingTool::SharingTool(const std::vector<std::string>& options) {
    // The pid and a per-process counter keep names apart: the second tool in process 4242 gets
    // /tmp/vzshare-test-4242-1.
    base_ = "/tmp/vzshare-test-" + std::to_string(getpid()) + "-" + std::to_string(gCounter++);
    std::vector<std::string> args = {VZSHARE_PATH, "--ready-file", base_ + ".ready"};
    args.insert(args.end(), options.begin(), options.end());
    // Removing a leftover ready file keeps awaitShared from reading one written by an earlier run
    // with the same base.
    unlink((base_ + ".ready").c_str());

    std::vector<std::string> env = EmulatedBusEnvironment();
    // The inherited LD_PRELOAD and ASAN_OPTIONS are skipped because the emulated-bus entries
    // already carry merged versions, so each name appears once.
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "LD_PRELOAD=", 11) && strncmp(*e, "ASAN_OPTIONS=", 13)) env.push_back(*e);
    std::vector<char*> argv, envp;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int out = open((base_ + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open((base_ + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        execve(argv[0], argv.data(), envp.data());
        // This is reached only when execve fails, and the status 127 then ends up in stop's
        // result.
        _exit(127);
    }
    // The child holds its own duplicates, so the parent's copies are no longer needed.
    close(out);
    close(err);
}

SharingTool::~SharingTool() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (const char* suffix : {".ready", ".out", ".err"})
        unlink((base_ + suffix).c_str());
}

bool SharingTool::awaitShared(SharedModule* shared, int timeoutMs) {
    std::string ready = base_ + ".ready";
    // The loop polls every 10 ms, so the default of 20000 means up to 2000 checks.
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (access(ready.c_str(), F_OK) == 0) {
            std::istringstream in(sRead(ready));
            // The ready file holds the serial, address and port separated by whitespace, and the
            // result is false if any of them fails to parse.
            return static_cast<bool>(in >> shared->serial >> shared->address >> shared->port);
        }
        // If the child has already exited, it is reaped here and pid_ is cleared so that the
        // destructor sends no kill.
        if (pid_ <= 0 || waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        usleep(10000);
    }
    return false;
}

int SharingTool::stop(int signal, int timeoutMs) {
    if (pid_ <= 0) return -2;
    kill(pid_, signal);
    int status = 0;
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // Returns the exit code for a normal exit and -1 for a death by signal.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        usleep(10000);
    }
    // On timeout the child is force-killed and reaped before -2 is returned, so no zombie is left
    // behind.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -2;
}

std::string SharingTool::out() const {
    return sRead(base_ + ".out");
}

std::string SharingTool::err() const {
    return sRead(base_ + ".err");
}
