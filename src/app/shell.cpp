/*
 * Hosts the app's page in a WebKit view and connects it to the core. create_view builds the web
 * context, serves the page's files from memory under the custom scheme, injects the bridge script
 * and starts loading, all before show_window puts the view into a window. Page messages arrive on
 * the main thread through on_script_message and handle_message. Commands go to the command thread
 * and dialogs to the dialog helpers, and each pending reply is kept in pending_ by id until answer
 * settles it on the main thread. Events from any thread are queued under events_mutex_ and drained
 * by one idle callback, and in snapshot mode maybe_snapshot waits for both a finished load and a
 * first successful answer.
 */
#include "app/shell.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/dialogs.h"
#include "common/json_reader.h"
#include "lib/event_sink.h"
#include "lib/logger.h"
#include "platform/folders.h"
#include "startup/static_config.h"
#include "startup/web_assets.h"

namespace korvale::app {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// kScheme is registered with the web context in create_view, and kOrigin is the prefix the view's
// URI must have before a script message is served.
constexpr char kScheme[] = "korvale";
constexpr char kOrigin[] = "korvale://localhost/";
constexpr char kHandlerName[] = "korvale";
constexpr char kShellLogTarget[] = "app_lib::shell";

// Defines `window.__KORVALE__` before the page's own script runs. Calls go to
// the "korvale" script-message handler, whose promise resolves with a JSON
// text {"ok":..., "value"|"error":...}; events arrive through
// `__KORVALE_EMIT__`, which the shell calls with the name and the payload's
// JSON text as arguments.
constexpr char kBridgeScript[] = R"JS((function () {
  'use strict';
  const handler = window.webkit.messageHandlers.korvale;
  async function post(message) {
    return JSON.parse(await handler.postMessage(JSON.stringify(message)));
  }
  const listeners = new Map();
  function emit(name, payloadText) {
    const handlers = listeners.get(name);
    if (!handlers) return;
    const payload = JSON.parse(payloadText);
    for (const deliver of Array.from(handlers)) {
      try {
        deliver(payload);
      } catch (e) {
        console.error(e);
      }
    }
  }
  const bridge = {
    invoke: async function (cmd, args) {
      const reply = await post({ type: 'invoke', cmd: cmd, args: args || {} });
      if (reply.ok) return reply.value;
      throw reply.error;
    },
    listen: function (event, handler) {
      let handlers = listeners.get(event);
      if (!handlers) {
        handlers = new Set();
        listeners.set(event, handlers);
      }
      const deliver = function (payload) {
        handler(payload);
      };
      handlers.add(deliver);
      return function () {
        handlers.delete(deliver);
      };
    },
    dialog: Object.freeze({
      confirm: async function (message, title) {
        const reply = await post({ type: 'confirm', message: String(message), title: title == null ? '' : String(title) });
        return reply.value === true;
      },
      openFolder: async function (title) {
        const reply = await post({ type: 'openFolder', title: title == null ? '' : String(title) });
        return typeof reply.value === 'string' ? reply.value : null;
      },
    }),
  };
  Object.defineProperty(window, '__KORVALE_EMIT__', { value: emit });
  Object.defineProperty(window, '__KORVALE__', { value: Object.freeze(bridge) });
})();
)JS";

// This runs as the body of an async function whose parameters, name and payload, come from the
// dictionary keys built in deliver_events. The typeof check makes a page without the bridge ignore
// the call instead of throwing.
constexpr char kDeliverEvent[] =
    "const emit = window.__KORVALE_EMIT__;\n"
    "if (typeof emit === 'function') emit(name, payload);\n";

// The indent of -1 gives no whitespace, and ensure_ascii false keeps UTF-8 as it is. The replace
// handler substitutes invalid UTF-8 with U+FFFD instead of throwing, so a bad byte in a reply or
// event never aborts the dump.
std::string compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Serialises the envelope that reply_envelope builds from a command's reply. It runs on whichever
// thread produced the reply.
std::string reply_text(CommandReply reply) {
  return compact(reply_envelope(std::move(reply)));
}

// For example, failure_text("refused") gives {"ok":false,"error":"refused"}, and the bridge's
// invoke then throws "refused".
std::string failure_text(std::string_view message) {
  return compact(ordered_json{{"ok", false}, {"error", message}});
}

