// Preloaded (LD_PRELOAD) into a whole node by the tests that need its wall
// clock hours off: QB_WALL_CLOCK_OFFSET_SECONDS moves the calendar clocks
// only. The monotonic clock and every timer armed on it stay as they are, so
// the node's waits take as long as ever whichever way its calendar is off
// (tools that shift timer deadlines with the calendar leave a node set behind
// with timers that fire hours late on a machine up for less than that).
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);

ClockGettime real_clock_gettime() {
  static const auto real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  return real;
}

long offset_seconds() {
  static const long offset = [] {
    const char* text = std::getenv("QB_WALL_CLOCK_OFFSET_SECONDS");
    return text == nullptr ? 0L : std::strtol(text, nullptr, 10);
  }();
  return offset;
}

bool is_calendar(clockid_t id) {
  return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI;
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* out) noexcept {
  const int rc = real_clock_gettime()(id, out);
  if (rc == 0 && is_calendar(id)) out->tv_sec += offset_seconds();
  return rc;
}

extern "C" int gettimeofday(timeval* __restrict out, void* __restrict) noexcept {
  timespec now{};
  const int rc = clock_gettime(CLOCK_REALTIME, &now);
  if (rc == 0) {
    out->tv_sec = now.tv_sec;
    out->tv_usec = now.tv_nsec / 1000;
  }
  return rc;
}

extern "C" time_t time(time_t* out) noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (out != nullptr) *out = now.tv_sec;
  return now.tv_sec;
}
