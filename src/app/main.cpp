// The desktop program: logger, event loop, web view, set-up on the command
// thread, then the window, and the page's commands are served until the
// window closes.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/dialogs.h"
#include "app/glib_log.h"
#include "app/shell.h"
#include "app/window_icon.h"
#include "lib/app_state.h"
#include "lib/logger.h"
#include "platform/allocator.h"
#include "platform/folders.h"
#include "startup/setup.h"

namespace {

using korvale::app::Shell;

[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Nothing runs at exit: the command thread, the workers and the web view's
  // threads may still be busy, and no static destructor may wait on them.
  _exit(code);
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  end_process(1);
}

struct Program {
  Shell shell;
  // Written once by the set-up job on the command thread and used there; the
  // main thread closes its database when the window closes.
  std::optional<korvale::AppState> state;
};

// Runs `job` on the main thread. Any thread.
void run_on_main(std::function<void()> job) {
  using Job = std::function<void()>;
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<Job*>(data))();
        return G_SOURCE_REMOVE;
      },
      std::make_unique<Job>(std::move(job)).release(),
      +[](gpointer data) { delete static_cast<Job*>(data); });
}

// Main thread, once set-up has ended: the window when it succeeded, else the
// failure; a second process shows its refusal before any window exists.
void finish_start(Program* program, std::optional<korvale::Error> failure) {
  if (!failure) {
    // Set-up wrote the state before it posted this call, so it is complete here.
    program->shell.show_window([program] {
      korvale::close_for_exit(*program->state);
      std::fflush(stdout);
    });
    return;
  }
  const std::string message =
      "Failed to setup app: error encountered during setup hook: " + failure->message();
  // Another process holding the data folder is the one start-up failure a
  // user who started the program from a launcher must see: it gets a message box.
  if (!failure->message().starts_with(korvale::kDataFolderInUse)) fatal(message);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  korvale::app::show_startup_error(failure->message(), [] { end_process(1); });
}

// Runs once the event loop is up: the web view starts loading the page while
// set-up runs as the first job on the command thread, so every page command
// finds the state ready.
gboolean on_ready(gpointer data) {
  auto* program = static_cast<Program*>(data);
  program->shell.create_view();
  if (const char* snapshot = std::getenv("KORVALE_SMOKE_SNAPSHOT");
      snapshot != nullptr && *snapshot != '\0') {
    program->shell.snapshot_when_ready(snapshot);
    if (const char* leave = std::getenv("KORVALE_SMOKE_LEAVE_TO"); leave != nullptr) {
      program->shell.try_leaving_before_snapshot(leave);
    }
  }

  program->shell.post_command_job([program] {
    korvale::SetupOptions options;
    options.emit = korvale::EventSink(
        [shell = &program->shell](std::string_view name, const nlohmann::json& payload) {
          shell->emit(name, payload);
        });
    auto state = korvale::setup_app(std::move(options));
    std::optional<korvale::Error> failure;
    if (state) {
      program->state.emplace(std::move(*state));
      program->shell.serve(*program->state);
    } else {
      failure = state.error();
    }
    run_on_main([program, failure] { finish_start(program, failure); });
  });
  return G_SOURCE_REMOVE;
}

// SIGTERM or SIGINT (a logout, a kill, Ctrl+C in a terminal) ends the program
// as closing the window does, so the database is checkpointed and closed.
gboolean on_stop_signal(gpointer data) {
  static_cast<Program*>(data)->shell.exit_now(0);
}

}  // namespace

int main(int argc, char** argv) {
  korvale::limit_allocator_arenas();
  auto log_folder = korvale::log_dir();
  if (!log_folder) fatal("error while running Korvale: " + korvale::error_text(log_folder.error()));
  auto logger = korvale::Logger::open(*log_folder);
  if (!logger) fatal("error while running Korvale: " + korvale::error_text(logger.error()));
  korvale::install_logger(*logger);
  korvale::app::route_glib_log_to_logger();

  if (!gtk_init_check(&argc, &argv)) {
    fatal("error while running Korvale: failed to initialize GTK (no display available)");
  }
  korvale::app::set_default_window_icon();

  // Lives until the process ends with _exit; nothing is torn down.
  auto* program = std::make_unique<Program>().release();
  g_unix_signal_add(SIGTERM, on_stop_signal, program);
  g_unix_signal_add(SIGINT, on_stop_signal, program);
  g_idle_add(on_ready, program);
  gtk_main();
  return 0;
}
