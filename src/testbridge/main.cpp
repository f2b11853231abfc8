// korvale-testbridge: the same AppState and command dispatcher as the desktop
// program, served over loopback HTTP for browser tests. Test infrastructure
// only; the product never starts it.
//
//   korvale-testbridge [--port N] [--data-dir DIR] [--memory-credentials]
//
// Prints "LISTENING http://127.0.0.1:<port>/ <token>" once ready; ends when
// standard input closes or on SIGTERM or SIGINT, with the database closed.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lib/logger.h"
#include "platform/allocator.h"
#include "platform/folders.h"
#include "secrets/credential_store.h"
#include "startup/setup.h"
#include "testbridge/bridge_server.h"
#include "testbridge/event_hub.h"

namespace {

struct Arguments {
  int port = 0;
  std::optional<std::filesystem::path> data_dir;
  bool memory_credentials = false;
};

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr,
               "korvale-testbridge: %s\n"
               "usage: korvale-testbridge [--port N] [--data-dir DIR] [--memory-credentials]\n",
               message.c_str());
  std::exit(2);
}

Arguments parse_arguments(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long port = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || port < 0 || port > 65535) usage_error("bad port");
      args.port = static_cast<int>(port);
    } else if (arg == "--data-dir" && i + 1 < argc) {
      args.data_dir = std::filesystem::path(argv[++i]);
    } else if (arg == "--memory-credentials") {
      args.memory_credentials = true;
    } else {
      usage_error("unknown argument " + arg);
    }
  }
  return args;
}

// Waits until standard input reaches its end or SIGTERM/SIGINT arrives.
void wait_for_end(const sigset_t& signals) {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  char buffer[256];
  for (;;) {
    timespec no_wait{0, 0};
    if (sigtimedwait(&signals, nullptr, &no_wait) > 0) return;
    int ready = poll(&input, 1, 200);
    if (ready > 0) {
      if ((input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (input.revents & POLLIN) == 0)
        return;
      ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  korvale::limit_allocator_arenas();
  Arguments args = parse_arguments(argc, argv);

  // SIGTERM and SIGINT are taken synchronously by the main thread; block them
  // before any other thread starts so that none of those receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  korvale::SetupOptions options;
  options.data_dir = args.data_dir;
  // Logs go to DIR/logs, else to the desktop program's log folder; standard
  // output carries only the start line, for whoever parses it.
  auto log_folder = args.data_dir ? korvale::Result<std::filesystem::path>(*args.data_dir / "logs")
                                  : korvale::log_dir();
  if (!log_folder) {
    std::fprintf(stderr, "korvale-testbridge: %s\n",
                 korvale::error_text(log_folder.error()).c_str());
    return 1;
  }
  auto logger = korvale::Logger::open(*log_folder, {.to_stdout = false});
  if (!logger) {
    std::fprintf(stderr, "korvale-testbridge: %s\n", korvale::error_text(logger.error()).c_str());
    return 1;
  }
  korvale::install_logger(*logger);
  if (args.memory_credentials)
    options.credentials = std::make_shared<korvale::MemoryCredentialStore>();

  korvale::testbridge::EventHub events;
  options.emit =
      korvale::EventSink([&events](std::string_view name, const nlohmann::json& payload) {
        events.publish(name, payload);
      });
  auto state = korvale::setup_app(std::move(options));
  if (!state) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                 state.error().message().c_str());
    return 1;
  }

  const std::string token = korvale::testbridge::random_token();
  korvale::testbridge::BridgeServer server(*state, events, token);
  auto port = server.bind(args.port);
  if (!port) {
    std::fprintf(stderr, "korvale-testbridge: %s\n", korvale::error_text(port.error()).c_str());
    return 1;
  }
  std::thread serving([&server] { server.serve(); });
  std::printf("LISTENING http://127.0.0.1:%d/ %s\n", *port, token.c_str());
  std::fflush(stdout);

  wait_for_end(signals);
  server.stop();
  serving.join();
  korvale::close_for_exit(*state);
  std::fflush(stdout);
  std::fflush(stderr);
  // Runs and asynchronous commands may still be working; like the desktop
  // program, end at once rather than wait for them.
  _exit(0);
}
