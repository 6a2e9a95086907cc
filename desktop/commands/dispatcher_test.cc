/*
 * Drives a Dispatcher through its public calls and checks which names it accepts, how payloads
 * decode, what it answers and on which thread work runs. The fixture joins a runtime, a real
 * application state and a recording handle into one context. Each fixture test builds its own
 * Dispatcher from that context, which is taken by value, so a change to the context counts only if
 * made before construction. Tests then swap in bodies with set_body and invoke by name. Replies
 * come from runtime tasks, so the helpers turn the callback into a future and wait on it.
 */
#include "desktop/commands/dispatcher.h"

#include <chrono>
#include <future>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime/runtime.h"
#include "core/testing/temp_dir.h"
#include "desktop/state/app_state.h"
#include "desktop/state/testing/state_fixture.h"
#include "quorbelle/version.h"

namespace quorbelle::desktop::commands {
namespace {

// A real state on a real store in a temporary folder; no network loop behind it.
struct RealState {
  // Declared before the state so that it is destroyed after it: the folder outlives the store
  // opened inside it.
  testing::TempDir dir;
  std::unique_ptr<state::AppState> app;
  RealState() {
    // The receiving ends of these channels are locals and end with the constructor, so nothing
    // takes a request sent through the network handle.
    auto [command_tx, command_rx] = state::command_channel();
    auto [download_tx, download_rx] = runtime::unbounded_channel<state::DownloadRequest>();
    auto [seek_tx, seek_rx] = runtime::unbounded_channel<state::SeekHint>();
    auto store = store::Store::open(dir / "db");
    EXPECT_TRUE(store);
    state::AppState::Inputs in{.network = state::NetworkHandle::create(command_tx, download_tx, seek_tx),
                               .local_peer_id = crypto::PeerId::random()};
    in.store = std::shared_ptr<store::Store>(std::move(*store));
    in.data_dir = dir.path();
    in.content_filter = std::make_shared<state::RwLocked<state::ContentFilter>>();
    app = std::make_unique<state::AppState>(std::move(in));
  }
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    context_.state = real_.app.get();
    context_.handle = &handle_;
    context_.executor = rt_.executor();
  }

  // Runs one invocation to its answer; nullopt when the name was not handled.
  std::optional<CommandReply> call_payload(Dispatcher& d, std::string_view name, Payload payload) {
    // std::function needs a copyable callable and a promise can only be moved, so the reply holds
    // it through a shared pointer.
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto future = promise->get_future();
    // On false the reply is dropped uncalled, so waiting on the future would be pointless; the
    // empty optional tells the test that the name was refused.
    if (!d.invoke(name, std::move(payload), [promise](CommandReply r) { promise->set_value(std::move(r)); })) {
      return std::nullopt;
    }
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }
  // The text is parsed here, before the dispatcher sees it, and malformed JSON throws from the
  // parser. Cases must therefore be well-formed JSON, wrong only in keys, types or ranges.
  std::optional<CommandReply> call(Dispatcher& d, std::string_view name, std::string_view json) {
    return call_payload(d, name, Payload(nlohmann::json::parse(json)));
  }

