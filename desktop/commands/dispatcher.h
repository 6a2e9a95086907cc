#pragma once
// The command dispatcher: the one road from the page's `invoke` to a backend
// command. The shell hands over a command name and a payload; the dispatcher
// matches the name exactly against the table of commands, starts the command as a
// task of its own on the shared runtime and answers at once whether the name was
// one of them. The task decodes the arguments in the command's declared order,
// runs the body and sends exactly one reply: the result as JSON or an error string.
//
//   commands::Dispatcher dispatcher({.state = &app_state, .handle = &app_handle,
//                                    .executor = rt.executor(), .restart = restart});
//   shell::InvokeHandler handler = dispatcher.invoke_handler();
//
// A command whose body belongs to a part of the backend that this build does not
// have answers "command `<name>` is not available in this build"; it never
// pretends to succeed.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/runtime/task.h"
#include "shell/bridge/event_hub.h"

namespace quorbelle::desktop::state {
struct AppState;
class AppHandle;
}  // namespace quorbelle::desktop::state

namespace quorbelle::desktop::commands {

using shell::CommandReply;

// Every command name has between these many characters.
inline constexpr std::size_t kMinCommandName = 9;
inline constexpr std::size_t kMaxCommandName = 27;

enum class ArgType : std::uint8_t {
  kString,
  kStringList,
  kBool,
  kU32,
  kI64,
  kU64,
  kOptString,
  kOptU32,
  kOptU64,
  kOptI64,
};

struct ArgSpec {
  std::string_view key;  // lower camel case, as the page sends it
  ArgType type = ArgType::kString;
};

// The arguments the shell fills in, never the page.
enum class ShellArgs : std::uint8_t { kNone, kState, kStateHandle, kHandle };

inline constexpr std::size_t kMaxCommandArgs = 5;

struct CommandSpec {
  std::string_view name;
  std::uint8_t subsystem = 0;  // the part of the backend that owns the body
  ShellArgs shell = ShellArgs::kState;
  std::array<ArgSpec, kMaxCommandArgs> args{};

  std::span<const ArgSpec> arguments() const;
};

// Every command, in the table's order.
std::span<const CommandSpec> command_table();
// The command named exactly `name` (byte for byte), or null.
const CommandSpec* find_command(std::string_view name);

// One decoded argument: none (an absent optional), text, texts, a flag or a number.
using ArgValue = std::variant<std::monostate, std::string, std::vector<std::string>, bool, std::int64_t, std::uint64_t>;

// The decoded JSON arguments of one call, in declared order.
class Args {
 public:
  explicit Args(std::vector<ArgValue> values) : values_(std::move(values)) {}
  const std::string& string(std::size_t i) const { return std::get<std::string>(values_.at(i)); }
  const std::vector<std::string>& strings(std::size_t i) const {
    return std::get<std::vector<std::string>>(values_.at(i));
  }
  bool boolean(std::size_t i) const { return std::get<bool>(values_.at(i)); }
  std::uint64_t u64(std::size_t i) const { return std::get<std::uint64_t>(values_.at(i)); }
  std::int64_t i64(std::size_t i) const { return std::get<std::int64_t>(values_.at(i)); }
  bool present(std::size_t i) const { return !std::holds_alternative<std::monostate>(values_.at(i)); }
  std::size_t size() const { return values_.size(); }

 private:
  std::vector<ArgValue> values_;
};

// The payload of one invocation: the argument object, or raw bytes.
using Payload = std::variant<nlohmann::json, Bytes>;

// Decodes the JSON arguments of `spec` from `payload`. The error is the answer the
// page gets: "command <name> missing required key <key>", "invalid args `<key>`
// for command `<name>`: <reason>" or, for a bytes payload, "command <name>
// expected a value for key <key> but the IPC call used a bytes payload".
Result<Args> decode_args(const CommandSpec& spec, const Payload& payload);

// What a command body may use.
struct DispatchContext {
  state::AppState* state = nullptr;    // null until the shell manages the state
  state::AppHandle* handle = nullptr;  // events to the page
  runtime::Executor executor;          // the shared runtime
  // Restarts the process with the same arguments; does not return.
  std::function<void()> restart;
  // Starts a program without waiting for it (the file manager); empty: the system's.
  std::function<Status(const std::string& program, const std::vector<std::string>& args)> launch;
};

// The text of a command whose body this build does not have.
std::string not_available_text(std::string_view name);
// The shell's own answer to a name that is not handled.
std::string not_found_text(std::string_view name);

class Dispatcher {
 public:
  using ReplyFn = std::function<void(CommandReply)>;
  using Body = std::function<runtime::Task<CommandReply>(const DispatchContext&, Args)>;

  explicit Dispatcher(DispatchContext context);

  // True when `name` is a command: it has been started (and `reply` will be
  // called exactly once from its task), or, for restart_app, run. False: nothing
  // ran and `reply` is dropped uncalled.
  bool invoke(std::string_view name, Payload payload, ReplyFn reply);

  // The shell's handler: the command runs in the shell's own task for the call
  // (the shells never call it on the window's event loop); the not-found text
  // when the name is not a command.
  shell::InvokeHandler invoke_handler();

  // For tests: replaces the body of a command of the table.
  void set_body(std::string_view name, Body body);

 private:
  runtime::Task<void> run(const CommandSpec* spec, Payload payload, ReplyFn reply);
  // Decodes the arguments and runs the body: the one answer of the call.
  runtime::Task<CommandReply> answer_call(const CommandSpec* spec, Payload payload);

  DispatchContext context_;
  std::vector<Body> bodies_;  // index of the command in the table; empty: not in this build
};

}  // namespace quorbelle::desktop::commands
