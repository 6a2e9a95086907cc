#include "p2p/noise/chacha_speed.h"

#include <cstdint>
#include <vector>

#include <sodium/crypto_aead_chacha20poly1305.h>

#include "core/crypto/sodium.h"
#include "p2p/noise/noise.h"

namespace p2p::noise {

double chacha20poly1305_mib_per_second(std::chrono::milliseconds budget) {
  quorbelle::crypto::ensure_sodium();
  std::vector<std::uint8_t> plain(kMaxPlaintext, 0x5a), sealed(kMaxFrame);
  std::uint8_t key[32] = {1};
  std::uint8_t nonce[12] = {};
  std::uint64_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::duration::zero();
  for (std::uint64_t n = 0; elapsed < budget; ++n) {
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &len, plain.data(), plain.size(), nullptr, 0, nullptr,
                                              nonce, key);
    bytes += plain.size();
    elapsed = std::chrono::steady_clock::now() - start;
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds;
}

}  // namespace p2p::noise