  // Members are destroyed in reverse order: the context goes first, then the handle and the state
  // it points to, and the runtime last.
  runtime::Runtime rt_{2, 1};
  RealState real_;
  state::testing::RecordingAppHandle handle_;
  DispatchContext context_;
};

TEST(CommandTable, HasEveryCommandOnceWithNamesOfNineToTwentySevenCharacters) {
  std::set<std::string_view> names;
  for (const CommandSpec& spec : command_table()) {
    // insert reports false in its second field when the name is already in the set, which is how a
    // duplicate shows.
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    EXPECT_GE(spec.name.size(), kMinCommandName) << spec.name;
    EXPECT_LE(spec.name.size(), kMaxCommandName) << spec.name;
    // Comparing addresses shows that the lookup returns the table's own entry, not a copy and not
    // another entry with the same name.
    EXPECT_EQ(find_command(spec.name), &spec);
  }
  // The count is pinned: adding or removing a command means changing this number too.
  EXPECT_EQ(names.size(), 118u);
  // Spot checks of declared argument order and types.
  const CommandSpec* remote = find_command("search_groups_remote");
  ASSERT_NE(remote, nullptr);
  // Five is kMaxCommandArgs, so this entry fills its whole argument array and arguments() has to
  // return it uncut.
  ASSERT_EQ(remote->arguments().size(), 5u);
  EXPECT_EQ(remote->arguments()[3].key, "offset");
  // Bodies read arguments by index, so moving or retyping one in the table breaks its body without
  // a compile error.
  EXPECT_EQ(remote->arguments()[3].type, ArgType::kU64);
  const CommandSpec* send = find_command("send_media_file");
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(send->shell, ShellArgs::kStateHandle);
  EXPECT_EQ(send->arguments()[3].type, ArgType::kOptI64);
  EXPECT_EQ(find_command("get_app_version")->shell, ShellArgs::kNone);
  EXPECT_EQ(find_command("restart_app")->shell, ShellArgs::kHandle);
}

TEST_F(DispatcherTest, NamesOutsideTheTableAreNotHandled) {
  Dispatcher d(context_);
  // Near misses, each wrong in one way: 8 characters, 28 characters, a capital, a trailing space,
  // a different last letter. The nine letters "a" have a valid length but match nothing.
  for (std::string_view name : {"get_peer", "get_media_storage_breakdownx", "Get_peers", "get_peers ", "get_peerz",
                                "", "aaaaaaaaa", "GET_PEERS"}) {
    EXPECT_FALSE(call(d, name, "{}")) << name;
  }
  // Nine and twenty-seven characters are the shortest and longest names.
  EXPECT_TRUE(call(d, "get_peers", "{}"));
  EXPECT_TRUE(call(d, "get_media_storage_breakdown", "{}"));
}

TEST_F(DispatcherTest, ArgumentErrorsAnswerTheirExactTexts) {
  Dispatcher d(context_);
  int ran = 0;
  for (std::string_view name : {"send_message", "set_lethe_capacity_gb", "get_messages", "get_messages_before",
                                "create_new_group", "toggle_lethe", "get_shared_files", "send_media_file"}) {
    // The lambda's captures live in the lambda object, not in the coroutine frame. The dispatcher
    // keeps that object, and call() waits for the reply, so it outlives the running body.
    d.set_body(name, [&ran](const DispatchContext&, Args) -> runtime::Task<CommandReply> {
      ++ran;
      co_return CommandReply::value("null");
    });
  }
  struct Case {
    std::string_view name, json, answer;
  };
  // A number of the right kind but out of range is an "invalid value"; anything of another kind is
  // an "invalid type". 4294967296 is 2^32, one above the largest u32, and 9223372036854775808 is
  // 2^63, one above the largest i64. A required key holding null counts as a wrong type, not as
  // missing, and a bad list element is reported by its own type under the list's key.
  const Case cases[] = {
      {"send_message", R"({"groupId":"g"})", "command send_message missing required key text"},
      {"send_message", R"({"text":"t"})", "command send_message missing required key groupId"},
      {"set_lethe_capacity_gb", R"({"capacityGb":-1})",
       "invalid args `capacityGb` for command `set_lethe_capacity_gb`: invalid value: integer `-1`, expected u32"},
      {"set_lethe_capacity_gb", R"({"capacityGb":4294967296})",
       "invalid args `capacityGb` for command `set_lethe_capacity_gb`: invalid value: integer `4294967296`, expected "
       "u32"},
      {"set_lethe_capacity_gb", R"({"capacityGb":1.5})",
       "invalid args `capacityGb` for command `set_lethe_capacity_gb`: invalid type: floating point `1.5`, expected "
       "u32"},
      {"set_lethe_capacity_gb", R"({"capacityGb":"5"})",
       "invalid args `capacityGb` for command `set_lethe_capacity_gb`: invalid type: string \"5\", expected u32"},
      {"get_messages", R"({"groupId":7})",
       "invalid args `groupId` for command `get_messages`: invalid type: integer `7`, expected a string"},
      {"get_messages", R"({"groupId":"g","limit":-3})",
       "invalid args `limit` for command `get_messages`: invalid value: integer `-3`, expected u64"},
      {"get_messages_before", R"({"groupId":"g","beforeTimestamp":9223372036854775808})",
       "invalid args `beforeTimestamp` for command `get_messages_before`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"create_new_group", R"({"name":"n","description":"d","tags":["a",3]})",
       "invalid args `tags` for command `create_new_group`: invalid type: integer `3`, expected a string"},
      {"create_new_group", R"({"name":"n","description":"d","tags":"a"})",
       "invalid args `tags` for command `create_new_group`: invalid type: string \"a\", expected a sequence of strings"},
      {"toggle_lethe", R"({"enabled":"true"})",
       "invalid args `enabled` for command `toggle_lethe`: invalid type: string \"true\", expected a boolean"},
      {"toggle_lethe", R"({"enabled":null})",
       "invalid args `enabled` for command `toggle_lethe`: invalid type: null, expected a boolean"},
      // Decoding stops at the first bad argument, in declared order.
      {"get_shared_files", R"({"limit":-1,"offset":"x"})",
       "invalid args `limit` for command `get_shared_files`: invalid value: integer `-1`, expected u32"},
      {"send_media_file", R"({"groupId":"g","filePath":"/f","mimeType":"m","batchTs":[1]})",
       "invalid args `batchTs` for command `send_media_file`: invalid type: sequence, expected i64"},
  };
  for (const Case& c : cases) {
    auto reply = call(d, c.name, c.json);
    // A fatal check, because the lines below dereference the optional.
    ASSERT_TRUE(reply) << c.name;
    EXPECT_FALSE(reply->ok) << c.json;
    EXPECT_EQ(reply->text, c.answer) << c.json;
  }
  EXPECT_EQ(ran, 0) << "no body runs when an argument does not decode";
}

TEST_F(DispatcherTest, OptionalsNullAndUnknownKeysDecode) {
  Dispatcher d(context_);
  // Filled from the command's task and read here after the replies; the promise and future behind
  // call() order the two.
  std::vector<ArgValue> seen;
  // Fits get_messages only: index 0 is read as text and later ones as u64. Reading another type
  // would throw from std::get.
  auto record = [&seen](const DispatchContext&, Args args) -> runtime::Task<CommandReply> {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!args.present(i)) seen.emplace_back(std::monostate{});
      else seen.emplace_back(i == 0 ? ArgValue(args.string(0)) : ArgValue(args.u64(i)));
    }
    co_return CommandReply::value("null");
  };
  d.set_body("get_messages", record);
  d.set_body("send_message", [&seen](const DispatchContext&, Args args) -> runtime::Task<CommandReply> {
    // Index 2 is the optional replyToId; the two required texts before it are not recorded.
    seen.emplace_back(args.present(2) ? ArgValue(args.string(2)) : ArgValue(std::monostate{}));
    co_return CommandReply::value("null");
  });
  // A null optional decodes like an absent one, and the undeclared key "extra" is ignored.
  ASSERT_TRUE(call(d, "get_messages", R"({"groupId":"g","limit":null,"extra":[1,2]})")->ok);
  // 18446744073709551615 is 2^64 - 1, the largest u64; it has to arrive exact, without passing
  // through a signed or floating type.
  ASSERT_TRUE(call(d, "get_messages", R"({"groupId":"h","limit":18446744073709551615})")->ok);
  ASSERT_TRUE(call(d, "send_message", R"({"groupId":"g","text":"hi"})")->ok);
  ASSERT_TRUE(call(d, "send_message", R"({"groupId":"g","text":"hi","replyToId":"m1"})")->ok);
  // The two get_messages calls record two values each and the two send_message calls one each: g,
  // none, h, 2^64 - 1, none, m1. Variant equality compares the type held as well as the value.
  const std::vector<ArgValue> want = {
      ArgValue(std::string("g")), ArgValue(std::monostate{}), ArgValue(std::string("h")),
      ArgValue(std::uint64_t{18446744073709551615ull}), ArgValue(std::monostate{}), ArgValue(std::string("m1"))};
  EXPECT_EQ(seen, want);
}

