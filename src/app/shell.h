#pragma once
// The desktop shell: the one window "main" with its web view showing the
// embedded page, the command bridge into `dispatch_command`, event delivery
// into the page and the native dialogs. Everything here runs on the GTK main
// thread unless a function says otherwise; the page's commands run on a
// command thread of their own, so that one that waits (a keyring that does not
// answer) never stops the window from painting or closing.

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
#include "common/serial_executor.h"
#include "lib/app_state.h"

namespace korvale::app {

class Shell {
 public:
  Shell();
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Builds the web view and starts loading the start page, so the web process
  // starts while the core sets up. No window is shown yet; the page's commands
  // wait on the command thread for what is posted before them.
  void create_view();
  // Creates the window "main" around the view and shows it. `on_close` runs
  // when the user closes the window, just before the process ends at once.
  void show_window(std::function<void()> on_close);

  // Runs `job` on the command thread after every command and job posted before
  // it. Any thread.
  void post_command_job(std::function<void()> job);
  // Command thread only: from now on page commands go to `dispatch_command`
  // with `ctx`, which must live until the process exits.
  void serve(const AppState& ctx);

  // Queues an event for the page; delivered in order on the main thread.
  // Any thread. A delivery failure is ignored.
  void emit(std::string_view name, const nlohmann::json& payload);

  // Once the page has loaded and answered a command, writes a PNG of the
  // visible page to `path` and exits (0 on success). For smoke tests.
  void snapshot_when_ready(std::string path);
  // Before that snapshot, has the page's script try to leave for `uri` by
  // setting `location`, and prints the address the view shows
  // afterwards on standard output. For smoke tests.
  void try_leaving_before_snapshot(std::string uri);

  // Main thread: runs the window's `on_close` (when it is shown) and ends the
  // process at once with `code`.
  [[noreturn]] void exit_now(int code);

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
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                                  WebKitHitTestResult* hit, gpointer self);

  void handle_message(const std::string& text, PendingReply pending);
  void invoke(const std::string& name, const nlohmann::json& args, PendingReply pending);
  // Main thread: answers the call `id` (if still pending).
  void answer(std::uint64_t id, const std::string& reply_json);
  void answer_now(PendingReply& pending, const std::string& reply_json);
  void deliver_events();
  void maybe_snapshot();

  std::function<void()> on_close_;
  WorkerPool workers_{8};

  // The page's main-thread commands, one at a time in the order they came.
  SerialExecutor commands_;
  const AppState* ctx_ = nullptr;  // command thread only

  GtkWidget* window_ = nullptr;  // owned by GTK once shown
  WebKitWebView* view_ = nullptr;
  GObjectPtr<WebKitUserContentManager> content_manager_;
  GObjectPtr<WebKitWebContext> web_context_;
  std::string csp_;
  std::string start_uri_;

  // Calls waiting for a reply (main thread only).
  std::uint64_t next_call_ = 1;
  std::map<std::uint64_t, PendingReply> pending_;

  std::mutex events_mutex_;
  std::deque<QueuedEvent> events_;
  bool delivery_scheduled_ = false;

  std::optional<std::string> snapshot_path_;
  std::optional<std::string> leave_to_;
  bool page_loaded_ = false;
  bool command_answered_ = false;
  bool snapshot_started_ = false;
};

}  // namespace korvale::app
