#pragma once
// A one-shot channel carrying the user's approve/reject decision from the
// command that resolves an approval to the run waiting on it.

#include <memory>
#include <stop_token>
#include <utility>

namespace korvale {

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

}  // namespace korvale
