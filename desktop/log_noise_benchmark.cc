// What a node's log says, on two real quorbelle processes in network namespaces
// of their own (the world of the end-to-end test), both in one group, with the
// log filter the application ships with:
//   1. A at rest for 10 minutes (or the seconds given as the first argument)
//      after its first minute: lines a minute, WARN lines, and every WARN text
//      written more than once;
//   2. A receiving 1,000 messages that B sends: lines and INFO lines per
//      message, WARN lines, and the WARN texts written more than once.
// A text is a line with its time stamp dropped and its numbers, peer ids and
// hashes made alike, so a warning repeated for another connection or count
// still counts as the same. Every figure comes from this one run. Without the
// rights to make network namespaces it refuses to run rather than start nodes
// outside them.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/temp_dir.h"
#include "desktop/testing/two_nodes.h"

namespace quorbelle::desktop::testing {
namespace {

constexpr int kMessages = 1000;
constexpr auto kStartUp = 60s;
constexpr std::chrono::seconds kDefaultRest = 600s;
constexpr auto kSendEvery = 50ms;  // 20 messages a second

// The log's lines from byte `from` on (the writer flushes each line as it goes).
std::vector<std::string> lines_from(const std::filesystem::path& log, std::uint64_t from) {
  std::ifstream in(log, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::uint64_t size_of(const std::filesystem::path& log) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(log, ec);
  return ec ? 0 : n;
}

// "2026-12-15T03:31:30.123456Z  WARN target: text" to "WARN target: text"
// with peer ids, hex runs and numbers made alike.
std::string text_of(const std::string& line) {
  static const std::regex peer("12D3KooW[1-9A-HJ-NP-Za-km-z]+|Qm[1-9A-HJ-NP-Za-km-z]{44}");
  static const std::regex hex("\\b[0-9a-f]{6,}\\b");
  static const std::regex number("[0-9]+");
  const auto space = line.find(' ');
  std::string text = space == std::string::npos ? line : line.substr(line.find_first_not_of(' ', space));
  text = std::regex_replace(text, peer, "PEER");
  text = std::regex_replace(text, hex, "HEX");
  return std::regex_replace(text, number, "N");
}

bool at_level(const std::string& line, std::string_view level) {
  return line.find(fmt::format("  {} ", level)) != std::string::npos ||
         line.find(fmt::format(" {} ", level)) != std::string::npos;
}

struct Tally {
  std::size_t lines = 0, info = 0, warn = 0, error = 0;
  std::map<std::string, int> warn_texts;  // WARN and ERROR texts, with how often
  std::map<std::string, int> texts;       // every text, with how often
};

Tally tally(const std::vector<std::string>& lines) {
  Tally t;
  for (const auto& line : lines) {
    if (line.empty()) continue;
    ++t.lines;
    const std::string text = text_of(line);
    ++t.texts[text];
    if (at_level(line, "INFO")) ++t.info;
    if (at_level(line, "WARN") || at_level(line, "ERROR")) {
      ++(at_level(line, "WARN") ? t.warn : t.error);
      ++t.warn_texts[text];
    }
  }
  return t;
}

void print_repeated(const Tally& t) {
  int repeated = 0;
  for (const auto& [text, n] : t.warn_texts) {
    if (n < 2) continue;
    ++repeated;
    std::printf("    %dx %s\n", n, text.c_str());
  }
  std::printf("  WARN/ERROR texts written more than once: %d\n", repeated);
}

void print_most_frequent(const Tally& t, std::size_t top) {
  std::vector<std::pair<int, std::string>> by_count;
  for (const auto& [text, n] : t.texts) by_count.emplace_back(n, text);
  std::sort(by_count.begin(), by_count.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  for (std::size_t i = 0; i < std::min(top, by_count.size()); ++i) {
    std::printf("    %dx %s\n", by_count[i].first, by_count[i].second.substr(0, 160).c_str());
  }
}

int run(std::chrono::seconds rest) {
  NamespacePair net;
  if (!net.ok()) {
    std::fprintf(stderr, "the network namespaces could not be made\n");
    return 1;
  }
  quorbelle::testing::TempDir dir;
  Node a(net.name(0), dir.path(), dir / "a");
  Node b(net.name(1), dir.path(), dir / "b");
  const auto started = Clock::now();
  if (std::string failed = start_connected_pair(net, a, b); !failed.empty()) {
    std::fprintf(stderr, "%s\n", failed.c_str());
    return 1;
  }
  const std::optional<std::string> joined = join_new_group(a, b, "barrio");
  if (!joined) return 1;
  const std::string& group = *joined;
  auto a_events = a.events({"new-message"});
  auto b_bridge = b.connection();
  if (!a_events->ok()) return 1;
  // Until the group's gossip mesh holds A, B's messages may not reach it.
  bool through = false;
  for (int i = 0; i < 30 && !through; ++i) {
    const std::string text = fmt::format("probe {}", i);
    through = b_bridge->invoke("send_message", {{"groupId", group}, {"text", text}}).ok &&
              a_events->take(
                  "new-message", [&](const nlohmann::json& p) { return p.value("text", "") == text; }, 2s);
  }
  if (!through) {
    std::fprintf(stderr, "no message reached A\n");
    return 1;
  }
  const std::filesystem::path log = a.data_dir() / "quorbelle.log";

  // 1. At rest, after the first minute.
  std::this_thread::sleep_until(started + kStartUp);
  const std::uint64_t rest_from = size_of(log);
  const Tally start_up = tally(lines_from(log, 0));
  std::this_thread::sleep_for(rest);
  const Tally at_rest = tally(lines_from(log, rest_from));
  const double minutes = std::chrono::duration<double>(rest).count() / 60.0;
  std::printf(
      "A's first minute (start-up, the group, B's join): %zu lines, %zu WARN, %zu ERROR, each of them:\n",
      start_up.lines, start_up.warn, start_up.error);
  for (const auto& [text, n] : start_up.warn_texts)
    std::printf("    %dx %s\n", n, text.substr(0, 160).c_str());
  std::printf("A at rest for %.1f min: %zu lines (%.1f a minute), %zu INFO, %zu WARN, %zu ERROR\n", minutes,
              at_rest.lines, static_cast<double>(at_rest.lines) / minutes, at_rest.info, at_rest.warn,
              at_rest.error);
  std::printf("  the texts written most at rest:\n");
  print_most_frequent(at_rest, 8);
  print_repeated(at_rest);

  // 2. A thousand messages from B (on a connection of their own: the page's
  // bridge closes one left idle through the rest).
  b_bridge = b.connection();
  const std::uint64_t busy_from = size_of(log);
  int sent = 0, arrived = 0;
  auto next = Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    std::this_thread::sleep_until(next);
    next += kSendEvery;
    if (b_bridge->invoke("send_message", {{"groupId", group}, {"text", fmt::format("mensaje {}", i)}}).ok)
      ++sent;
    arrived += a_events->take_many("new-message", kMessages, 0ms);
  }
  arrived += a_events->take_many("new-message", sent - arrived, 30s);
  std::this_thread::sleep_for(2s);  // what the last messages log comes after their event
  const Tally busy = tally(lines_from(log, busy_from));
  const double per_message = arrived > 0 ? 1.0 / arrived : 0.0;
  std::printf(
      "A receiving %d messages from B (%d sent, %d arrived): %zu lines (%.2f a message), %zu INFO (%.2f a "
      "message), %zu WARN, %zu ERROR\n",
      kMessages, sent, arrived, busy.lines, static_cast<double>(busy.lines) * per_message, busy.info,
      static_cast<double>(busy.info) * per_message, busy.warn, busy.error);
  std::printf("  the texts written most while receiving:\n");
  print_most_frequent(busy, 8);
  print_repeated(busy);
  return 0;
}

}  // namespace
}  // namespace quorbelle::desktop::testing

int main(int argc, char** argv) {
  using namespace quorbelle::desktop::testing;
  return benchmark_main(argc, argv, kDefaultRest, "seconds at rest", run);
}
