#include "core/crypto/uuid.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>

#include <sodium/randombytes.h>

#include "core/base/encoding.h"
#include "core/crypto/sodium.h"

namespace quorbelle::crypto {

namespace {

std::string hyphenated(const std::array<std::uint8_t, 16>& bytes) {
  const std::string hex = to_hex(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// The last id made: its time and its 12-bit counter. A new id in the same
// millisecond (or an earlier one, the clock having stepped back) takes the next
// counter value; a counter that runs out moves the time on by a millisecond.
struct LastV7 {
  std::mutex lock;
  std::int64_t ms = -1;
  std::uint32_t counter = 0;
};

LastV7& last_v7() {
  static LastV7 last;
  return last;
}

constexpr std::int64_t kMaxMillis = (std::int64_t{1} << 48) - 1;

}  // namespace

std::string random_uuid_v4() {
  ensure_sodium();
  std::array<std::uint8_t, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return hyphenated(bytes);
}

std::string time_ordered_uuid(std::int64_t unix_ms) {
  ensure_sodium();
  std::array<std::uint8_t, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::int64_t ms = std::clamp<std::int64_t>(unix_ms, 0, kMaxMillis);
  std::uint32_t counter = 0;
  {
    LastV7& last = last_v7();
    std::lock_guard guard(last.lock);
    if (ms > last.ms) {
      // A fresh millisecond starts its counter low, from random bits, so that
      // the ids of one millisecond have room to count up.
      counter = (static_cast<std::uint32_t>(bytes[6]) << 8 | bytes[7]) & 0x3ff;
    } else if (last.counter < 0xfff) {
      ms = last.ms;
      counter = last.counter + 1;
    } else {
      ms = std::min(last.ms + 1, kMaxMillis);
      counter = 0;
    }
    last.ms = ms;
    last.counter = counter;
  }
  const auto t = static_cast<std::uint64_t>(ms);
  for (int i = 0; i < 6; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(t >> (40 - 8 * i));
  bytes[6] = static_cast<std::uint8_t>(0x70 | ((counter >> 8) & 0x0f));  // version 7
  bytes[7] = static_cast<std::uint8_t>(counter & 0xff);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return hyphenated(bytes);
}

std::string time_ordered_uuid() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return time_ordered_uuid(now.count());
}

}  // namespace quorbelle::crypto
