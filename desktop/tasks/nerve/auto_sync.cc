/*
 * Runs one pass over the configured nerve and bootstrap lines as a coroutine that hands its
 * blocking probes, imports and list edits to spawn_blocking. Probe results are kept by index
 * beside the lines they belong to. Live nerves feed the known set and then the directory import;
 * the results of both lists go to judge, which compares them with the notes of the previous pass.
 * The order matters: notes are read before probing, both lists are probed before either is judged,
 * and new notes are written last, from the verdicts.
 */
#include "desktop/tasks/nerve/auto_sync.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <nlohmann/json.hpp>

#include "core/base/decimal.h"
#include "core/base/encoding.h"
#include "core/base/text_lines.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/store/store.h"
#include "core/ui/to_json.h"
#include "core/wire/group.h"
#include "desktop/discovery/peer_lists.h"
#include "desktop/nerve/nerve_http.h"
#include "desktop/state/app_handle.h"
#include "desktop/tasks/nerve/parallel.h"

namespace quorbelle::desktop::tasks::nerve {
namespace {

constexpr std::string_view kTarget = "quorbelle_desktop";
// Both lists share one notes file; the prefixes keep a text that stands in both lists as two
// separate failures.
constexpr std::string_view kNerveNote = "nerve|";
constexpr std::string_view kBootstrapNote = "bootstrap|";
constexpr std::size_t kMaxParallelProbes = 16;

// What a probe found: the node answered as it should, or the attempt at least
// reached something (an answer, a refusal).
struct Probe {
  bool alive = false;
  bool reached = false;
};

// Only an answer as expected counts here, so a pass of nothing but refused connections still reads
// as a network that is down.
bool any_alive(const std::vector<Probe>& probes) {
  return std::any_of(probes.begin(), probes.end(), [](const Probe& p) { return p.alive; });
}

// A TCP connection within `limit`; a refusal reached the host.
Probe probe_tcp(const HostPort& to, std::chrono::milliseconds limit) {
  in_addr addr{};
  // Takes a numeric IPv4 address only; a host name is not looked up and gives a probe with both
  // flags false.
  if (::inet_pton(AF_INET, to.host.c_str(), &addr) != 1) return {};
  // Non-blocking, so that connect returns at once and poll below can bound the wait by `limit`;
  // close-on-exec keeps the descriptor out of a program started meanwhile.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(to.port);
  sa.sin_addr = addr;
  Probe out;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (rc == 0) {
    out = {true, true};
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // A ready socket means the attempt has ended, not that it worked. On a timeout poll gives 0
    // and both flags stay false.
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      int error = 0;
      socklen_t len = sizeof error;
      (void)::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
      // SO_ERROR holds the outcome: 0 gives {true, true}, ECONNREFUSED {false, true}, and
      // EHOSTUNREACH {false, false}.
      out = {error == 0, error == 0 || error == ECONNREFUSED};
    }
  } else {
    out.reached = errno == ECONNREFUSED;
  }
  ::close(fd);
  return out;
}

// The base form a live line takes in the known nerves.
std::string known_form(std::string_view line) {
  const std::string_view trimmed = desktop::nerve::without_trailing_slashes(line);
  if (trimmed.size() >= 4 && trimmed.starts_with("http")) return std::string(trimmed);
  return "http://" + std::string(trimmed);
}

std::set<std::string> notes_of(const std::vector<std::string>& notes, std::string_view kind) {
  std::set<std::string> out;
  for (const auto& n : notes) {
    if (n.starts_with(kind)) out.insert(n.substr(kind.size()));
  }
  return out;
}

// The outcome of probing one list: which lines go, and the failures to note.
struct Verdict {
  std::set<std::string> remove;
  std::set<std::string> failed;
  bool network_down = false;
};

// `probes` and `testable` must be as long as `lines`, since all three are read by the same index.
// A line failing for the first time lands in `failed` alone; one also in `failed_before` lands in
// `remove` too, provided the network is up. Matching is by the exact text, so an edited line
// starts afresh.
Verdict judge(const std::vector<std::string>& lines, const std::vector<Probe>& probes,
              const std::vector<bool>& testable, const std::set<std::string>& failed_before, bool network_up) {
  Verdict v;
  v.network_down = !network_up;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!testable[i] || probes[i].alive) continue;
    v.failed.insert(lines[i]);
    if (network_up && failed_before.count(lines[i]) != 0) v.remove.insert(lines[i]);
  }
  return v;
}

