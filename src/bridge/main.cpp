// main.cpp — tolvo-mcp, the MCP server that agent clients start: it finds or starts Tolvo Desktop and relays
// MCP lines between its standard streams and Tolvo's agent socket.
//
// Start-up: "--version" as the first argument prints the version and ends. Otherwise one connection attempt; when
// it fails for any reason the sibling tolvo-desktop is started and the bridge tries again every 300 ms until 45
// seconds after the start. Standard input is not read before the connection exists, so the client's first request
// waits in the pipe. Every start-up failure is logged once and ends the program with status 1; standard output
// carries nothing but relayed lines and the bridge's own -32603 answers.
//
// The bridge also ends when the process that started it dies, even while something else keeps its standard input
// open: the kernel signals it (PR_SET_PDEATHSIG), and since that signal also comes when only the thread that
// started it ends, the handler ends the program only when the parent process has changed.
//
// One thread throughout; the event loop of the relay is poll(2).
#include "bridge/endpoint.h"
#include "bridge/launch.h"
#include "bridge/relay.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr std::string_view version_line = "tolvo-mcp 0.1.0\n";
constexpr auto wait_for_gateway = std::chrono::seconds(45);
constexpr auto retry_interval = std::chrono::milliseconds(300);

volatile pid_t parent_at_start = 0;

void on_parent_death(int) {
    if (::getppid() != parent_at_start) ::_exit(0);
}

void watch_parent() {
    parent_at_start = ::getppid();
    struct sigaction action {};
    action.sa_handler = on_parent_death;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGRTMIN, &action, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGRTMIN);
    if (::getppid() != parent_at_start) ::_exit(0);  // died before the watch was set
}

int run_bridge() {
    const char* home = std::getenv("HOME");
    auto first = bridge::connect_to_app(home);
    if (first) return bridge::relay(std::move(first).value());

    if (auto launched = bridge::launch_app(); !launched) {
        bridge::log_line(launched.error());
        return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait_for_gateway;
    std::string last_error;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(retry_interval);
        auto next = bridge::connect_to_app(home);
        if (next) return bridge::relay(std::move(next).value());
        last_error = next.error();
    }
    bridge::log_line("Tolvo Desktop did not accept the connection (" + last_error +
                     "). Is agent access possible in this version of Tolvo?");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        return ::write(STDOUT_FILENO, version_line.data(), version_line.size()) < 0 ? 1 : 0;
    }
    ::signal(SIGPIPE, SIG_IGN);
    watch_parent();
    return run_bridge();
}
