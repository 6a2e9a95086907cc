#pragma once
// The machine's single-core ChaCha20-Poly1305 speed through the CipherState that
// Noise uses, the ceiling for any Noise transport here. Benchmarks print it beside
// their own throughput.
#include <chrono>

namespace p2p::noise {

// Seals 64 KiB messages (the Noise frame size) for about `budget` and returns MiB/s.
double chacha20poly1305_mib_per_second(std::chrono::milliseconds budget = std::chrono::milliseconds(300));

}  // namespace p2p::noise