// Frees the heap string backing the GBytes made in on_scheme_request once the last reference to
// those bytes is released.
void free_string(gpointer data) {
  delete static_cast<std::string*>(data);
}

// True when `uri` is the start page itself, with or without a fragment.
bool is_start_page(std::string_view uri, std::string_view start_uri) {
  return uri.substr(0, uri.find('#')) == start_uri;
}

// The context-menu entries that edit text or its selection.
bool is_editing_action(WebKitContextMenuAction action) {
  // A true result keeps the entry in on_context_menu. NO_ACTION lets separators survive this
  // filter, and the later pass in on_context_menu prunes them.
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:  // separators
      return true;
    default:
      return false;
  }
}

}  // namespace

Shell::Shell() = default;
Shell::~Shell() = default;

void Shell::create_view() {
  // The policy is built once here and sent as a header on every response from the scheme handler.
  csp_ = content_security_policy("", web_script_hashes());
  start_uri_ = std::string(kOrigin) + std::string(kStartPage);

  WebKitWebsiteDataManager* data_manager = nullptr;
  // With a profile folder, web storage and cache persist there. Without one, the data manager is
  // ephemeral and nothing outlives the process.
  if (auto profile = webview_profile_dir()) {
    const std::string base = profile->string();
    const std::string cache = (*profile / "cache").string();
    data_manager = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                   "base-cache-directory", cache.c_str(), nullptr);
  } else {
    data_manager = webkit_website_data_manager_new_ephemeral();
  }
  // The context keeps its own reference to the data manager, so the local one is released right
  // after.
  web_context_.reset(webkit_web_context_new_with_website_data_manager(data_manager));
  g_object_unref(data_manager);
  // One page served from memory: no back-forward or page cache to keep.
  webkit_web_context_set_cache_model(web_context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  // The scheme must be known before the view exists, and be secure and
  // CORS-enabled, or module scripts from it are refused.
  webkit_web_context_register_uri_scheme(web_context_.get(), kScheme, &Shell::on_scheme_request,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  content_manager_.reset(webkit_user_content_manager_new());
  // The "::korvale" detail matches kHandlerName, so only messages posted to
  // window.webkit.messageHandlers.korvale reach on_script_message.
  g_signal_connect(content_manager_.get(), "script-message-with-reply-received::korvale",
                   G_CALLBACK(&Shell::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_.get(),
                                                                         kHandlerName, nullptr);
  // Injected only into the top frame and at document start, so window.__KORVALE__ exists before
  // the page's own scripts run, and frames inside the page never get it.
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_manager_.get(), script);
  webkit_user_script_unref(script);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                       "user-content-manager", content_manager_.get(), nullptr));
  // The view belongs to the window once added; until then this reference keeps it.
  g_object_ref_sink(view_);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Shell::on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&Shell::on_context_menu), this);
  // No second window, whatever the page asks for.
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);

  // Loading starts before any window exists; set-up can run meanwhile, and show_window adopts the
  // already loading view.
  webkit_web_view_load_uri(view_, start_uri_.c_str());
}

void Shell::show_window(std::function<void()> on_close) {
  // exit_now runs this hook. Until show_window is called it is empty, so an exit before then skips
  // it.
  on_close_ = std::move(on_close);
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, std::string(kWindowTitle).c_str());
  gtk_window_set_role(window, std::string(kWindowLabel).c_str());
  gtk_window_set_default_size(window, kWindowWidth, kWindowHeight);
  GdkGeometry limits{};
  limits.min_width = kWindowMinWidth;
  limits.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, TRUE);
  // Ends the process at once, even with a command stuck on the command thread.
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<Shell*>(self)->exit_now(0);
                   }),
                   this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // The container holds its own reference now, so dropping the one taken in create_view leaves the
  // window as the view's owner.
  g_object_unref(view_);
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  gtk_window_present(window);
}

void Shell::post_command_job(std::function<void()> job) {
  commands_.post(std::move(job));
}

void Shell::serve(const AppState& ctx) {
  // The set-up job calls this on the command thread, where invoke's jobs also read ctx_. A command
  // job that runs while ctx_ is still null gets a "still starting" failure.
  ctx_ = &ctx;
}

void Shell::exit_now(int code) {
  // The hook must run here, because _exit below skips atexit handlers and static destructors. This
  // is where the caller closes the database.
  if (on_close_) on_close_();
  std::fflush(stdout);
  std::fflush(stderr);
  // Nothing runs at exit: no run is paused and no job awaited, and no static
  // destructor may wait on a worker thread.
  _exit(code);
}

