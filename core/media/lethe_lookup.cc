/*
 * Picks the root folder a CID's fragment belongs under and finds the root that really holds it.
 * The hash turns the CID into an index among the override roots, so the same CID and the same list
 * give the same root on each run. A lookup tries that root first and then the other known ones. No
 * state is kept here; each call asks for the roots anew.
 */
#include "core/media/lethe_lookup.h"

#include <bit>
#include <cstring>

#include "core/base/file_io.h"
#include "core/media/media_paths.h"

namespace quorbelle::media {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(int rounds, std::uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }
};

// Shifts from p[7] down to p[0], so the result is the same for either host byte order; `p` needs
// eight readable bytes.
std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, ByteView data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(c, load_le64(data.data() + i));
  // The last word holds the length modulo 256 in its top byte and the 0 to 7 left-over bytes
  // below: 65 bytes ending in 0xFF give eight full words, then 0x41000000000000FF.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
  for (std::size_t i = whole; i < data.size(); ++i) last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - whole));
  s.compress(c, last);
  s.v2 ^= 0xff;
  for (int i = 0; i < d; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string fragment_subdir(std::string_view cid) {
  if (cid.size() < 2) return "_";
  std::string out(cid.substr(0, 2));
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::filesystem::path lethe_root_for_cid(const std::filesystem::path& data_dir, std::string_view cid) {
  auto roots = lethe_root_overrides();
  if (roots.empty()) return default_lethe_root(data_dir);
  // A string hashes as its bytes followed by one 0xFF byte.
  Bytes input(cid.begin(), cid.end());
  input.push_back(0xff);
  // The index depends on the number and order of the roots, so a changed list can send a CID to
  // another root.
  return roots[siphash(1, 3, 0, 0, input) % roots.size()];
}

std::filesystem::path find_lethe_fragment(const std::filesystem::path& data_dir, std::string_view cid) {
  auto chosen = lethe_root_for_cid(data_dir, cid);
  if (cid.size() < 2) return chosen;
  const auto sub = fragment_subdir(cid);
  if (path_exists(chosen / sub / std::string(cid))) return chosen;
  for (const auto& root : all_lethe_roots(data_dir)) {
    if (root == chosen) continue;
    if (path_exists(root / sub / std::string(cid))) return root;
  }
  return chosen;
}

}  // namespace quorbelle::media
