// vzupdate-server: a local update server answering the tool's query protocol
// from a directory of BIRD files (see BuildCatalogue.h for the layout).
#include "BuildCatalogue.h"
#include "OptionTable.h"
#include "ReadyFile.h"
#include "UpdateService.h"

#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Command-line settings. A port of 0 asks the system for a free port, and `faults` is filled by
// the Fault_Table entries.
struct Options {
    std::string root;
    std::string bind = "127.0.0.1";
    int port = 0;
    std::string path = "/cgi/u";
    std::string ready_file;
    std::string tls_cert;
    std::string tls_key;
    std::string recovery;
    FaultSwitch faults;
    bool quiet = false;
};

// The body, then filler ("A", which also reads as base64) until the client hangs up.
void sServeEndless(const ServiceReply& reply, httplib::Response& response) {
    // The body is copied into a shared string because the provider lambda is stored and called
    // after this function returns.
    auto body = std::make_shared<std::string>(reply.body);
    int pace = reply.trickle_ms;
    response.set_chunked_content_provider(
        "text/plain", [body, pace](size_t offset, httplib::DataSink& sink) {
            // Trickle: each call sleeps, then writes one byte, taken from the body at `offset` or
            // 'A' once past it. Returning the write's result lets a failed write end the stream.
            if (pace > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(pace));
                char c = offset < body->size() ? (*body)[offset] : 'A';
                return sink.write(&c, 1);
            }
            // Without a pace, the rest of the body goes out in one write, then each later call
            // writes 64 KiB of filler, with no end.
            if (offset < body->size())
                return sink.write(body->data() + offset, body->size() - offset);
            static const std::string filler(65536, 'A');
            return sink.write(filler.data(), filler.size());
        });
}

