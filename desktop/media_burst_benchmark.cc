// A node's memory and threads after a burst of media, on two real quorbelle
// processes in network namespaces of their own (the world of the end-to-end
// test): A posts a photo and a camera video of about 100 MiB together, B
// fetches both from A, and each node's media server serves both files whole and
// every object of the video's HLS stream. Printed for both processes: the
// resident set and the thread count at rest before the burst, the highest
// resident set seen during it, and both again every 5 s for 30 s after it.
// Every figure comes from this one run. Without the rights to make network
// namespaces it refuses to run rather than start nodes outside them.
//
//   desktop_media_burst_benchmark [MiB]   (the video's size, 96 by default)
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/temp_dir.h"
#include "desktop/commands/testing/bench_tools.h"
#include "desktop/testing/two_nodes.h"

namespace quorbelle::desktop::testing {
namespace {

namespace fs = std::filesystem;
using commands::testing::make_camera_video;
using commands::testing::run_tool;

// Time for the blocking pools' helpers to end and the start-up's work to settle.
constexpr auto kSettle = 20s;
constexpr auto kAfter = 30s;
constexpr auto kAfterStep = 5s;

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// The "Threads:" line of the process's status.
int thread_count(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// The resident set by kind (anonymous, file-backed), "RssAnon 80 MiB, RssFile 12 MiB".
std::string rss_kinds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("RssAnon:") && !line.starts_with("RssFile:")) continue;
    const auto colon = line.find(':');
    out += fmt::format("{}{} {:.1f} MiB", out.empty() ? "" : ", ", line.substr(0, colon),
                       static_cast<double>(std::atoll(line.c_str() + colon + 1)) / 1024.0);
  }
  return out;
}

// The threads of the process by name, "name×count" in the order first seen.
std::string thread_names(pid_t pid) {
  std::vector<std::pair<std::string, int>> seen;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == name; });
    if (it == seen.end()) {
      seen.emplace_back(name, 1);
    } else {
      ++it->second;
    }
  }
  std::string out;
  for (const auto& [name, n] : seen) out += fmt::format(" {}×{}", name, n);
  return out;
}

// One GET of 127.0.0.1:port inside the namespace, read to its end (the server
// closes the connection after each answer). The body, or nothing when the
// answer is not a 200 or 206; `keep` false counts the body's bytes only.
struct Fetched {
  bool ok = false;
  std::uint64_t bytes = 0;
  std::string body;
};
Fetched http_get(const std::string& ns, std::uint16_t port, const std::string& target, bool keep) {
  Fetched out;
  const int fd = connect_in_namespace(ns, port);
  if (fd < 0) return out;
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", target, port);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return out;
  }
  std::string head;
  std::vector<char> buffer(256 * 1024);
  bool in_body = false;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    if (in_body) {
      out.bytes += static_cast<std::uint64_t>(n);
      if (keep) out.body.append(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    head.append(buffer.data(), static_cast<std::size_t>(n));
    const auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    in_body = true;
    const std::string rest = head.substr(end + 4);
    out.bytes += rest.size();
    if (keep) out.body = rest;
    head.resize(end);
  }
  ::close(fd);
  out.ok = head.starts_with("HTTP/1.1 200") || head.starts_with("HTTP/1.1 206");
  return out;
}

// Both files whole and every object of the video's stream from one node's media
// server; the bytes served, or nothing when an answer failed.
std::optional<std::uint64_t> serve_all(const Node& node, std::uint16_t port, const std::string& photo,
                                       const std::string& video) {
  std::uint64_t served = 0;
  for (const std::string& cid : {photo, video}) {
    const Fetched whole = http_get(node.ns(), port, "/media/" + cid, false);
    if (!whole.ok) {
      std::fprintf(stderr, "/media/%s failed\n", cid.c_str());
      return std::nullopt;
    }
    served += whole.bytes;
  }
  // The playlist is made after the post's answer; give it a while.
  Fetched playlist;
  wait_until(
      [&] {
        playlist = http_get(node.ns(), port, "/hls/" + video + "/playlist.m3u8", true);
        return playlist.ok;
      },
      60s);
  if (!playlist.ok) {
    std::fprintf(stderr, "no HLS playlist for %s\n", video.c_str());
    return std::nullopt;
  }
  served += playlist.bytes;
  std::istringstream lines(playlist.body);
  std::vector<std::string> objects;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto uri = line.find("URI=\"");
    if (uri != std::string::npos) {
      objects.push_back(line.substr(uri + 5, line.find('"', uri + 5) - uri - 5));
    } else if (!line.empty() && line[0] != '#') {
      objects.push_back(line);
    }
  }
  for (const std::string& object : objects) {
    const Fetched got = http_get(node.ns(), port, "/hls/" + video + "/" + object, false);
    if (!got.ok) {
      std::fprintf(stderr, "/hls/%s/%s failed\n", video.c_str(), object.c_str());
      return std::nullopt;
    }
    served += got.bytes;
  }
  return served;
}