void Shell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<Shell*>(self_ptr);
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  // A request without a path is served as "/".
  auto asset = load_web_asset(path != nullptr ? path : "/");
  if (!asset) {
    GError* error =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, error_text(asset.error()).c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The size is read before the move, since asset->body is left empty afterwards. The body moves
  // to the heap so the GBytes can point at it without a copy, and free_string deletes it later.
  const gsize size = asset->body.size();
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), size, free_string, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  // The headers replace the content type set any other way, so both go here.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", self->csp_.c_str());
  // no-store keeps every asset fresh, so each load reads the in-memory files again.
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

gboolean Shell::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self_ptr) {
  auto* self = static_cast<Shell*>(self_ptr);
  // The reply and the JavaScript context are both referenced, so a pending call can be settled
  // later by answer, after this handler has returned, through a dialog or the command thread.
  PendingReply pending{
      std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>(webkit_script_message_reply_ref(reply)),
      ref_object(jsc_value_get_context(value))};
  // Only the embedded page may reach the core.
  const gchar* uri = webkit_web_view_get_uri(self->view_);
  // A page at any other URI, or a message that is not a string, is answered at once with
  // {"ok":false,"error":"refused"}. Returning TRUE tells WebKit the reply is handled here.
  if (uri == nullptr || !g_str_has_prefix(uri, kOrigin) || !jsc_value_is_string(value)) {
    self->answer_now(pending, failure_text("refused"));
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  std::string message = text != nullptr ? text : "";
  g_free(text);
  self->handle_message(message, std::move(pending));
  return TRUE;
}

void Shell::handle_message(const std::string& text, PendingReply pending) {
  // Text that read_json rejects becomes a discarded value. That case is refused on the next line
  // together with non-objects and a missing or non-string "type".
  json message = read_json(text).value_or(json(json::value_t::discarded));
  if (message.is_discarded() || !message.is_object() || !message.contains("type") ||
      !message["type"].is_string()) {
    answer_now(pending, failure_text("malformed message"));
    return;
  }
  const std::string type = message["type"].get<std::string>();
  // A missing or non-string field becomes an empty string, so a confirm sent without a title shows
  // an empty title.
  auto text_field = [&](const char* key) {
    auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
  };

  if (type == "invoke") {
    if (!message.contains("cmd") || !message["cmd"].is_string()) {
      answer_now(pending, failure_text("malformed message"));
      return;
    }
    // A missing "args" becomes an empty object; one that is present is passed on as it stands,
    // whatever its JSON type.
    json args = message.value("args", json::object());
    invoke(message["cmd"].get<std::string>(), args, std::move(pending));
    return;
  }

  // Dialog calls also wait in pending_ by id, because their callbacks fire only once the user
  // closes the dialog. An unknown type is stored too and answered at once through answer.
  const std::uint64_t id = next_call_++;
  pending_.emplace(id, std::move(pending));
  GtkWindow* parent = GTK_WINDOW(window_);
  if (type == "confirm") {
    show_confirm(parent, text_field("message"), text_field("title"), [this, id](bool ok) {
      answer(id, compact(ordered_json{{"ok", true}, {"value", ok}}));
    });
  } else if (type == "openFolder") {
    show_folder_picker(parent, text_field("title"), [this, id](std::optional<std::string> path) {
      ordered_json value = path ? ordered_json(*path) : ordered_json(nullptr);
      answer(id, compact(ordered_json{{"ok", true}, {"value", value}}));
    });
  } else {
    answer(id, failure_text("malformed message"));
  }
}

void Shell::invoke(const std::string& name, const json& args, PendingReply pending) {
  // next_call_ and pending_ are touched only on the main thread: here, from the signal handler,
  // and in answer, which deliveries reach through the main context.
  const std::uint64_t id = next_call_++;
  pending_.emplace(id, std::move(pending));
  // The reply comes from the command thread or a worker; it is handed to the
  // main thread, where the page's promise is settled.
  ReplyFn reply = [this, id](CommandReply r) {
    struct Delivery {
      Shell* shell;
      std::uint64_t id;
      std::string text;
    };
    // The reply is serialised on the thread that produced it, so only the finished text is handed
    // to the main thread.
    auto delivery = std::make_unique<Delivery>(Delivery{this, id, reply_text(std::move(r))});
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          auto* d = static_cast<Delivery*>(data);
          d->shell->answer(d->id, d->text);
          return G_SOURCE_REMOVE;
        },
        delivery.release(), +[](gpointer data) { delete static_cast<Delivery*>(data); });
  };
  commands_.post([this, name, args, reply = std::move(reply)] {
    if (ctx_ == nullptr) {
      reply(CommandReply::failure("Korvale is still starting"));
      return;
    }
    // A false result means no command has that name. The reply may run later from a worker, which
    // is why it goes through the main context.
    if (!dispatch_command(*ctx_, name, args, reply, workers_.runner())) {
      reply(CommandReply::failure(command_not_found_text(name)));
    }
  });
}

