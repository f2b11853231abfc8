// The desktop program: logger, event loop, window, set-up, then the page's
// commands are served until the window closes.

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/shell.h"
#include "lib/app_state.h"
#include "lib/logger.h"
#include "lib/setup.h"
#include "platform/folders.h"

namespace {

using korvale::app::Shell;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

struct Program {
  Shell shell;
  std::optional<korvale::AppState> state;
};

// Runs once the event loop is up: the window first (it starts loading the
// page), then the set-up step; commands are served only after it.
gboolean on_ready(gpointer data) {
  auto* program = static_cast<Program*>(data);
  program->shell.create_window([] { std::fflush(stdout); });
  if (const char* snapshot = std::getenv("KORVALE_SMOKE_SNAPSHOT");
      snapshot != nullptr && *snapshot != '\0') {
    program->shell.snapshot_when_ready(snapshot);
  }

  korvale::SetupOptions options;
  options.emit = korvale::EventSink(
      [shell = &program->shell](std::string_view name, const nlohmann::json& payload) {
        shell->emit(name, payload);
      });
  auto state = korvale::setup_app(std::move(options));
  if (!state) {
    fatal("Failed to setup app: error encountered during setup hook: " + state.error().message());
  }
  program->state.emplace(std::move(*state));
  program->shell.serve(*program->state);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  auto log_folder = korvale::log_dir();
  if (!log_folder) fatal("error while running Korvale: " + korvale::error_text(log_folder.error()));
  auto logger = korvale::Logger::open(*log_folder);
  if (!logger) fatal("error while running Korvale: " + korvale::error_text(logger.error()));
  korvale::install_logger(*logger);

  if (!gtk_init_check(&argc, &argv)) {
    fatal("error while running Korvale: failed to initialize GTK (no display available)");
  }

  // Lives until the process ends with _exit; nothing is torn down.
  auto* program = std::make_unique<Program>().release();
  g_idle_add(on_ready, program);
  gtk_main();
  return 0;
}
