#pragma once
// The desktop shell: the one window "main" with its web view showing the
// embedded page, the command bridge into `dispatch_command`, event delivery
// into the page and the native dialogs. Everything here runs on the GTK main
// thread unless a function says otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/gobject_ptr.h"
#include "commands/dispatch.h"
#include "commands/worker_pool.h"
#include "lib/app_state.h"

namespace korvale::app {

class Shell {
 public:
  Shell();
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Creates the window and starts loading the start page. Commands are held
  // back until `serve`.
  // `on_close` runs when the user closes the window, just before the process
  // ends at once.
  void create_window(std::function<void()> on_close);
  // From now on page commands go to `dispatch_command` with `ctx`, which must
  // live until the process exits.
  void serve(const AppState& ctx);

  // Queues an event for the page; delivered in order on the main thread.
  // Any thread. A delivery failure is ignored.
  void emit(std::string_view name, const nlohmann::json& payload);

  // Once the page has loaded and answered a command, writes a PNG of the
  // visible page to `path` and exits (0 on success). For smoke tests.
  void snapshot_when_ready(std::string path);

 private:
  struct ReplyUnref {
    void operator()(WebKitScriptMessageReply* reply) const {
      webkit_script_message_reply_unref(reply);
    }
  };
  struct PendingReply {
    std::unique_ptr<WebKitScriptMessageReply, ReplyUnref> reply;
    GObjectPtr<JSCContext> context;
  };
  struct QueuedEvent {
    std::string name;
    std::string payload;  // compact JSON
  };

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);

  void handle_message(const std::string& text, PendingReply pending);
  void invoke(const std::string& name, const nlohmann::json& args, PendingReply pending);
  // Main thread: answers the call `id` (if still pending).
  void answer(std::uint64_t id, const std::string& reply_json);
  void answer_now(PendingReply& pending, const std::string& reply_json);
  void deliver_events();
  void maybe_snapshot();
  [[noreturn]] void exit_now(int code);

  const AppState* ctx_ = nullptr;
  std::function<void()> on_close_;
  WorkerPool workers_{8};

  GtkWidget* window_ = nullptr;  // owned by GTK once shown
  WebKitWebView* view_ = nullptr;
  GObjectPtr<WebKitUserContentManager> content_manager_;
  GObjectPtr<WebKitWebContext> web_context_;
  std::string csp_;

  // Calls waiting for an asynchronous command's reply (main thread only).
  std::uint64_t next_call_ = 1;
  std::map<std::uint64_t, PendingReply> pending_;

  std::mutex events_mutex_;
  std::deque<QueuedEvent> events_;
  bool delivery_scheduled_ = false;

  std::optional<std::string> snapshot_path_;
  bool page_loaded_ = false;
  bool command_answered_ = false;
  bool snapshot_started_ = false;
};

}  // namespace korvale::app
