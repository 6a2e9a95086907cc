#include "desktop/transfer/running_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "core/base/bytes.h"
#include "core/runtime/notify.h"
#include "core/runtime/runtime.h"

namespace quorbelle::desktop::transfer {

struct RunningHash::State {
  runtime::Executor strand;
  std::filesystem::path path;
  std::uint64_t total_size = 0;
  std::uint64_t chunk_size = 1;
  // Chunks the file holds as they were last written completely; a chunk being
  // written again is not one of them until its write is done.
  std::vector<bool> stored;
  // Touched by the running piece only, on the blocking pool; by the strand only
  // while no piece runs.
  Sha256 hasher;
  Bytes buffer;
  std::uint64_t hashed = 0;   // chunks folded into the hasher
  std::uint64_t claimed = 0;  // chunks before this one are hashed or being read
  bool running = false;
  bool voided = false;
  // Set by the owner's destructor, which may run off the strand.
  std::atomic<bool> stopped{false};
  runtime::Notify idle;

  std::uint64_t chunk_count() const { return chunk_size == 0 ? 0 : (total_size + chunk_size - 1) / chunk_size; }

  // The end of the contiguous stored chunks after the hashed ones, a piece at most.
  std::uint64_t next_run_end() const {
    const std::uint64_t n = std::min<std::uint64_t>(chunk_count(), stored.size());
    std::uint64_t end = hashed;
    while (end < n && end - hashed < kHashRunChunks && stored[end]) ++end;
    return end;
  }
};

namespace {

using State = RunningHash::State;

// Reads chunks [from, end) of the file and folds them into the hasher; false on
// any failure to read them whole. Blocks on the disk.
bool hash_run(State& s, std::uint64_t from, std::uint64_t end) {
  const int fd = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  for (std::uint64_t index = from; ok && index < end; ++index) {
    const std::uint64_t offset = index * s.chunk_size;
    const std::uint64_t length = std::min(s.chunk_size, s.total_size - offset);
    s.buffer.resize(static_cast<std::size_t>(length));
    std::size_t got = 0;
    while (got < s.buffer.size()) {
      const ssize_t n = ::pread(fd, s.buffer.data() + got, s.buffer.size() - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    if (ok) s.hasher.update(s.buffer);
  }
  ::close(fd);
  return ok;
}

// The serial job: one piece after another while contiguous chunks wait.
runtime::Task<void> hash_job(std::shared_ptr<State> s) {
  for (;;) {
    if (s->voided || s->stopped.load(std::memory_order_relaxed)) break;
    const std::uint64_t from = s->hashed;
    const std::uint64_t end = s->next_run_end();
    if (end == from) break;
    s->claimed = end;
    State* state = s.get();
    auto work = [state, from, end] { return hash_run(*state, from, end); };
    const bool ok = co_await runtime::spawn_blocking(std::move(work));
    if (!ok) {
      s->voided = true;
      break;
    }
    s->hashed = end;
  }
  s->claimed = s->hashed;
  s->running = false;
  s->idle.notify_one();
}

}  // namespace

RunningHash::RunningHash(runtime::Executor strand, std::filesystem::path part_path, std::uint64_t total_size,
                         std::uint64_t chunk_size, std::vector<bool> stored)
    : state_(std::make_shared<State>()) {
  state_->strand = std::move(strand);
  state_->path = std::move(part_path);
  state_->total_size = total_size;
  state_->chunk_size = chunk_size == 0 ? 1 : chunk_size;
  state_->stored = std::move(stored);
  state_->stored.resize(static_cast<std::size_t>(state_->chunk_count()), false);
  start_job();
}

RunningHash::~RunningHash() { state_->stopped.store(true, std::memory_order_relaxed); }

void RunningHash::start_job() {
  State& s = *state_;
  if (s.running || s.voided || s.stopped.load(std::memory_order_relaxed) || s.next_run_end() == s.hashed) return;
  s.running = true;
  runtime::spawn_on(s.strand, hash_job(state_));
}

void RunningHash::before_write(std::uint64_t index) {
  State& s = *state_;
  if (index < s.claimed) {
    // Hashed, or being read: the file may no longer hold those bytes.
    s.voided = true;
    return;
  }
  // Not to be read until this write is done.
  if (index < s.stored.size()) s.stored[index] = false;
}

void RunningHash::after_write(std::uint64_t index) {
  State& s = *state_;
  if (index >= s.stored.size()) return;
  s.stored[index] = true;
  start_job();
}

runtime::Task<std::optional<SettledHash>> RunningHash::settle() {
  std::shared_ptr<State> s = state_;
  while (s->running) {
    Status woken = co_await s->idle.notified();
    if (!woken) co_return std::nullopt;
  }
  s->stopped.store(true, std::memory_order_relaxed);
  if (s->voided) co_return std::nullopt;
  co_return SettledHash{s->hasher, std::min(s->total_size, s->hashed * s->chunk_size)};
}

std::uint64_t RunningHash::hashed_chunks() const { return state_->hashed; }

bool RunningHash::is_void() const { return state_->voided; }

}  // namespace quorbelle::desktop::transfer
