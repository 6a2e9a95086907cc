/*
 * Builds one in-process node with application state and a dispatcher on top, so that a test can
 * call commands by name and block for the reply. The constructor makes the event node first, then
 * fills the AppState from that node's own store, keys and shared tables, so events and commands
 * work on the same objects. The download scheduler is optional: start_downloads runs it on a
 * strand of its own, and the destructor cancels it before the state it uses goes away.
 */
#include "desktop/commands/testing/command_node.h"

#include <atomic>
#include <future>

#include "core/crypto/keys.h"
#include "core/media/hls_cache.h"
#include "core/runtime/task_scope.h"
#include "core/wire/user_identity.h"
#include "desktop/state/app_state.h"
#include "desktop/transfer/scheduler.h"

namespace quorbelle::desktop::commands::testing {

CommandNode::CommandNode(runtime::Runtime& runtime, std::string display_name,
                         events::testing::EventNodeOptions options)
    : runtime_(runtime) {
  // The application's one HLS cache, shared by the event handling and the commands.
  options.prepare = [prepare = std::move(options.prepare)](events::HandlerShared& shared) {
    // The caller's hook runs first, so a cache it installs is kept and the default below fills
    // only an empty slot.
    if (prepare) prepare(shared);
    if (!shared.hls_cache) shared.hls_cache = std::make_shared<media::SharedHlsCache>();
  };
  node_ = std::make_unique<events::testing::EventNode>(runtime, std::move(options));
  events::HandlerShared& shared = node_->shared();
  state::AppState::Inputs in{.network = node_->network(), .local_peer_id = node_->peer()};
  in.store = shared.store;
  in.profile = wire::UserIdentity{node_->peer().to_bytes(), std::move(display_name), "", 1, {}};
  in.data_dir = node_->data_dir();
  in.hls_cache = shared.hls_cache;
  in.content_filter = shared.content_filter;
  in.keypair_bytes = crypto::encode_private_key(node_->keypair());
  state_ = std::make_unique<state::AppState>(std::move(in));
  // What the event handling and the commands share in a running application.
  state_->lethe_registry = shared.lethe_registry;
  state_->lethe_config = shared.lethe_config;
  state_->lethe_settings = shared.lethe_settings;
  state_->attestations = shared.attestation_book->table();
  state_->connected_peers = shared.connected_peers;
  context_ = DispatchContext{
      .state = state_.get(), .handle = &node_->app(), .executor = runtime.executor(), .restart = {}};
  dispatcher_ = std::make_unique<Dispatcher>(context_);
}

struct CommandNode::Downloads {
  explicit Downloads(const runtime::Executor& executor)
      : strand(runtime::as_strand(executor)), scope(strand) {}
  runtime::Executor strand;
  runtime::TaskScope scope;
  runtime::UnboundedSender<state::SeekHint> seeks;
  // The scheduler's coroutine holds this flag too, so setting it stays valid even if this struct
  // is destroyed first.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

void CommandNode::start_downloads() {
  // A second call does nothing: the node's download queue is moved out below and can be handed
  // over only once.
  if (downloads_) return;
  downloads_ = std::make_unique<Downloads>(runtime_.executor());
  auto [seek_tx, seek_rx] = runtime::unbounded_channel<state::SeekHint>();
  downloads_->seeks = std::move(seek_tx);
  // The handle pointer has an empty owner, so it never deletes the app; node_ must outlive the
  // scheduler.
  transfer::SchedulerInputs in = transfer::scheduler_inputs(
      *state_, std::shared_ptr<state::AppHandle>(std::shared_ptr<void>(), &node_->app()),
      std::move(node_->loop_node().downloads()), std::move(seek_rx));
  in.start_watchdog = false;
  network::testing::on_strand(downloads_->strand, [&] {
    // The lambda captures nothing and takes its data as parameters, which are kept in the
    // coroutine frame; captures would die with the temporary closure.
    downloads_->scope.spawn([](transfer::SchedulerInputs inputs,
                               std::shared_ptr<std::atomic<bool>> ended) -> runtime::Task<void> {
      // The destructor sets the flag however the coroutine ends, by return, exception or
      // cancellation.
      struct Mark {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Mark() { flag->store(true); }
      } mark{ended};
      co_await transfer::run_download_scheduler(std::move(inputs));
    }(std::move(in), downloads_->ended));
  });
}

CommandNode::~CommandNode() {
  // This has to happen before the members are destroyed, because the scheduler still refers to
  // state_ and node_.
  if (downloads_) {
    network::testing::on_strand(downloads_->strand, [&] { downloads_->scope.cancel(); });
    (void)network::testing::wait_until([&] { return downloads_->ended->load(); }, std::chrono::seconds(10));
  }
}

CommandReply CommandNode::invoke(std::string_view name, const nlohmann::json& args,
                                 std::chrono::milliseconds limit) {
  // The callback shares ownership of the promise, so a reply that comes after the time limit still
  // has a valid place to go.
  auto answer = std::make_shared<std::promise<CommandReply>>();
  auto future = answer->get_future();
  if (!dispatcher_->invoke(name, Payload(args),
                           [answer](CommandReply reply) { answer->set_value(std::move(reply)); }))
    return CommandReply::error("not a command: " + std::string(name));
  // With the default limit of 60 seconds the error reads "no answer within 60000 ms"; the command
  // itself is not cancelled.
  if (future.wait_for(limit) != std::future_status::ready)
    return CommandReply::error("no answer within " + std::to_string(limit.count()) + " ms");
  return future.get();
}

}  // namespace quorbelle::desktop::commands::testing
