// Ctrl+C and SIGTERM reach a program that used a link server as they would
// have without it: the program is a child (server_signal_child) that runs a
// server on the test's emulated module, then waits for the test's signal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ServerLinkFixture.h"

extern char** environ;

namespace serverlink {
namespace {

struct Child {
    pid_t pid = -1;
    int out = -1; // its standard output
};

// Starts the child under the emulated bus (preload library, inherited
// UMOCKDEV_DIR).
Child sStart(const std::vector<std::string>& args) {
    std::vector<std::string> env = {"LD_PRELOAD=libumockdev-preload.so.0"};
    std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
    if (const char* given = getenv("ASAN_OPTIONS")) asan += std::string(":") + given;
    env.push_back(asan);
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "LD_PRELOAD=", 11) && strncmp(*e, "ASAN_OPTIONS=", 13)) env.push_back(*e);
    std::vector<std::string> all = {SIGNAL_CHILD_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        // The test's own handlers must not be what the child starts with.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(pipeFds[1]);
    child.out = pipeFds[0];
    return child;
}

// What the child printed up to its "ready" line, or until it ended.
std::string sAwaitReady(const Child& child) {
    std::string text;
    char c;
    while (text.find("ready\n") == std::string::npos) {
        pollfd ready = {child.out, POLLIN, 0};
        if (poll(&ready, 1, 30000) <= 0 || read(child.out, &c, 1) != 1) break;
        text += c;
    }
    return text;
}

// The child's wait status; it is killed when it outlives the bound.
int sAwaitEnd(const Child& child) {
    int status = 0;
    for (int waited = 0; waited < 10000; waited += 10) {
        if (waitpid(child.pid, &status, WNOHANG) == child.pid) return status;
        usleep(10000);
    }
    kill(child.pid, SIGKILL);
    waitpid(child.pid, &status, 0);
    return -1;
}

TEST_F(ServerLink, SignalsReachTheProgramAsWithoutAServer) {
    struct Case {
        const char* phase;
        bool ownHandler;
        int signal;
    } cases[] = {
        {"ended", false, SIGINT},
        {"ended", false, SIGTERM},
        {"ended", true, SIGINT},
        {"ended", true, SIGTERM},
        // Last: a child killed while it holds the emulated device leaves it
        // unusable for the next one.
        {"serving", false, SIGINT},
    };
    char serial[16];
    snprintf(serial, sizeof serial, "%08X", kSerial);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.phase) + (c.ownHandler ? ", own handler, " : ", ") +
                     strsignal(c.signal));
        std::vector<std::string> args = {serial, c.phase};
        if (c.ownHandler) args.push_back("own-handler");
        Child child = sStart(args);
        ASSERT_GT(child.pid, 0);
        std::string said = sAwaitReady(child);
        ASSERT_NE(std::string::npos, said.find("ready\n")) << said;
        ASSERT_EQ(0, kill(child.pid, c.signal));
        int status = sAwaitEnd(child);
        close(child.out);
        ASSERT_NE(-1, status) << "the signal did not end it";
        if (c.ownHandler) {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(3, WEXITSTATUS(status)) << "its own handler ran";
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(c.signal, WTERMSIG(status));
        }
    }
}

} // namespace
} // namespace serverlink