void Shell::answer(std::uint64_t id, const std::string& reply_json) {
  auto it = pending_.find(id);
  // An id that is not stored, such as one answered already, is ignored, so a second reply for the
  // same call does nothing.
  if (it == pending_.end()) return;
  PendingReply pending = std::move(it->second);
  pending_.erase(it);
  answer_now(pending, reply_json);
  // The first successful answer is one of the two conditions maybe_snapshot waits for. It is found
  // by the text's prefix, so {"ok":true,"value":3} counts and {"ok":false,...} does not.
  if (!command_answered_ && reply_json.starts_with("{\"ok\":true")) {
    command_answered_ = true;
    maybe_snapshot();
  }
}

void Shell::answer_now(PendingReply& pending, const std::string& reply_json) {
  // The reply is returned as a JavaScript string, which the bridge's post parses with JSON.parse.
  JSCValue* value = jsc_value_new_string(pending.context.get(), reply_json.c_str());
  webkit_script_message_reply_return_value(pending.reply.get(), value);
  g_object_unref(value);
}

void Shell::emit(std::string_view name, const nlohmann::json& payload) {
  // Names of other characters are refused, silently like any failed delivery.
  if (!is_valid_event_name(name)) return;
  QueuedEvent event{std::string(name),
                    payload.dump(-1, ' ', false, json::error_handler_t::replace)};
  bool schedule = false;
  {
    std::lock_guard lock(events_mutex_);
    events_.push_back(std::move(event));
    // exchange returns the previous flag, so only the emit that finds it false schedules an idle
    // callback. For example, three emits before the main loop next runs share one callback and one
    // batch of three.
    schedule = !std::exchange(delivery_scheduled_, true);
  }
  if (schedule) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer self) -> gboolean {
          static_cast<Shell*>(self)->deliver_events();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
}

void Shell::deliver_events() {
  std::deque<QueuedEvent> batch;
  {
    std::lock_guard lock(events_mutex_);
    // Swapping the queue and clearing the flag under the same lock means an emit arriving during
    // delivery schedules a new idle instead of being stranded.
    batch.swap(events_);
    delivery_scheduled_ = false;
  }
  // Events emitted before create_view made the view are dropped with the batch.
  if (view_ == nullptr) return;
  for (const QueuedEvent& event : batch) {
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    // Each event is one separate call, in queue order; the key names become the parameter names
    // used in kDeliverEvent.
    g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(event.name.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "payload",
                          g_variant_new_string(event.payload.c_str()));
    // No callback: a delivery that fails (no page, no listener) is ignored.
    webkit_web_view_call_async_javascript_function(view_, kDeliverEvent, -1,
                                                   g_variant_builder_end(&arguments), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }
}

void Shell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
  auto* self = static_cast<Shell*>(self_ptr);
  if (event == WEBKIT_LOAD_FINISHED) {
    // Every finished load sets this, including a reload of the start page.
    self->page_loaded_ = true;
    self->maybe_snapshot();
  }
}

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self_ptr) {
  auto* self = static_cast<Shell*>(self_ptr);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // The window shows the app's own page and nothing else: a script setting
      // `location`, a followed link or a dropped file or link would leave it
      // for good, so only the start page itself (a reload, a fragment) loads.
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // A null URI is compared as empty, which never matches start_uri_, so it is refused.
      if (is_start_page(uri != nullptr ? uri : "", self->start_uri_)) {
        webkit_policy_decision_use(decision);
      } else {
        log_warn(kShellLogTarget, fmt::format("refused navigation to {}", uri ? uri : ""));
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    // Together with the "create" handler returning null, this keeps the page from opening anything
    // in another window.
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      log_warn(kShellLogTarget, fmt::format("refused a new window for {}", uri ? uri : ""));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      // Response decisions and any others get WebKit's default handling.
      return FALSE;
  }
}