std::int64_t created_at_of(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const auto n = value.get<std::uint64_t>();
      // Values past the signed range, from 2^63 up, become 0 instead of turning negative in the
      // cast. Fractions and strings also end as 0.
      return n > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(n);
    }
    return value.get<std::int64_t>();
  }
  return 0;
}

std::uint32_t member_count_of(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(value.get<std::int64_t>());
  }
  return 0;
}

// A missing key and a value of another type both read as empty. For "id" and "name" that makes
// import_directory skip the element; for the other texts it just leaves the field blank.
std::string text_of(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<HostPort> bootstrap_host_port(std::string_view line) {
  const std::vector<std::string> parts = [&] {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = line.find('/', start);
      out.emplace_back(line.substr(start, end == std::string_view::npos ? end : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    return out;
  }();
  // The value is the part right after the first one equal to `name`; a name at the very end has no
  // value. The host text is not checked here, probe_tcp does that.
  auto after = [&](std::string_view name) -> std::optional<std::string> {
    auto it = std::find(parts.begin(), parts.end(), name);
    if (it == parts.end() || it + 1 == parts.end()) return std::nullopt;
    return *(it + 1);
  };
  const auto host = after("ip4");
  const auto port_text = after("tcp");
  if (!host || !port_text) return std::nullopt;
  const auto port = parse_decimal_u64(*port_text);
  // The range is checked before narrowing: 70000 would otherwise wrap to port 4464.
  if (!port || *port > 65535) return std::nullopt;
  return HostPort{*host, static_cast<std::uint16_t>(*port)};
}

std::size_t import_directory(store::Store& store, std::string_view body,
                             runtime::BroadcastSender<std::string>* new_groups, std::size_t max_new) {
  // With exceptions turned off, malformed JSON comes back as a discarded value and counts as an
  // empty directory.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return 0;
  const auto groups = doc.find("groups");
  if (groups == doc.end() || !groups->is_array()) return 0;
  std::size_t imported = 0;
  std::size_t added = 0;
  bool bound_logged = false;
  for (const auto& element : *groups) {
    if (!element.is_object()) continue;
    wire::Group g;
    g.id = text_of(element, "id");
    g.name = text_of(element, "name");
    // These ids become topics, DHT keys and folder names.
    if (!is_lower_hex_id(g.id) || g.name.empty()) continue;
    g.description = text_of(element, "description");
    g.creator_name = text_of(element, "creator_name");
    if (auto it = element.find("created_at"); it != element.end()) g.created_at = created_at_of(*it);
    if (auto it = element.find("member_count"); it != element.end()) g.member_count = member_count_of(*it);
    if (auto it = element.find("tags"); it != element.end() && it->is_array()) {
      for (const auto& tag : *it) {
        if (tag.is_string()) g.tags.push_back(tag.get<std::string>());
      }
    }
    auto existing = store.groups().get_directory_entry(g.id);
    // A failed lookup is not taken for a new group: the entry still goes to the store, but it
    // neither uses up the bound nor is announced.
    const bool is_new = existing && !*existing;
    // The loop goes on past the bound, because known groups may follow. With max_new 2 and the
    // order new, new, new, known, the third is skipped and the fourth still saved.
    if (is_new && added >= max_new) {
      if (!bound_logged) {
        log::warn(kTarget, "[DIR-FETCH] A nerve directory lists more than {} new groups; the rest are not stored",
                  max_new);
        bound_logged = true;
      }
      continue;
    }
    if (is_new) ++added;
    (void)store.groups().save_directory_entry(g);
    ++imported;
    // Sent after the save call, so that a receiver does not look for the entry before it was
    // handed to the store.
    if (is_new && new_groups != nullptr) (void)new_groups->send(std::string(g.id));
  }
  return imported;
}

runtime::Task<void> run_nerve_auto_sync(AutoSyncInputs in) {
  runtime::SystemClock system_clock;
  // The fallback clock lives in the coroutine frame, so this reference holds across every
  // suspension.
  runtime::Clock& clock = in.clock != nullptr ? *in.clock : system_clock;
  if (Status slept = co_await clock.sleep(in.first_wait); !slept) co_return;
  const auto nerve_file = in.data_dir / discovery::kNerveNodesFile;
  const auto bootstrap_file = in.data_dir / discovery::kBootstrapNodesFile;
  const auto notes_file = in.data_dir / kProbeFailuresFile;

  const std::vector<std::string> lines = discovery::read_list_file(nerve_file);
  // Without nerve lines the pass ends here: the bootstrap addresses are not probed and the notes
  // stay as they are.
  if (lines.empty()) {
    log::info(kTarget, "No nerve nodes configured, skipping auto-sync");
    co_return;
  }
  const std::vector<std::string> notes = discovery::read_list_file(notes_file);

  // 1. Every nerve's health at once.
  std::vector<Probe> probes(lines.size());
  // `probes` has its full size beforehand and each call writes only its own slot, so the parallel
  // calls need no lock.
  auto probe_nerves = [&] {
    run_parallel(lines.size(), kMaxParallelProbes, [&](std::size_t i) {
      const auto found = desktop::nerve::probe(desktop::nerve::nerve_base_address(lines[i]) + "/health", in.health_limit);
      probes[i] = {found.alive, found.answered};
    });
  };
  // The callable refers to locals of this coroutine; awaiting it here keeps them in place while it
  // runs.
  co_await runtime::spawn_blocking(std::move(probe_nerves));
  std::vector<std::string> live;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!probes[i].alive) continue;
    log::info(kTarget, "[CLEANUP] Nerve alive: {}", lines[i]);
    live.push_back(lines[i]);
  }
  if (in.nerve_urls) {
    in.nerve_urls->with([&](auto& set) {
      for (const auto& line : live) set.insert(known_form(line));
    });
  }
  if (in.handle) (void)in.handle->emit("nerve-discovered", ui::to_json(static_cast<std::uint64_t>(live.size())));

  // 2. The directory of each live nerve, one after another.
  for (const std::string& line : live) {
    const std::string url = desktop::nerve::nerve_base_address(line) + "/directory";
    auto body = co_await desktop::nerve::http_get(url, {.total = in.directory_limit});
    if (!body) {
      if (body.error().code() == ErrorCode::kTimeout) {
        log::warn(kTarget, "[DIR-FETCH] Timeout fetching directory from {}", line);
      } else {
        log::warn(kTarget, "[DIR-FETCH] Failed to fetch directory from {}: {}", line, body.error().message());
      }
      continue;
    }
    auto import = [&] { return import_directory(*in.store, *body, &in.new_directory_groups); };
    const std::size_t imported = co_await runtime::spawn_blocking(std::move(import));
    if (imported > 0) {
      if (in.handle) (void)in.handle->emit("directory-updated", ui::to_json(std::string("nerve-fetch")));
      log::info(kTarget, "[DIR-FETCH] Imported {} groups from nerve {}", imported, line);
    } else {
      log::info(kTarget, "[DIR-FETCH] Nerve {} has 0 groups in directory", line);
    }
  }

  // 3. The saved bootstrap addresses, one after another.
  const std::vector<std::string> boot = discovery::read_list_file(bootstrap_file);
  std::vector<Probe> boot_probes(boot.size());
  std::vector<bool> testable(boot.size(), false);
  // The waits add up: four silent addresses at the default limit of 5 s take about 20 s, which is
  // why this runs off the coroutine's thread.
  auto probe_boots = [&] {
    for (std::size_t i = 0; i < boot.size(); ++i) {
      const auto target = bootstrap_host_port(boot[i]);
      if (!target) continue;
      testable[i] = true;
      boot_probes[i] = probe_tcp(*target, in.connect_limit);
    }
  };
  co_await runtime::spawn_blocking(std::move(probe_boots));

  // 4. What goes: only what failed now and at the last start, and nothing at all
  // when not one probe succeeded (the network is down, not every node).
  const bool network_up = any_alive(probes) || any_alive(boot_probes);
  const Verdict nerves =
      judge(lines, probes, std::vector<bool>(lines.size(), true), notes_of(notes, kNerveNote), network_up);
  const Verdict boots = judge(boot, boot_probes, testable, notes_of(notes, kBootstrapNote), network_up);
  if (!network_up) log::warn(kTarget, "[CLEANUP] No probe succeeded: the network looks down, nothing removed");
  // These loops only log. With the network down `remove` is empty, so failed lines are reported as
  // kept.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (probes[i].alive) continue;
    if (nerves.remove.count(lines[i]) != 0) {
      log::warn(kTarget, "[CLEANUP] Nerve dead, removing: {}", lines[i]);
    } else {
      log::warn(kTarget, "[CLEANUP] Nerve dead, kept until it fails at the next start as well: {}", lines[i]);
    }
  }
  for (std::size_t i = 0; i < boot.size(); ++i) {
    if (!testable[i]) {
      log::info(kTarget, "[CLEANUP] Bootstrap kept, no IPv4 TCP address to test: {}", boot[i]);
    } else if (boot_probes[i].alive) {
      log::info(kTarget, "[CLEANUP] Bootstrap alive: {}", boot[i]);
    } else if (boots.remove.count(boot[i]) != 0) {
      log::warn(kTarget, "[CLEANUP] Bootstrap dead, removing: {}", boot[i]);
    } else {
      log::warn(kTarget, "[CLEANUP] Bootstrap dead, kept until it fails at the next start as well: {}", boot[i]);
    }
  }
  if (!nerves.remove.empty()) {
    auto gone = [&] {
      // Entries go by their exact text, so a different line added while the probes ran does not
      // match.
      return discovery::remove_list_entries(nerve_file,
                                            [&](const std::string& l) { return nerves.remove.count(l) != 0; });
    };
    auto removed = co_await runtime::spawn_blocking(std::move(gone));
    if (removed && *removed > 0) {
      log::info(kTarget, "[CLEANUP] Removed {} dead nerve(s), {} alive", *removed, live.size());
    }
  }
  if (!boots.remove.empty()) {
    auto gone = [&] {
      return discovery::remove_list_entries(bootstrap_file,
                                            [&](const std::string& l) { return boots.remove.count(l) != 0; });
    };
    auto removed = co_await runtime::spawn_blocking(std::move(gone));
    if (removed && *removed > 0) log::info(kTarget, "[CLEANUP] Updated bootstrap_nodes.txt");
  }

  // 5. This start's failures, for the next start to judge by; a pass that reached
  // nothing proves nothing and keeps the notes it found.
  std::vector<std::string> next_notes;
  if (!network_up) {
    next_notes = notes;
  } else {
    // A line that answered gets no note, which clears its earlier failure: fail, answer, fail
    // leaves it listed with a fresh note, and only another failure in the next conclusive pass
    // removes it. A removed line gets no note either, so it starts afresh if listed again.
    for (const auto& l : nerves.failed) {
      if (nerves.remove.count(l) == 0) next_notes.push_back(std::string(kNerveNote) + l);
    }
    for (const auto& l : boots.failed) {
      if (boots.remove.count(l) == 0) next_notes.push_back(std::string(kBootstrapNote) + l);
    }
  }
  // An unchanged list is not written again, as when the network was down or when there were no
  // failures before or now.
  if (next_notes != notes) {
    auto note = [&] { return discovery::write_list_file(notes_file, next_notes); };
    (void)co_await runtime::spawn_blocking(std::move(note));
  }
  if (live.empty()) log::info(kTarget, "No alive nerves discovered (directorio vacío hasta que aparezca uno)");
}

}  // namespace quorbelle::desktop::tasks::nerve