TEST_F(DispatcherTest, AnswersNullResultsFailuresAndUnbuiltBodies) {
  Dispatcher d(context_);
  const state::AppState* body_state = nullptr;
  d.set_body("get_peers", [&](const DispatchContext& c, Args) -> runtime::Task<CommandReply> {
    body_state = c.state;
    co_return CommandReply::value("null");
  });
  d.set_body("join_group", [](const DispatchContext&, Args) -> runtime::Task<CommandReply> {
    // The body's error text has to reach the caller unchanged, with no prefix.
    co_return CommandReply::error("Grupo no encontrado");
  });
  auto null_reply = call(d, "get_peers", "{}");
  EXPECT_TRUE(null_reply->ok);
  EXPECT_EQ(null_reply->text, "null");
  EXPECT_EQ(body_state, real_.app.get());
  auto failed = call(d, "join_group", R"({"groupId":"g"})");
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->text, "Grupo no encontrado");
  // A failing command leaves the dispatcher answering others.
  auto version = call(d, "get_app_version", "{}");
  EXPECT_TRUE(version->ok);
  // Reply text is JSON, so a string result carries its quotes; parsing it below takes them off
  // again.
  EXPECT_EQ(version->text, "\"" + std::string(kCommitId) + "\"");
  const std::string commit = nlohmann::json::parse(version->text);
  EXPECT_EQ(commit.size(), 10u);
  // Arguments are still checked before a missing body is reported (a body
  // taken out stands for one this build does not have).
  d.set_body("get_media_groups", {});
  EXPECT_EQ(call(d, "get_media_groups", "{}")->text, "command get_media_groups missing required key cid");
  auto unbuilt = call(d, "get_media_groups", R"({"cid":"c"})");
  EXPECT_FALSE(unbuilt->ok);
  EXPECT_EQ(unbuilt->text, "command `get_media_groups` is not available in this build");
}

