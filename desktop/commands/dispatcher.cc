/*
 * Maps a command name to its row in a fixed table, decodes the JSON arguments by that row and runs
 * the body registered for it. The row's index is the link between the parts: kCommands[i]
 * describes the command and bodies_[i] runs it. The constructor fills the bodies through set_body,
 * and a row left without one answers that it is not available. Calls come in through invoke, which
 * spawns a task and answers by callback, or through the function from invoke_handler, which awaits
 * the answer in the caller's task. Both end in answer_call, except restart_app, which invoke
 * handles on the spot.
 */
#include "desktop/commands/dispatcher.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "desktop/commands/command_support.h"
#include "desktop/commands/media_post.h"
#include "desktop/commands/diagnostics.h"
#include "desktop/commands/identity_commands.h"
#include "desktop/commands/network_status.h"
#include "quorbelle/version.h"

namespace quorbelle::desktop::commands {
namespace {

constexpr std::string_view kLogTarget = "quorbelle_desktop::commands";
// Appears only in the error text for a command that needs the state before there is one.
constexpr std::string_view kStateTypeName = "quorbelle_desktop::state::AppState";

// Short names that keep a table row on one line. Those beginning with O are the optional types,
// whose key may be missing or null.
constexpr ArgType S = ArgType::kString;
constexpr ArgType L = ArgType::kStringList;
constexpr ArgType B = ArgType::kBool;
constexpr ArgType U32 = ArgType::kU32;
constexpr ArgType I64 = ArgType::kI64;
constexpr ArgType U64 = ArgType::kU64;
constexpr ArgType OS = ArgType::kOptString;
constexpr ArgType OU32 = ArgType::kOptU32;
constexpr ArgType OU64 = ArgType::kOptU64;
constexpr ArgType OI64 = ArgType::kOptI64;

// Grouped by the part of the backend that owns the body; within a group by name.
constexpr CommandSpec kCommands[] = {
    {"create_new_group", 8, ShellArgs::kState, {{{"name", S}, {"description", S}, {"tags", L}}}},
    {"delete_group", 8, ShellArgs::kStateHandle, {{{"groupId", S}}}},
    {"discover_groups", 8, ShellArgs::kState, {{}}},
    {"get_content_filter_status", 8, ShellArgs::kState, {{}}},
    {"get_directory_stats", 8, ShellArgs::kState, {{}}},
    {"get_filter_enabled", 8, ShellArgs::kState, {{}}},
    {"get_global_score", 8, ShellArgs::kState, {{{"peerId", S}}}},
    {"get_group_media", 8, ShellArgs::kState, {{{"groupId", S}}}},
    {"get_group_members_count", 8, ShellArgs::kState, {{{"groupId", S}}}},
    {"get_group_replication", 8, ShellArgs::kState, {{{"groupId", S}}}},
    {"get_group_reputation", 8, ShellArgs::kState, {{{"groupId", S}}}},
    {"get_messages", 8, ShellArgs::kState, {{{"groupId", S}, {"limit", OU64}}}},
    {"get_messages_before", 8, ShellArgs::kState, {{{"groupId", S}, {"beforeTimestamp", I64}, {"beforeId", OS}, {"limit", OU64}}}},
    {"get_messages_moderation", 8, ShellArgs::kState, {{{"messageIds", L}, {"groupId", S}}}},
    {"get_peer_reputation", 8, ShellArgs::kState, {{{"peerId", S}, {"groupId", S}}}},
    {"get_trending_groups", 8, ShellArgs::kState, {{{"limit", U64}}}},
    {"join_group", 8, ShellArgs::kStateHandle, {{{"groupId", S}}}},
    {"leave_group", 8, ShellArgs::kState, {{{"groupId", S}}}},
    {"like_message", 8, ShellArgs::kState, {{{"messageId", S}, {"groupId", S}}}},
    {"list_groups", 8, ShellArgs::kState, {{}}},
    {"lookup_group", 8, ShellArgs::kState, {{{"groupId", S}}}},
    {"lookup_peer", 8, ShellArgs::kState, {{{"peerId", S}}}},
    {"report_message", 8, ShellArgs::kState, {{{"messageId", S}, {"groupId", S}, {"reason", S}}}},
    {"search_groups", 8, ShellArgs::kState, {{{"query", S}, {"tag", S}}}},
    {"search_groups_remote", 8, ShellArgs::kState, {{{"query", S}, {"tag", S}, {"sort", S}, {"offset", U64}, {"limit", U64}}}},
    {"send_message", 8, ShellArgs::kState, {{{"groupId", S}, {"text", S}, {"replyToId", OS}}}},
    {"set_filter_enabled", 8, ShellArgs::kState, {{{"enabled", B}}}},
    {"switch_group", 8, ShellArgs::kState, {{{"groupId", S}}}},
    {"cancel_all_media_downloads", 12, ShellArgs::kState, {{}}},
    {"cancel_media_download", 12, ShellArgs::kState, {{{"cid", S}}}},
    {"cancel_upload", 12, ShellArgs::kState, {{{"uploadId", S}}}},
    {"delete_all_media", 12, ShellArgs::kStateHandle, {{}}},
    {"delete_group_media", 12, ShellArgs::kStateHandle, {{{"groupId", S}}}},
    {"delete_media", 12, ShellArgs::kStateHandle, {{{"messageId", S}, {"groupId", S}}}},
    {"download_by_cid", 12, ShellArgs::kStateHandle, {{{"cid", S}}}},
    {"fetch_hls_segment", 12, ShellArgs::kStateHandle, {{{"cid", S}, {"author", OS}}}},
    {"fetch_media_on_demand", 12, ShellArgs::kStateHandle, {{{"cid", S}, {"groupId", S}, {"author", OS}}}},
    {"get_health_data", 12, ShellArgs::kState, {{}}},
    {"get_media", 12, ShellArgs::kState, {{{"cid", S}}}},
    {"get_media_group_counts", 12, ShellArgs::kState, {{}}},
    {"get_media_groups", 12, ShellArgs::kState, {{{"cid", S}}}},
    {"get_media_server_port", 12, ShellArgs::kState, {{}}},
    {"get_media_sources", 12, ShellArgs::kState, {{{"cids", L}}}},
    {"get_media_storage_breakdown", 12, ShellArgs::kState, {{}}},
    {"prefetch_media", 12, ShellArgs::kState, {{{"cid", S}, {"author", OS}}}},
    {"save_media_to_disk", 12, ShellArgs::kState, {{{"cid", S}, {"filename", S}}}},
    {"seek_media_download", 12, ShellArgs::kState, {{{"cid", S}, {"byteOffset", U64}}}},
    {"send_media_file", 12, ShellArgs::kStateHandle, {{{"groupId", S}, {"filePath", S}, {"mimeType", S}, {"batchTs", OI64}}}},
    {"share_media_to_groups", 12, ShellArgs::kState, {{{"mediaCid", S}, {"targetGroupIds", L}}}},
    {"consolidate_fragments", 13, ShellArgs::kState, {{}}},
    {"create_album_from_cids", 13, ShellArgs::kState, {{{"albumName", S}, {"cids", L}}}},
    {"create_album_from_group", 13, ShellArgs::kState, {{{"groupId", S}, {"albumName", S}}}},
    {"create_shared_album", 13, ShellArgs::kState, {{{"name", S}}}},
    {"delete_shared_album", 13, ShellArgs::kState, {{{"albumId", S}}}},
    {"delete_shared_file", 13, ShellArgs::kState, {{{"cid", S}}}},
    {"get_media_path_cmd", 13, ShellArgs::kState, {{}}},
    {"get_shared_albums", 13, ShellArgs::kState, {{}}},
    {"get_shared_files", 13, ShellArgs::kState, {{{"limit", OU32}, {"offset", OU32}, {"groupId", OS}}}},
    {"get_shared_files_count", 13, ShellArgs::kState, {{{"groupId", OS}}}},
    {"import_album", 13, ShellArgs::kState, {{{"albumJson", S}}}},
    {"migrate_media", 13, ShellArgs::kStateHandle, {{}}},
    {"migrate_media_to_default", 13, ShellArgs::kState, {{}}},
    {"rename_shared_album", 13, ShellArgs::kState, {{{"albumId", S}, {"name", S}}}},
    {"reorganize_storage", 13, ShellArgs::kState, {{}}},
    {"reset_media_path", 13, ShellArgs::kState, {{}}},
    {"resolve_storage_volumes", 13, ShellArgs::kStateHandle, {{}}},
    {"send_album_to_group", 13, ShellArgs::kState, {{{"albumId", S}, {"groupId", S}}}},
    {"set_file_album", 13, ShellArgs::kState, {{{"cid", S}, {"albumId", S}}}},
    {"set_media_path", 13, ShellArgs::kState, {{{"path", S}}}},
    {"share_album", 13, ShellArgs::kState, {{{"albumId", S}}}},
    {"share_file_data", 13, ShellArgs::kState, {{{"fileData", S}, {"fileName", S}, {"mimeType", S}}}},
    {"share_files", 13, ShellArgs::kState, {{{"paths", L}}}},
    {"check_lethe_availability", 15, ShellArgs::kState, {{{"cids", L}}}},
    {"get_attestations_for", 15, ShellArgs::kState, {{{"cid", S}}}},
    {"get_backup_queue", 15, ShellArgs::kState, {{}}},
    {"get_lethe_config_cmd", 15, ShellArgs::kState, {{}}},
    {"get_lethe_path_cmd", 15, ShellArgs::kState, {{}}},
    {"get_lethe_peers", 15, ShellArgs::kState, {{}}},
    {"get_lethe_stats", 15, ShellArgs::kState, {{}}},
    {"get_nerve_max_storage", 15, ShellArgs::kState, {{}}},
    {"get_nerve_network", 15, ShellArgs::kState, {{}}},
    {"get_nerve_stats", 15, ShellArgs::kState, {{}}},
    {"migrate_lethe", 15, ShellArgs::kState, {{}}},
    {"reset_lethe_path", 15, ShellArgs::kState, {{}}},
    {"set_lethe_capacity_gb", 15, ShellArgs::kState, {{{"capacityGb", U32}}}},
    {"set_lethe_path", 15, ShellArgs::kState, {{{"path", S}}}},
    {"set_nerve_max_storage", 15, ShellArgs::kState, {{{"maxMb", U64}}}},
    {"sync_from_nerve", 15, ShellArgs::kStateHandle, {{}}},
    {"toggle_lethe", 15, ShellArgs::kState, {{{"enabled", B}}}},
    {"toggle_nerve", 15, ShellArgs::kState, {{{"enabled", B}}}},
    {"acknowledge_seed_phrase", 19, ShellArgs::kState, {{}}},
    {"add_nerve_node", 19, ShellArgs::kState, {{{"address", S}}}},
    {"check_latest_version", 19, ShellArgs::kState, {{}}},
    {"connect_to_node", 19, ShellArgs::kState, {{{"address", S}}}},
    {"export_identity_key", 19, ShellArgs::kState, {{}}},
    {"export_logs", 19, ShellArgs::kState, {{}}},
    {"generate_fresh_identity", 19, ShellArgs::kState, {{}}},
    {"get_app_notices", 19, ShellArgs::kState, {{}}},
    {"get_app_version", 19, ShellArgs::kNone, {{}}},
    {"get_bootstrap_nodes", 19, ShellArgs::kState, {{}}},
    {"get_config_value", 19, ShellArgs::kState, {{{"key", S}}}},
    {"get_identity_status", 19, ShellArgs::kState, {{}}},
    {"get_nerve_nodes", 19, ShellArgs::kState, {{}}},
    {"get_network_stats", 19, ShellArgs::kState, {{}}},
    {"get_network_status", 19, ShellArgs::kState, {{}}},
    {"get_node_info", 19, ShellArgs::kState, {{}}},
    {"get_nostr_status", 19, ShellArgs::kState, {{}}},
    {"get_peers", 19, ShellArgs::kState, {{}}},
    {"get_seed_phrase", 19, ShellArgs::kState, {{}}},
    {"js_debug_log", 19, ShellArgs::kState, {{{"msg", S}}}},
    {"remove_bootstrap_node", 19, ShellArgs::kState, {{{"address", S}}}},
    {"remove_nerve_node", 19, ShellArgs::kState, {{{"address", S}}}},
    {"restore_from_seed_phrase", 19, ShellArgs::kState, {{{"phrase", S}}}},
    {"reveal_in_explorer", 19, ShellArgs::kNone, {{{"path", S}}}},
    {"set_config_value", 19, ShellArgs::kState, {{{"key", S}, {"value", S}}}},
    {"set_display_name", 19, ShellArgs::kState, {{{"name", S}}}},
    {"toggle_bootstrap_volunteer", 19, ShellArgs::kState, {{{"enabled", B}}}},
    {"restart_app", 5, ShellArgs::kHandle, {{}}},
};

// Sizes bodies_ as well as the index loop, so each row has a slot for its body.
constexpr std::size_t kCommandCount = std::size(kCommands);

// Indexes into kCommands bucketed by name length, so a lookup compares only the
// names of the right length.
struct NameIndex {
  // One bucket for each length from 0 to kMaxCommandName, hence the + 1. A row with a longer name
  // would index past the array, so the constant must cover the longest name in the table.
  std::array<std::vector<std::size_t>, kMaxCommandName + 1> by_length;
  NameIndex() {
    // "restart_app" has 11 characters and lands in by_length[11], beside "leave_group" and
    // "list_groups". Within a bucket the rows keep their table order.
    for (std::size_t i = 0; i < kCommandCount; ++i) by_length[kCommands[i].name.size()].push_back(i);
  }
};

const NameIndex& name_index() {
  // Built at the first lookup. The language makes that initialisation thread-safe, and the index
  // is only read afterwards, so lookups need no lock.
  static const NameIndex index;
  return index;
}

// Gives the position that is valid for both kCommands and bodies_, or -1 for an unknown name. The
// comparison is exact, case included.
std::ptrdiff_t command_index(std::string_view name) {
  // Not just a shortcut: the upper bound keeps the subscript of by_length inside the array for a
  // name of any length sent by a caller.
  if (name.size() < kMinCommandName || name.size() > kMaxCommandName) return -1;
  for (std::size_t i : name_index().by_length[name.size()]) {
    if (kCommands[i].name == name) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

// Decides two things for an argument: whether read_value takes null for it and whether decode_args
// accepts that its key is missing. A new optional type must be added here, or it is treated as
// required.
bool is_optional(ArgType type) {
  switch (type) {
    case ArgType::kOptString:
    case ArgType::kOptU32:
    case ArgType::kOptU64:
    case ArgType::kOptI64:
      return true;
    default:
      return false;
  }
}

// An optional type shares the wording of its plain form, since null never reaches an error message
// there.
std::string_view expected_text(ArgType type) {
  switch (type) {
    case ArgType::kString:
    case ArgType::kOptString:
      return "a string";
    case ArgType::kStringList:
      return "a sequence of strings";
    case ArgType::kBool:
      return "a boolean";
    case ArgType::kU32:
    case ArgType::kOptU32:
      return "u32";
    case ArgType::kI64:
    case ArgType::kOptI64:
      return "i64";
    case ArgType::kU64:
    case ArgType::kOptU64:
      return "u64";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new type is left out.
  return "a value";
}

// How the reader names a value it did not expect.
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      // The JSON parser stores negative integers this way and the others as unsigned, which the
      // next case prints.
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string: {
      std::string text = value.get<std::string>();
      // Bounds the message when a caller sends a long text: 70 bytes become the first 64 and three
      // dots. The cut counts bytes and may fall inside a UTF-8 character.
      if (text.size() > 64) text = text.substr(0, 64) + "...";
      // dump adds the quotes and escapes. The replace handler is needed because the default one
      // throws on invalid UTF-8, which the cut above can produce.
      return fmt::format("string {}", nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    // Covers the kinds that JSON text cannot express, such as binary.
    default:
      return "value";
  }
}

// For the number 5 where text is wanted this gives: invalid type: integer `5`, expected a string.
std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

// Reads one integer of the range [min, max]; fractional numbers are type errors.
Result<ArgValue> read_integer(const nlohmann::json& value, ArgType type) {
  const std::string_view expected = expected_text(type);
  const bool is_signed = type == ArgType::kI64 || type == ArgType::kOptI64;
  // The upper bound as an unsigned number: 4294967295 for u32, 2^63 - 1 for i64 and 2^64 - 1 for
  // u64. Lower bounds need no variable: the unsigned types refuse what is below 0, and an i64
  // takes whatever the signed storage holds.
  const std::uint64_t max = (type == ArgType::kU32 || type == ArgType::kOptU32)
                                ? std::numeric_limits<std::uint32_t>::max()
                                : (is_signed ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                             : std::numeric_limits<std::uint64_t>::max());
  // Says "invalid value" where a wrong kind says "invalid type", so a caller can tell a number
  // that does not fit from something that is no integer.
  auto out_of_range = [&] {
    return Error(ErrorCode::kInvalidArgument, fmt::format("invalid value: {}, expected {}", describe(value), expected));
  };
  // Has to come before the is_number_integer test, which is also true for unsigned numbers. Read
  // as signed there, 2^64 - 1 would turn into -1 and be refused for a u64.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > max) return out_of_range();
    // The check against max has already ensured that the value fits, so the cast cannot change it.
    if (is_signed) return ArgValue(static_cast<std::int64_t>(n));
    // A u32 is handed on as a 64-bit value too; only its range was checked, so a body reading it
    // gets the wider type.
    return ArgValue(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (is_signed) return ArgValue(n);
    // A limit of -1 for a u64 ends here with: invalid value: integer `-1`, expected u64. The test
    // must precede the cast below, which would make a huge positive number of it.
    if (n < 0) return out_of_range();
    if (static_cast<std::uint64_t>(n) > max) return out_of_range();
    return ArgValue(static_cast<std::uint64_t>(n));
  }
  // Takes floats even when they are whole: 2.0 is stored as a floating point number and is refused
  // like text or a boolean.
  return Error(ErrorCode::kInvalidArgument, invalid_type(value, expected));
}

Result<ArgValue> read_value(const nlohmann::json& value, ArgType type) {
  // An explicit null and a missing key thus look the same to a body. For a required type null
  // falls through to the switch and is refused as a wrong type.
  if (is_optional(type) && value.is_null()) return ArgValue(std::monostate{});
  switch (type) {
    case ArgType::kString:
    case ArgType::kOptString:
      if (!value.is_string()) return Error(ErrorCode::kInvalidArgument, invalid_type(value, "a string"));
      return ArgValue(value.get<std::string>());
    case ArgType::kStringList: {
      if (!value.is_array()) return Error(ErrorCode::kInvalidArgument, invalid_type(value, "a sequence of strings"));
      std::vector<std::string> items;
      items.reserve(value.size());
      for (const auto& item : value) {
        // One wrong item refuses the whole list, and the message describes that item, not the
        // list. An empty list is accepted.
        if (!item.is_string()) return Error(ErrorCode::kInvalidArgument, invalid_type(item, "a string"));
        items.push_back(item.get<std::string>());
      }
      return ArgValue(std::move(items));
    }
    case ArgType::kBool:
      if (!value.is_boolean()) return Error(ErrorCode::kInvalidArgument, invalid_type(value, "a boolean"));
      return ArgValue(value.get<bool>());
    // The types left over are the integers, plain and optional.
    default:
      return read_integer(value, type);
  }
}

}  // namespace

std::span<const ArgSpec> CommandSpec::arguments() const {
  // The array has a fixed size and unused places have an empty key, so the first empty key ends
  // the list; an argument placed after one would not be seen. The span points into the spec itself
  // and is valid only as long as the spec is.
  std::size_t n = 0;
  while (n < args.size() && !args[n].key.empty()) ++n;
  return {args.data(), n};
}

std::span<const CommandSpec> command_table() { return kCommands; }

// The pointer leads into the static table, so it stays valid for the whole run and may be kept. It
// is null for an unknown name.
const CommandSpec* find_command(std::string_view name) {
  const std::ptrdiff_t i = command_index(name);
  return i < 0 ? nullptr : &kCommands[i];
}

// Produces exactly one value per declared argument, in the order of the spec, so that bodies can
// read them by position. The first problem ends the decoding, and keys that the spec does not name
// are ignored.
Result<Args> decode_args(const CommandSpec& spec, const Payload& payload) {
  std::vector<ArgValue> values;
  values.reserve(spec.arguments().size());
  for (const ArgSpec& arg : spec.arguments()) {
    // Sits inside the loop on purpose of its effect: a command without arguments never gets here
    // and so accepts a bytes payload.
    if (std::holds_alternative<Bytes>(payload)) {
      return Error(ErrorCode::kInvalidArgument,
                   fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                               spec.name, arg.key));
    }
    const auto& object = std::get<nlohmann::json>(payload);
    // A payload that is JSON but no object, such as an array, counts as one without keys: optional
    // arguments are then empty and a required one is reported as missing.
    const auto found = object.is_object() ? object.find(arg.key) : object.end();
    if (found == object.end()) {
      if (is_optional(arg.type)) {
        // The empty value holds the place. get_messages_before without beforeId still yields four
        // values, and limit stays the fourth.
        values.emplace_back(std::monostate{});
        continue;
      }
      return Error(ErrorCode::kInvalidArgument,
                   fmt::format("command {} missing required key {}", spec.name, arg.key));
    }
    auto value = read_value(*found, arg.type);
    if (!value) {
      // Wraps the reader's text with key and command. A limit of "x" for get_trending_groups
      // gives: invalid args `limit` for command `get_trending_groups`: invalid type: string "x",
      // expected u64.
      return Error(ErrorCode::kInvalidArgument,
                   fmt::format("invalid args `{}` for command `{}`: {}", arg.key, spec.name, value.error().message()));
    }
    values.push_back(std::move(*value));
  }
  return Args(std::move(values));
}

std::string not_available_text(std::string_view name) {
  return fmt::format("command `{}` is not available in this build", name);
}

std::string not_found_text(std::string_view name) {
  // The name comes from the caller and can have any length, so at most its first 128 bytes are
  // echoed.
  return fmt::format("command {} not found", name.substr(0, 128));
}

// bodies_ gets its full size before the registrations run, since set_body assigns to existing
// slots and never adds one. The order of the registrations matters only if two of them set the
// same name: the later one wins.
Dispatcher::Dispatcher(DispatchContext context) : context_(std::move(context)), bodies_(kCommandCount) {
  set_body("get_app_version", [](const DispatchContext&, Args) -> runtime::Task<CommandReply> {
    // A reply carries JSON text, so the id goes through dump to get its quotes.
    co_return CommandReply::value(nlohmann::json(std::string(kCommitId)).dump());
  });
  register_message_commands(*this);
  register_group_commands(*this);
  register_directory_commands(*this);
  register_moderation_commands(*this);
  register_reputation_commands(*this);
  register_storage_commands(*this);
  register_nerve_commands(*this);
  register_node_list_commands(*this);
  register_lethe_commands(*this);
  register_album_commands(*this);
  register_media_fetch_commands(*this);
  register_media_access_commands(*this);
  register_media_delete_commands(*this);
  register_identity_commands(*this);
  register_network_status_commands(*this);
  register_diagnostics_commands(*this);
  register_media_post_commands(*this);
}

void Dispatcher::set_body(std::string_view name, Body body) {
  const std::ptrdiff_t i = command_index(name);
  // A name that is not in the table is dropped without a message. A command whose body is
  // registered under a misspelt name therefore keeps its empty slot and answers as not available.
  if (i >= 0) bodies_[static_cast<std::size_t>(i)] = std::move(body);
}

// False means that the name is unknown and that reply will not be called. True means that the call
// was taken on; errors in its arguments arrive later through reply.
bool Dispatcher::invoke(std::string_view name, Payload payload, ReplyFn reply) {
  const std::ptrdiff_t i = command_index(name);
  if (i < 0) return false;
  const CommandSpec* spec = &kCommands[i];
  if (spec->name == "restart_app") {
    // Runs here, on the caller's thread, and ends the process: nothing answers.
    if (!context_.restart) {
      reply(CommandReply::error(not_available_text(spec->name)));
      return true;
    }
    log::info(kLogTarget, "restart_app: restarting with the same arguments");
    // If the hook returns after all, reply stays uncalled; the function from invoke_handler relies
    // on that to notice it.
    context_.restart();
    return true;
  }
  // The answer comes from the spawned task, so reply must not refer to locals of the caller. The
  // spec pointer can be passed on as it is because the table is static.
  runtime::spawn(context_.executor, run(spec, std::move(payload), std::move(reply)));
  return true;
}

// The parameters are taken by value so that they live in the coroutine's frame across the wait.
// The dispatcher is held only through this and must outlive the tasks it has spawned.
runtime::Task<void> Dispatcher::run(const CommandSpec* spec, Payload payload, ReplyFn reply) {
  CommandReply answer = co_await answer_call(spec, std::move(payload));
  reply(std::move(answer));
}

// The order of the checks decides which error a caller sees: missing state first, then the
// arguments, then a missing body. Bad arguments are thus reported even for a command that has no
// body.
runtime::Task<CommandReply> Dispatcher::answer_call(const CommandSpec* spec, Payload payload) {
  // Only kState and kStateHandle rows need the state. get_app_version, marked kNone, passes here
  // and can answer without one.
  if (spec->shell != ShellArgs::kNone && spec->shell != ShellArgs::kHandle && context_.state == nullptr) {
    const std::string text = fmt::format("state() called before manage() for {}", kStateTypeName);
    log::error(kLogTarget, "{}", text);
    co_return CommandReply::error(text);
  }
  auto args = decode_args(*spec, payload);
  if (!args) co_return CommandReply::error(args.error().message());
  // The pointer difference is the row's index, which works only for a spec that points into
  // kCommands and not for a copy of a row. The reference is used across the wait, so this body
  // must not be replaced by set_body while a call is running.
  const Body& body = bodies_[static_cast<std::size_t>(spec - kCommands)];
  if (!body) co_return CommandReply::error(not_available_text(spec->name));
  // A command that throws (an allocation that failed, a library's exception)
  // still answers: its caller, and whatever waits on the answer, would wait for
  // ever otherwise.
  std::optional<CommandReply> answer;
  std::string failure;
  try {
    // The call and the wait are both inside the try, so an exception is caught whether it is
    // thrown while the task is created or after it has been suspended.
    answer = co_await body(context_, std::move(*args));
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler has to stand first for this text to be
    // used.
    failure = "memoria insuficiente";
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    // For thrown objects that do not derive from std::exception and so have no text to pass on.
    failure = "error interno";
  }
  // Set only when the body ran to its end. An error reply that the body made itself also leaves
  // here, unchanged and without the log line below.
  if (answer) co_return std::move(*answer);
  log::error(kLogTarget, "command {} failed: {}", spec->name, failure);
  co_return CommandReply::error(fmt::format("Error interno en {}: {}", spec->name, failure));
}

shell::InvokeHandler Dispatcher::invoke_handler() {
  // Both shells call the handler from a task of its own (the window spawns one per
  // message on the shared runtime, the loopback server runs one per connection on
  // a lane of the runtime), never on the window's event loop, so the command runs
  // right in that task: starting a second task and waiting for its reply would
  // only add two thread hops to every call. What a command starts detached goes to
  // the shared threads either way (runtime::spawn).
  return [this](std::string name, std::string args_json) -> runtime::Task<CommandReply> {
    // Unlike invoke, which returns false, this path has a caller waiting for a reply, so an
    // unknown name gets an error text.
    const std::ptrdiff_t i = command_index(name);
    if (i < 0) co_return CommandReply::error(not_found_text(name));
    // The last argument turns exceptions off: malformed text gives a discarded value, which the
    // next line tests for.
    nlohmann::json args = nlohmann::json::parse(args_json, nullptr, false);
    // Empty, malformed and null arguments all become an object without keys. A command without
    // arguments then runs normally, and one with a required key answers that it is missing.
    if (args.is_discarded() || args.is_null()) args = nlohmann::json::object();
    const CommandSpec* spec = &kCommands[i];
    if (spec->name == "restart_app") {
      std::optional<CommandReply> refused;
      // The callback may write to a local by reference only because invoke handles restart_app
      // before it returns. If that branch were spawned like the others, refused could be gone by
      // the time of the reply.
      invoke(name, Payload(std::move(args)), [&refused](CommandReply reply) { refused = std::move(reply); });
      // With no restart hook, refused holds the "not available" text. The other text is for a hook
      // that returned without ending the process.
      co_return refused ? std::move(*refused) : CommandReply::error("restart_app did not restart");
    }
    co_return co_await answer_call(spec, Payload(std::move(args)));
  };
}

}  // namespace quorbelle::desktop::commands
