#include "desktop/state/moderation_checks.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/crypto/peer_id.h"
#include "core/identity/identity.h"

namespace quorbelle::desktop::state {

bool verify_signed_fields(ByteView signer, ByteView signature, std::string_view kind, std::string_view first,
                          std::string_view second, std::int64_t timestamp) {
  if (signature.empty()) return false;
  auto peer = crypto::PeerId::from_bytes(signer);
  if (!peer) return false;
  const std::string text = fmt::format("{}:{}:{}:{}:{}", kind, first, second, peer->to_base58(), timestamp);
  return identity::verify_peer_signature(*peer, as_bytes(text), signature);
}

bool has_link_or_phone_number(std::string_view text) {
  if (text.find("http://") != std::string_view::npos) return true;
  if (text.find("https://") != std::string_view::npos) return true;
  return std::count_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) >= 7;
}

}  // namespace quorbelle::desktop::state
