#pragma once
// The shared application state every command receives as `ctx`, with the event
// sink towards the page and the registry of live runs and waiting approvals.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"
#include "db/database.h"

namespace korvale {

class CredentialStore;
class HttpClient;
class InstanceLock;

// Pushes an event (name and JSON payload) to every page. Copies share one function;
// callable from any thread. Delivery failures, and names with characters other than
// letters, digits, "-", "/", ":" and "_", are dropped silently: nothing is queued.
class EventSink {
 public:
  using Function = std::function<void(std::string_view name, const nlohmann::json& payload)>;

  // A sink that discards every event.
  EventSink() = default;
  explicit EventSink(Function deliver)
      : deliver_(std::make_shared<const Function>(std::move(deliver))) {}

  // Emits one event; never throws.
  void operator()(std::string_view name, const nlohmann::json& payload) const noexcept;

 private:
  std::shared_ptr<const Function> deliver_;
};

// How waiting for the user's decision on an approval ended.
enum class DecisionWaitResult {
  Approved,
  Rejected,
  Cancelled,      // the stop token fired first
  SenderDropped,  // the sending end went away without a decision
};

namespace detail {
struct DecisionChannel;
}
class DecisionReceiver;

// The sending end of a one-shot channel carrying one approve/reject decision.
// Dropping it without sending wakes the receiver with SenderDropped.
class DecisionSender {
 public:
  DecisionSender(DecisionSender&&) noexcept = default;
  DecisionSender& operator=(DecisionSender&& other) noexcept;
  ~DecisionSender();

  // Hands the decision over without blocking; false when the receiver is gone.
  bool send(bool approved) &&;

 private:
  friend std::pair<DecisionSender, DecisionReceiver> make_decision_channel();
  explicit DecisionSender(std::shared_ptr<detail::DecisionChannel> channel)
      : channel_(std::move(channel)) {}
  void close() noexcept;
  std::shared_ptr<detail::DecisionChannel> channel_;
};

// The receiving end; waits for the decision or for cancellation, whichever first.
class DecisionReceiver {
 public:
  DecisionReceiver(DecisionReceiver&&) noexcept = default;
  DecisionReceiver& operator=(DecisionReceiver&& other) noexcept;
  ~DecisionReceiver();

  // Blocks without a time limit until a decision arrives, the sender is dropped or
  // `stop` fires; ends at once when one of them already happened. When a decision
  // and a stop are both there at a wake-up, which one wins is chosen at random.
  DecisionWaitResult wait(std::stop_token stop);

 private:
  friend std::pair<DecisionSender, DecisionReceiver> make_decision_channel();
  explicit DecisionReceiver(std::shared_ptr<detail::DecisionChannel> channel)
      : channel_(std::move(channel)) {}
  void close() noexcept;
  std::shared_ptr<detail::DecisionChannel> channel_;
};

// A new one-shot decision channel.
std::pair<DecisionSender, DecisionReceiver> make_decision_channel();

// What `try_begin_finalizing` found.
enum class FinalizeStart {
  Started,            // the task is now marked as finalizing
  Running,            // a run is active for the task
  AlreadyFinalizing,  // another apply or discard of the task has not ended
};

// Live runs (`active_runs`: task id → cancellation source) and waiting approvals
// (`pending_approvals`: approval id → decision sender), each map behind its own
// mutex, held for one lookup, insertion or removal and never together.
class RunRegistry {
 public:
  // Registers a run of `task_id` and gives its cancellation source; fails with
  // "任务正在运行" when the task has a run or is being applied or discarded.
  [[nodiscard]] Result<std::stop_source> insert_run(const std::string& task_id);
  // True while `active_runs` holds the task.
  bool has_run(const std::string& task_id) const;
  // Requests the stop of the task's run; false when it has none. The entry stays.
  bool cancel_run(const std::string& task_id);
  // Removes the task's entry without cancelling it; a missing entry is fine.
  void remove_run(const std::string& task_id);

  // Marks the task as being applied or discarded, so no run can start meanwhile;
  // the test for a run and the mark happen under one lock.
  [[nodiscard]] FinalizeStart try_begin_finalizing(const std::string& task_id);
  // Clears the mark set by a successful `try_begin_finalizing`.
  void end_finalizing(const std::string& task_id);

  // Registers the waiter of an approval.
  void insert_approval(const std::string& approval_id, DecisionSender sender);
  // Removes and gives the waiter of an approval, if one is registered.
  [[nodiscard]] std::optional<DecisionSender> take_approval(const std::string& approval_id);

 private:
  mutable std::mutex runs_mutex_;
  std::unordered_map<std::string, std::stop_source> active_runs_;
  std::unordered_set<std::string> finalizing_;  // under runs_mutex_

  mutable std::mutex approvals_mutex_;
  std::unordered_map<std::string, DecisionSender> pending_approvals_;
};

// The shared state. Copies share every handle; only `data_dir` is copied.
struct AppState {
  EventSink emit;
  Database db;
  std::shared_ptr<RunRegistry> registry;
  std::filesystem::path data_dir;
  std::shared_ptr<HttpClient> http;
  // Where API tokens are kept: the Secret Service in the program, memory in tests.
  std::shared_ptr<CredentialStore> credentials;
  // Keeps the data folder locked against a second process while any copy lives.
  std::shared_ptr<const InstanceLock> instance_lock;
};

// A copy for a run or an asynchronous command, sharing the same handles.
AppState clone_app_state(const AppState& ctx);

}  // namespace korvale