// A command that throws still answers, with an error, through both ways in
// (the window's invoke and the shell handler); the dispatcher goes on. Before,
// the exception ended the command's task and the caller waited for ever.
TEST_F(DispatcherTest, ThrowingCommandsAnswerWithAnError) {
  Dispatcher d(context_);
  d.set_body("get_peers", [](const DispatchContext&, Args) -> runtime::Task<CommandReply> {
    throw std::bad_alloc();
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call itself instead of the awaited task.
    co_return CommandReply::value("null");
  });
  d.set_body("get_node_info", [](const DispatchContext&, Args) -> runtime::Task<CommandReply> {
    // The exception starts on a blocking thread and has to travel through the co_await back into
    // the command's task.
    co_await runtime::spawn_blocking([]() -> int { throw std::runtime_error("disco roto"); });
    co_return CommandReply::value("null");
  });
  auto no_memory = call(d, "get_peers", "{}");
  ASSERT_TRUE(no_memory);
  EXPECT_FALSE(no_memory->ok);
  // Running out of memory gets a fixed text, while the other exception below is answered with its
  // own what() text.
  EXPECT_EQ(no_memory->text, "Error interno en get_peers: memoria insuficiente");
  auto thrown = call(d, "get_node_info", "{}");
  ASSERT_TRUE(thrown);
  EXPECT_FALSE(thrown->ok);
  EXPECT_EQ(thrown->text, "Error interno en get_node_info: disco roto");
  auto handler = d.invoke_handler();
  // The handler returns a task instead of taking a callback, so block_on drives it to its reply.
  const CommandReply shell_reply = rt_.block_on(handler("get_peers", "{}"));
  EXPECT_FALSE(shell_reply.ok);
  EXPECT_EQ(shell_reply.text, "Error interno en get_peers: memoria insuficiente");
  EXPECT_TRUE(call(d, "get_app_version", "{}")->ok);
}

