#pragma once
// The libp2p Noise handshake payload (protobuf):
//   message NoiseExtensions { repeated bytes webtransport_certhashes = 1;
//                             repeated string stream_muxers = 2; }
//   message NoiseHandshakePayload { optional bytes identity_key = 1;
//                                   optional bytes identity_sig = 2;
//                                   optional NoiseExtensions extensions = 4; }
// Unknown fields are skipped. The message arrives inside one Noise frame, so it is
// never longer than 65535 bytes; counts of repeated entries are bounded as well.
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace p2p::noise {

inline constexpr std::size_t kMaxExtensionEntries = 32;

struct HandshakePayload {
  quorbelle::Bytes identity_key;  // a PublicKey protobuf
  quorbelle::Bytes identity_sig;
  std::optional<std::vector<std::string>> stream_muxers;  // present when extensions were sent
  std::vector<quorbelle::Bytes> webtransport_certhashes;

  bool operator==(const HandshakePayload&) const = default;
};

quorbelle::Bytes encode_payload(const HandshakePayload& payload);
quorbelle::Result<HandshakePayload> decode_payload(quorbelle::ByteView bytes);

}  // namespace p2p::noise