void sServe(const BuildCatalogue& catalogue, const Options& o, const httplib::Request& request,
            httplib::Response& response) {
    std::map<std::string, std::string> query;
    // If a key is repeated, emplace keeps the first value in the multimap's order and ignores
    // later ones.
    for (const auto& [key, value] : request.params)
        query.emplace(key, value);
    ServiceReply reply = UpdateService_Handle(catalogue, query, o.faults);
    // The log line is printed before any delay, so a slow reply shows up in the log at once.
    if (!o.quiet) fprintf(stderr, "GET %s -> %d\n", request.target.c_str(), reply.status);
    // Slow: the handler thread sleeps before the status or any byte is sent.
    if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
    response.status = reply.status;
    // Endless and trickle replies are streamed without a length. At most one of these timing
    // fields is set, because only one fault plays at a time.
    if (reply.endless || reply.trickle_ms > 0) {
        sServeEndless(reply, response);
        return;
    }
    // With no stall, the whole body is sent at once with its length.
    if (reply.stall_ms <= 0) {
        response.set_content(reply.body, "text/plain");
        return;
    }
    auto body = std::make_shared<std::string>(reply.body);
    int stall = reply.stall_ms;
    // Stall: the full length is declared up front. The first call (offset 0) writes the first
    // half; the next call sleeps, then writes from its offset to the end. An 11-byte body goes out
    // as 5 bytes, a pause, then 6 bytes.
    response.set_content_provider(
        body->size(), "text/plain", [body, stall](size_t offset, size_t, httplib::DataSink& sink) {
            size_t half = body->size() / 2;
            if (offset == 0) return sink.write(body->data(), half);
            std::this_thread::sleep_for(std::chrono::milliseconds(stall));
            return sink.write(body->data() + offset, body->size() - offset);
        });
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    using namespace simcommon;
    const Program program{
        "vzupdate-server",
        "--root DIR [options]",
        "Serves DIR/<SERIAL>/<build>.bird to the updater. The port is printed and, with\n"
        "--ready-file, written to FILE once the server accepts connections. Recovery\n"
        "requests are answered from the lines \"W0 W1 W2 W3 SERIAL BUILD\" of the\n"
        "recovery file.",
        {
            TextOption("--root", "DIR", "the builds to serve", o.root),
            NumberOption("--port", "N", "the port (default 0: a free one)", o.port, 65535),
            TextOption("--bind", "ADDR", "the address to listen on (default 127.0.0.1)", o.bind),
            TextOption("--path", "PATH", "the request path (default /cgi/u)", o.path),
            TextOption("--ready-file", "FILE", "write the port to FILE once serving", o.ready_file),
            TextOption("--recovery", "FILE", "the chip table (default DIR/.recovery)", o.recovery),
            TextOption("--tls-cert", "PEM", "serve HTTPS with this certificate (and --tls-key)",
                       o.tls_cert),
            TextOption("--tls-key", "PEM", "the certificate's key", o.tls_key),
            TextOption("--fault-op", "OP",
                       "play the fault on one request kind only\n(hi qu bird builds fix ent_jwt)",
                       o.faults.op),
            SwitchOption("--quiet", "do not log requests", o.quiet),
        },
        Fault_Table(o.faults),
        true};
    // A status of 0 or more means parsing ends the run, and that status becomes the exit code; a
    // negative one lets the server start.
    if (int status = ParseCommandLine(program, argc, argv); status >= 0) return status;
    if (o.root.empty()) return Refuse(program, "--root is required");
    // Either both TLS files are given or neither is.
    if (o.tls_cert.empty() != o.tls_key.empty())
        return Refuse(program, "--tls-cert and --tls-key go together");
    std::error_code ec;
    // The error_code overload turns an unreadable path into "not a directory" instead of an
    // exception.
    if (!std::filesystem::is_directory(o.root, ec)) {
        fprintf(stderr, "vzupdate-server: %s is not a directory\n", o.root.c_str());
        return 1;
    }

    // Stop cleanly on SIGINT/SIGTERM: a waiter thread, not a handler, stops the server.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The signals are blocked before any thread starts, so every later thread (the server's
    // workers and the waiter) inherits the mask. SIGINT and SIGTERM then stay pending for sigwait
    // instead of killing the process.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A write to a client that has hung up then fails with an error instead of ending the process,
    // which matters for the never-ending replies.
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<httplib::Server> server;
    if (o.tls_cert.empty())
        server = std::make_unique<httplib::Server>();
    else
        server = std::make_unique<httplib::SSLServer>(o.tls_cert.c_str(), o.tls_key.c_str());
    // This catches a TLS server whose certificate or key could not be set up.
    if (!server->is_valid()) {
        fprintf(stderr, "vzupdate-server: cannot set up the server (certificate?)\n");
        return 1;
    }

    BuildCatalogue catalogue(o.root, o.recovery);
    // The handler captures `catalogue` and `o` by reference; both live in main, which stays inside
    // listen for as long as requests are served.
    server->Get(o.path, [&](const httplib::Request& request, httplib::Response& response) {
        sServe(catalogue, o, request, response);
    });

    int port = o.port;
    // bind_to_any_port returns the chosen port, or a value of 0 or below on failure. A failed
    // bind_to_port is mapped to -1, so one check covers both.
    if (port == 0)
        port = server->bind_to_any_port(o.bind);
    else if (!server->bind_to_port(o.bind, port))
        port = -1;
    if (port <= 0) {
        fprintf(stderr, "vzupdate-server: cannot bind %s:%d\n", o.bind.c_str(), o.port);
        return 1;
    }
    printf("vzupdate-server: serving %s on %s://%s:%d%s\n", o.root.c_str(),
           o.tls_cert.empty() ? "http" : "https", o.bind.c_str(), port, o.path.c_str());
    // The flush lets a parent reading stdout through a pipe see the port at once.
    fflush(stdout);
    // The ready file is written only after the bind, so once it exists the listening socket
    // already queues connections.
    if (!o.ready_file.empty() && !WriteReadyFile(o.ready_file, std::to_string(port) + "\n")) {
        fprintf(stderr, "vzupdate-server: cannot write %s\n", o.ready_file.c_str());
        return 1;
    }

    std::atomic<bool> listenEnded{false};
    // The waiter blocks in sigwait until SIGINT or SIGTERM arrives, then stops the server.
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        // A stop that comes before listening begins is lost, and the server
        // would then listen for good: stop it once it runs.
        while (!server->is_running() && !listenEnded)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server->stop();
    });
    // This blocks until stop() is called or listening fails.
    server->listen_after_bind();
    listenEnded = true;
    if (waiter.joinable()) {
        // listen ended on its own: wake the waiter.
        pthread_kill(waiter.native_handle(), SIGTERM);
        waiter.join();
    }
    return 0;
}