gboolean Shell::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                WebKitHitTestResult* hit, gpointer) {
  // Back, Forward, Stop and Reload have no meaning in the app; inside a text
  // field the editing entries stay.
  if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
  GList* items = webkit_context_menu_get_items(menu);
  // Items are collected first and removed afterwards, because removing them during the walk would
  // change the list being walked.
  std::vector<WebKitContextMenuItem*> dropped;
  for (GList* it = items; it != nullptr; it = it->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(it->data);
    if (!is_editing_action(webkit_context_menu_item_get_stock_action(item))) {
      dropped.push_back(item);
    }
  }
  for (WebKitContextMenuItem* item : dropped) webkit_context_menu_remove(menu, item);
  // A separator left at either end or next to another one goes too.
  for (bool changed = true; changed;) {
    changed = false;
    items = webkit_context_menu_get_items(menu);
    for (GList* it = items; it != nullptr; it = it->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(it->data);
      if (!webkit_context_menu_item_is_separator(item)) continue;
      const bool at_edge = it->prev == nullptr || it->next == nullptr;
      const bool doubled =
          it->next != nullptr && webkit_context_menu_item_is_separator(
                                     static_cast<WebKitContextMenuItem*>(it->next->data));
      if (at_edge || doubled) {
        webkit_context_menu_remove(menu, item);
        changed = true;
        break;
      }
    }
  }
  // A menu left with no items is suppressed instead of being shown empty.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

void Shell::snapshot_when_ready(std::string path) {
  snapshot_path_ = std::move(path);
  // This watchdog ends the process with code 1 if no snapshot finished within 60 seconds, whatever
  // stage was reached; exit_now never returns.
  g_timeout_add_seconds(
      60,
      +[](gpointer self) -> gboolean {
        std::fputs("snapshot: the page did not load and answer a command within 60 s\n", stderr);
        static_cast<Shell*>(self)->exit_now(1);
      },
      this);
}

void Shell::try_leaving_before_snapshot(std::string uri) {
  leave_to_ = std::move(uri);
}

void Shell::maybe_snapshot() {
  // Both the load handler and answer call this, so whichever condition arrives second starts the
  // snapshot, and snapshot_started_ keeps it to a single run.
  if (!snapshot_path_ || !page_loaded_ || !command_answered_ || snapshot_started_) return;
  snapshot_started_ = true;
  if (leave_to_) {
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&arguments, "{sv}", "target", g_variant_new_string(leave_to_->c_str()));
    // The navigation passes through on_decide_policy like any other, so the URI printed after the
    // delay shows where the page ended up.
    webkit_web_view_call_async_javascript_function(view_, "location.href = target;\n", -1,
                                                   g_variant_builder_end(&arguments), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }
  // Give the page a moment to render what the command answered.
  g_timeout_add(
      1500,
      +[](gpointer self_ptr) -> gboolean {
        auto* self = static_cast<Shell*>(self_ptr);
        if (self->leave_to_) {
          const gchar* uri = webkit_web_view_get_uri(self->view_);
          std::printf("smoke: the page is at %s\n", uri != nullptr ? uri : "");
          std::fflush(stdout);
        }
        webkit_web_view_get_snapshot(
            self->view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
              auto* shell = static_cast<Shell*>(data);
              GError* error = nullptr;
              cairo_surface_t* surface =
                  webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
              if (surface == nullptr) {
                std::fprintf(stderr, "snapshot: %s\n",
                             error != nullptr ? error->message : "failed");
                if (error != nullptr) g_error_free(error);
                // exit_now ends the process, so the write below is never reached with a null
                // surface.
                shell->exit_now(1);
              }
              cairo_status_t status =
                  cairo_surface_write_to_png(surface, shell->snapshot_path_->c_str());
              cairo_surface_destroy(surface);
              if (status != CAIRO_STATUS_SUCCESS) {
                std::fprintf(stderr, "snapshot: %s\n", cairo_status_to_string(status));
                shell->exit_now(1);
              }
              // Code 0 is reached only after the PNG was written successfully.
              shell->exit_now(0);
            },
            self);
        return G_SOURCE_REMOVE;
      },
      this);
}

}  // namespace korvale::app