// The highest resident set of both processes, sampled every 100 ms while it runs.
class PeakSampler {
 public:
  PeakSampler(const Node& a, const Node& b) {
    thread_ = std::thread([this, &a, &b] {
      while (!stop_) {
        peak_a_ = std::max<std::uint64_t>(peak_a_, a.memory().first);
        peak_b_ = std::max<std::uint64_t>(peak_b_, b.memory().first);
        threads_a_ = std::max(threads_a_.load(), thread_count(a.pid()));
        threads_b_ = std::max(threads_b_.load(), thread_count(b.pid()));
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~PeakSampler() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t peak_a() const { return peak_a_; }
  std::uint64_t peak_b() const { return peak_b_; }
  int threads_a() const { return threads_a_; }
  int threads_b() const { return threads_b_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> peak_a_{0}, peak_b_{0};
  std::atomic<int> threads_a_{0}, threads_b_{0};
  std::thread thread_;
};

int run(std::uint64_t video_mib) {
  quorbelle::testing::TempDir dir;
  // The media first, so that ffmpeg's work is over before the nodes start.
  const fs::path photo = dir / "foto.jpg";
  const fs::path video = dir / "video.mp4";
  run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=4000x3000", "-frames:v", "1",
            "-q:v", "1", photo.string()});
  make_camera_video(video, video_mib << 20);
  const std::uint64_t media_bytes = fs::file_size(photo) + fs::file_size(video);

  NamespacePair net;
  if (!net.ok()) {
    std::fprintf(stderr, "the network namespaces could not be made\n");
    return 1;
  }
  Node a(net.name(0), dir.path(), dir / "a");
  Node b(net.name(1), dir.path(), dir / "b");
  if (std::string failed = start_connected_pair(net, a, b); !failed.empty()) {
    std::fprintf(stderr, "%s\n", failed.c_str());
    return 1;
  }
  const auto a_peer = a.peer_id();
  const Answer created =
      a.invoke("create_new_group", {{"name", "ráfaga"}, {"description", ""}, {"tags", nlohmann::json::array()}});
  if (!created.ok || !a_peer) return 1;
  const std::string group = created.json().at("id");
  const bool listed = wait_until([&] { return listed_in_directory(b, group); }, 30s);
  if (!listed || !b.invoke("join_group", {{"groupId", group}}).ok) {
    std::fprintf(stderr, "B could not join A's group\n");
    return 1;
  }
  auto b_events = b.events({"new-message", "media-ready"});
  if (!b_events->ok()) return 1;
  // Until the group's gossip mesh holds B, A's messages may not reach it.
  bool through = false;
  for (int i = 0; i < 20 && !through; ++i) {
    const std::string text = fmt::format("probe {}", i);
    if (!a.invoke("send_message", {{"groupId", group}, {"text", text}}).ok) continue;
    through = b_events
                  ->take(
                      "new-message",
                      [&](const nlohmann::json& p) { return p.is_object() && p.value("text", "") == text; }, 5s)
                  .has_value();
  }
  if (!through) {
    std::fprintf(stderr, "no message reached B\n");
    return 1;
  }
  const auto a_port = static_cast<std::uint16_t>(a.invoke("get_media_server_port").json().get<int>());
  const auto b_port = static_cast<std::uint16_t>(b.invoke("get_media_server_port").json().get<int>());

  std::this_thread::sleep_for(kSettle);
  const std::uint64_t a_before = a.memory().first, b_before = b.memory().first;
  const int a_threads_before = thread_count(a.pid()), b_threads_before = thread_count(b.pid());
  std::printf("at rest before the burst: A %.1f MiB (%s), %d threads; B %.1f MiB (%s), %d threads\n",
              mib(a_before), rss_kinds(a.pid()).c_str(), a_threads_before, mib(b_before), rss_kinds(b.pid()).c_str(),
              b_threads_before);
  std::printf("  A's threads:%s\n", thread_names(a.pid()).c_str());

  // The burst.
  PeakSampler sampler(a, b);
  const auto burst_start = Clock::now();
  std::string cids[2];
  int i = 0;
  for (const auto& [file, mime] : {std::pair{photo, "image/jpeg"}, std::pair{video, "video/mp4"}}) {
    const Answer sent =
        a.invoke("send_media_file", {{"groupId", group}, {"filePath", file.string()}, {"mimeType", mime}});
    if (!sent.ok) {
      std::fprintf(stderr, "send_media_file: %s\n", sent.text.c_str());
      return 1;
    }
    cids[i++] = sent.json().at("media_cid");
  }
  const double posted_s = std::chrono::duration<double>(Clock::now() - burst_start).count();
  for (const std::string& cid : cids) {
    const auto message = b_events->take(
        "new-message", [&](const nlohmann::json& p) { return p.dump().find(cid) != std::string::npos; }, 60s);
    if (!message) {
      std::fprintf(stderr, "B heard of no message naming %s\n", cid.c_str());
      return 1;
    }
    const Answer asked = b.invoke("fetch_media_on_demand", {{"cid", cid}, {"groupId", group}, {"author", *a_peer}});
    if (!asked.ok) {
      std::fprintf(stderr, "fetch_media_on_demand: %s\n", asked.text.c_str());
      return 1;
    }
  }
  for (const std::string& cid : cids) {
    const auto ready = b_events->take(
        "media-ready", [&](const nlohmann::json& p) { return p.dump().find(cid) != std::string::npos; }, 300s);
    if (!ready) {
      std::fprintf(stderr, "B never had %s ready\n", cid.c_str());
      return 1;
    }
  }
  const double fetched_s = std::chrono::duration<double>(Clock::now() - burst_start).count();
  const auto served_a = serve_all(a, a_port, cids[0], cids[1]);
  const auto served_b = serve_all(b, b_port, cids[0], cids[1]);
  if (!served_a || !served_b) return 1;
  const double burst_s = std::chrono::duration<double>(Clock::now() - burst_start).count();
  sampler.finish();
  std::printf(
      "burst: %.1f MiB posted on A (%.1f s), fetched by B (done at %.1f s), served %.1f MiB by A and %.1f MiB by "
      "B (done at %.1f s)\n",
      mib(media_bytes), posted_s, fetched_s, mib(*served_a), mib(*served_b), burst_s);
  std::printf("peak during the burst: A %.1f MiB, %d threads; B %.1f MiB, %d threads\n", mib(sampler.peak_a()),
              sampler.threads_a(), mib(sampler.peak_b()), sampler.threads_b());

  std::string series;
  const auto end = Clock::now();
  for (auto at = end + kAfterStep; at <= end + kAfter; at += kAfterStep) {
    std::this_thread::sleep_until(at);
    series += fmt::format(" {:.0f}/{:.0f}", mib(a.memory().first), mib(b.memory().first));
  }
  const std::uint64_t a_after = a.memory().first, b_after = b.memory().first;
  std::printf("resident MiB (A/B) every 5 s after the burst:%s\n", series.c_str());
  for (const auto& [name, node, before, after, threads_before] :
       {std::tuple{"A", &a, a_before, a_after, a_threads_before}, std::tuple{"B", &b, b_before, b_after, b_threads_before}}) {
    std::printf("%s: %.1f MiB before, %.1f MiB 30 s after (ratio %.2f; %s); threads %d before, %d after\n", name,
                mib(before), mib(after), static_cast<double>(after) / static_cast<double>(before),
                rss_kinds(node->pid()).c_str(), threads_before, thread_count(node->pid()));
  }
  std::printf("  A's threads 30 s after:%s\n", thread_names(a.pid()).c_str());
  // QB_BURST_HOLD=<seconds> keeps both nodes running that long for a look at them.
  if (const char* hold = std::getenv("QB_BURST_HOLD")) {
    std::printf("holding: A is process %d, B is process %d\n", a.pid(), b.pid());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
  }
  return 0;
}

}  // namespace
}  // namespace quorbelle::desktop::testing

int main(int argc, char** argv) {
  if (!quorbelle::desktop::testing::NamespacePair::available()) {
    std::fprintf(stderr, "needs root and the ip tool: whole nodes run only inside network namespaces\n");
    return 1;
  }
  const std::uint64_t video_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 96;
  return quorbelle::desktop::testing::run(video_mib == 0 ? 96 : video_mib);
}
