#include "lib/app_state.h"

#include <condition_variable>
#include <random>

#include <nlohmann/json.hpp>

namespace korvale {

namespace {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool coin_flip() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1u) != 0;
}

}  // namespace

void EventSink::operator()(std::string_view name, const nlohmann::json& payload) const noexcept {
  if (!deliver_ || !is_valid_event_name(name)) return;
  try {
    (*deliver_)(name, payload);
  } catch (...) {
    // A page that cannot take the event misses it; the core goes on.
  }
}

namespace detail {
struct DecisionChannel {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::optional<bool> decision;
  bool sender_open = true;
  bool receiver_open = true;
};
}  // namespace detail

std::pair<DecisionSender, DecisionReceiver> make_decision_channel() {
  auto channel = std::make_shared<detail::DecisionChannel>();
  return {DecisionSender(channel), DecisionReceiver(channel)};
}

void DecisionSender::close() noexcept {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->sender_open = false;
  }
  channel_->ready.notify_all();
  channel_.reset();
}

DecisionSender& DecisionSender::operator=(DecisionSender&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

DecisionSender::~DecisionSender() {
  close();
}

bool DecisionSender::send(bool approved) && {
  if (!channel_) return false;
  bool delivered;
  {
    std::lock_guard lock(channel_->mutex);
    delivered = channel_->receiver_open;
    if (delivered) channel_->decision = approved;
    channel_->sender_open = false;
  }
  channel_->ready.notify_all();
  channel_.reset();
  return delivered;
}

void DecisionReceiver::close() noexcept {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_open = false;
  }
  channel_.reset();
}

DecisionReceiver& DecisionReceiver::operator=(DecisionReceiver&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

DecisionReceiver::~DecisionReceiver() {
  close();
}

DecisionWaitResult DecisionReceiver::wait(std::stop_token stop) {
  if (!channel_) return DecisionWaitResult::SenderDropped;
  std::unique_lock lock(channel_->mutex);
  // Ends when the sender has sent or gone (it closes in both cases) or on a stop.
  channel_->ready.wait(lock, stop, [&] { return !channel_->sender_open; });
  bool stopped = stop.stop_requested();
  bool ended = !channel_->sender_open;
  if (stopped && (!ended || coin_flip())) return DecisionWaitResult::Cancelled;
  if (!channel_->decision) return DecisionWaitResult::SenderDropped;
  return *channel_->decision ? DecisionWaitResult::Approved : DecisionWaitResult::Rejected;
}

Result<std::stop_source> RunRegistry::insert_run(const std::string& task_id) {
  std::lock_guard lock(runs_mutex_);
  if (active_runs_.contains(task_id) || finalizing_.contains(task_id)) {
    return fail("任务正在运行");
  }
  std::stop_source source;
  active_runs_.emplace(task_id, source);
  return source;
}

bool RunRegistry::has_run(const std::string& task_id) const {
  std::lock_guard lock(runs_mutex_);
  return active_runs_.contains(task_id);
}

bool RunRegistry::cancel_run(const std::string& task_id) {
  std::stop_source source;
  {
    std::lock_guard lock(runs_mutex_);
    auto it = active_runs_.find(task_id);
    if (it == active_runs_.end()) return false;
    source = it->second;
  }
  // Outside the lock: a stop request runs the waiters' stop callbacks.
  source.request_stop();
  return true;
}

void RunRegistry::remove_run(const std::string& task_id) {
  std::lock_guard lock(runs_mutex_);
  active_runs_.erase(task_id);
}

FinalizeStart RunRegistry::try_begin_finalizing(const std::string& task_id) {
  std::lock_guard lock(runs_mutex_);
  if (active_runs_.contains(task_id)) return FinalizeStart::Running;
  if (!finalizing_.insert(task_id).second) return FinalizeStart::AlreadyFinalizing;
  return FinalizeStart::Started;
}

void RunRegistry::end_finalizing(const std::string& task_id) {
  std::lock_guard lock(runs_mutex_);
  finalizing_.erase(task_id);
}

void RunRegistry::insert_approval(const std::string& approval_id, DecisionSender sender) {
  std::optional<DecisionSender> replaced;
  {
    std::lock_guard lock(approvals_mutex_);
    auto [it, inserted] = pending_approvals_.try_emplace(approval_id, std::move(sender));
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(sender);
    }
  }
  // `replaced` is dropped here, outside the lock, waking its receiver.
}

std::optional<DecisionSender> RunRegistry::take_approval(const std::string& approval_id) {
  std::lock_guard lock(approvals_mutex_);
  auto it = pending_approvals_.find(approval_id);
  if (it == pending_approvals_.end()) return std::nullopt;
  std::optional<DecisionSender> sender(std::move(it->second));
  pending_approvals_.erase(it);
  return sender;
}

AppState clone_app_state(const AppState& ctx) {
  return ctx;
}

}  // namespace korvale
