/*
 * Implements a one-shot channel: make_decision_channel creates one shared DecisionChannel state
 * held by a sender and a receiver. Its mutex guards the optional decision and two open flags.
 * Sending, or dropping the sender, clears sender_open and notifies the waiter. Dropping the
 * receiver only clears receiver_open, so a later send reports no delivery. wait blocks until
 * sender_open is false or the stop token fires, then reads the decision to report approval,
 * rejection, a drop or cancellation.
 */
#include "lib/decision_channel.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>

namespace korvale {

namespace {

bool coin_flip() {
  // The engine is thread_local and seeded once per thread, so concurrent waiters share no
  // generator and need no lock; the low bit gives the flip.
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1u) != 0;
}

}  // namespace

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
  // Notified after unlocking; a woken waiter finds sender_open false with no decision and reports
  // SenderDropped.
  channel_->ready.notify_all();
  channel_.reset();
}

DecisionSender& DecisionSender::operator=(DecisionSender&& other) noexcept {
  if (this != &other) {
    // The old channel is closed first, so its receiver wakes as dropped rather than waiting
    // forever.
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

DecisionSender::~DecisionSender() {
  close();
}

// Rvalue-qualified, so it needs std::move(sender) and a sender can send at most once.
bool DecisionSender::send(bool approved) && {
  if (!channel_) return false;
  bool delivered;
  {
    std::lock_guard lock(channel_->mutex);
    delivered = channel_->receiver_open;
    // The decision is stored only while the receiver is open; otherwise send returns false.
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
  // No notify here: only a receiver ever waits, and it is the one closing.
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
  // Stop with sender still open gives Cancelled; stop after the sender ended is a coin flip
  // between Cancelled and the stored outcome.
  if (stopped && (!ended || coin_flip())) return DecisionWaitResult::Cancelled;
  // A sender gone without a decision, including after a lost coin flip, reports SenderDropped.
  if (!channel_->decision) return DecisionWaitResult::SenderDropped;
  return *channel_->decision ? DecisionWaitResult::Approved : DecisionWaitResult::Rejected;
}

}  // namespace korvale
