#include "app/dialogs.h"

#include <memory>

#include "app/gobject_ptr.h"
#include "startup/static_config.h"

namespace korvale::app {
namespace {

template <class F>
void destroy_callback(gpointer data, GClosure*) {
  delete static_cast<F*>(data);
}

}  // namespace

void show_confirm(GtkWindow* parent, const std::string& message, const std::string& title,
                  std::function<void(bool)> done) {
  // "%s" keeps the message plain text: no markup, no format directives.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_WARNING, GTK_BUTTONS_OK_CANCEL, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  using Done = std::function<void(bool)>;
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        (*static_cast<Done*>(data))(response == GTK_RESPONSE_OK);
        gtk_widget_destroy(GTK_WIDGET(self));
      }),
      std::make_unique<Done>(std::move(done)).release(), destroy_callback<Done>, GConnectFlags{});
  gtk_widget_show(dialog);
}

void show_startup_error(const std::string& message, std::function<void()> done) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(kWindowTitle).c_str());
  gtk_window_set_role(GTK_WINDOW(dialog), "startup-error");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // The process waits until the box is dismissed, so it must stay findable:
  // GTK leaves a message box out of the taskbar, and one without a parent
  // slips behind the other process's window once that is activated.
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(dialog), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // An urgency hint set before the window is mapped never reaches the X server.
  g_signal_connect(dialog, "map-event",
                   G_CALLBACK(+[](GtkWidget* self, GdkEvent*, gpointer) -> gboolean {
                     gtk_window_set_urgency_hint(GTK_WINDOW(self), TRUE);
                     return FALSE;
                   }),
                   nullptr);
  using Done = std::function<void()>;
  // Closing the box by its title bar answers too (GTK_RESPONSE_DELETE_EVENT).
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog*, gint, gpointer data) { (*static_cast<Done*>(data))(); }),
      std::make_unique<Done>(std::move(done)).release(), destroy_callback<Done>, GConnectFlags{});
  gtk_window_present(GTK_WINDOW(dialog));
}

void show_folder_picker(GtkWindow* parent, const std::string& title,
                        std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  using Done = std::function<void(std::optional<std::string>)>;
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer data) {
        std::optional<std::string> path;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self))) {
            path = name;
            g_free(name);
          }
        }
        (*static_cast<Done*>(data))(std::move(path));
        // The reference taken at creation ends after this emission.
        g_idle_add(
            +[](gpointer object) -> gboolean {
              g_object_unref(object);
              return G_SOURCE_REMOVE;
            },
            self);
      }),
      std::make_unique<Done>(std::move(done)).release(), destroy_callback<Done>, GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace korvale::app
