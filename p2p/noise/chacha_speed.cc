/*
 * Measures sealing speed by running one CipherState over the same full-size plaintext until the
 * budget is spent, then dividing the plaintext bytes by the time really taken.
 */
#include "p2p/noise/chacha_speed.h"

#include <cstdint>
#include <memory>

#include "p2p/noise/noise.h"

namespace p2p::noise {

double chacha20poly1305_mib_per_second(std::chrono::milliseconds budget) {
  auto plain = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxPlaintext);
  auto sealed = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxFrame);
  // The allocation leaves the bytes uninitialised, so they are set before seal reads them.
  std::fill_n(plain.get(), kMaxPlaintext, 0x5a);
  CipherState cipher(Key{1});
  const ByteView pieces[] = {ByteView(plain.get(), kMaxPlaintext)};
  std::uint64_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::duration::zero();
  while (elapsed < budget) {
    if (!cipher.seal({}, pieces, sealed.get())) return 0;
    bytes += kMaxPlaintext;
    // Checked after each message, so the last one may overrun the budget.
    elapsed = std::chrono::steady_clock::now() - start;
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds;
}

}  // namespace p2p::noise