TEST_F(DispatcherTest, BytesPayloadAndUnmanagedState) {
  Dispatcher d(context_);
  // The error names the first declared key, since a bytes payload has no keys to look up.
  EXPECT_EQ(call_payload(d, "get_media", Payload(Bytes{1, 2, 3}))->text,
            "command get_media expected a value for key cid but the IPC call used a bytes payload");
  // A command without JSON arguments does not look at the payload.
  EXPECT_TRUE(call_payload(d, "get_app_version", Payload(Bytes{1}))->ok);

  // Changes a copy, so the fixture's context and the first dispatcher keep their state.
  DispatchContext unmanaged = context_;
  unmanaged.state = nullptr;
  Dispatcher early(unmanaged);
  EXPECT_EQ(call(early, "get_peers", "{}")->text,
            "state() called before manage() for quorbelle_desktop::state::AppState");
  // This command asks the shell for nothing (ShellArgs::kNone), so it answers even before a state
  // exists.
  EXPECT_TRUE(call(early, "get_app_version", "{}")->ok);
}

TEST_F(DispatcherTest, RestartRunsOnTheCallingThreadAndCommandsRunConcurrently) {
  int restarts = 0;
  std::thread::id restart_thread;
  // Set before the dispatcher is built, which takes its own copy of the context.
  context_.restart = [&] {
    ++restarts;
    restart_thread = std::this_thread::get_id();
  };
  Dispatcher d(context_);
  bool replied = false;
  EXPECT_TRUE(d.invoke("restart_app", Payload(nlohmann::json::object()), [&](CommandReply) { replied = true; }));
  // Checked right after invoke returns, with no waiting: the restart ran inside the call, and no
  // reply is sent for it.
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(restart_thread, std::this_thread::get_id());
  EXPECT_FALSE(replied);

  // The first call waits until the second has answered: they run at once, and the
  // answers come in the order the bodies finish.
  auto second_done = std::make_shared<std::promise<void>>();
  // Shared because a body must be copyable, which a plain std::future is not.
  auto second_future = second_done->get_future().share();
  d.set_body("get_node_info", [second_future](const DispatchContext&, Args) -> runtime::Task<CommandReply> {
    // Named first: g++ 12 destroys a lambda temporary with a capture of its own
    // destructor twice when it stands inside the co_await expression.
    auto wait = [second_future] { second_future.wait(); };
    // The wait runs on a blocking thread, so it does not hold up a worker that the second command
    // may need.
    co_await runtime::spawn_blocking(std::move(wait));
    co_return CommandReply::value("1");
  });
  d.set_body("get_nerve_nodes", [](const DispatchContext&, Args) -> runtime::Task<CommandReply> {
    co_return CommandReply::value("2");
  });
  std::promise<CommandReply> first;
  auto first_future = first.get_future();
  ASSERT_TRUE(d.invoke("get_node_info", Payload(nlohmann::json::object()),
                       [&first](CommandReply r) { first.set_value(std::move(r)); }));
  // The first command is released only after this returns. If commands ran one after another, this
  // call would hit its 30 s limit.
  auto second = call(d, "get_nerve_nodes", "{}");
  EXPECT_EQ(second->text, "2");
  second_done->set_value();
  ASSERT_EQ(first_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(first_future.get().text, "1");
}

TEST_F(DispatcherTest, ShellHandlerAnswersNotFoundForUnhandledNames) {
  Dispatcher d(context_);
  auto handler = d.invoke_handler();
  // One letter short, yet within the length limits, so only the exact match refuses it. Where
  // invoke returns false, the handler answers with a text.
  EXPECT_EQ(rt_.block_on(handler("get_app_versio", "{}")).text, "command get_app_versio not found");
  const CommandReply version = rt_.block_on(handler("get_app_version", "{}"));
  EXPECT_TRUE(version.ok);
  EXPECT_EQ(version.text, "\"" + std::string(kCommitId) + "\"");
}

}  // namespace
}  // namespace quorbelle::desktop::commands
