#pragma once
// The native dialogs the page may ask for. Main thread only; each answers
// through its callback once the user has closed the dialog.

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

namespace korvale::app {

// A warning box with OK and Cancel; `done(true)` exactly when OK was pressed.
// Message and title are shown as plain text.
void show_confirm(GtkWindow* parent, const std::string& message, const std::string& title,
                  std::function<void(bool)> done);

// A chooser for one folder; `done` gets its path, or nullopt when cancelled.
void show_folder_picker(GtkWindow* parent, const std::string& title,
                        std::function<void(std::optional<std::string>)> done);

// An error box with one button, shown on its own before the program has a
// window (a start-up refusal); `done` runs once it is dismissed in any way.
void show_startup_error(const std::string& message, std::function<void()> done);

}  // namespace korvale::app
