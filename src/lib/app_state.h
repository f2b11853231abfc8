#pragma once
// The shared application state every command receives as `ctx`.

#include <filesystem>
#include <memory>

#include "db/database.h"
#include "lib/decision_channel.h"
#include "lib/event_sink.h"
#include "lib/run_registry.h"

namespace korvale {

class CredentialStore;
class HttpClient;
class InstanceLock;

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
