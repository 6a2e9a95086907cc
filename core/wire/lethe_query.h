#pragma once
// Vezuz queries ("/qrbl3/lethe-query/1.0.0" and "/qrbl3/lethe-query/1.1.0", the
// same bytes under both): six request kinds, each answered by its own kind. A
// message starts with its kind byte, 1 to 6 in the order of the variants below.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/wire/attestation.h"
#include "core/wire/framing.h"

namespace quorbelle::wire {

inline constexpr std::string_view kLetheQueryProtocolV1 = "/qrbl3/lethe-query/1.0.0";
inline constexpr std::string_view kLetheQueryProtocolV11 = "/qrbl3/lethe-query/1.1.0";

struct LetheQueryRequest {
  struct HasCid {
    std::string cid;
    bool operator==(const HasCid&) const = default;
  };
  struct ListByShard {
    std::string shard_prefix;
    std::uint8_t shard_bits = 0;
    std::uint64_t since = 0;
    std::uint32_t limit = 0;  // written clamped to 1000; read refused above 1000
    bool operator==(const ListByShard&) const = default;
  };
  struct Notify {
    std::string cid;
    std::uint64_t size = 0;
    std::string mime;
    bool operator==(const Notify&) const = default;
  };
  struct HasCids {
    std::vector<std::string> cids;
    bool operator==(const HasCids&) const = default;
  };
  struct AttestationPush {
    Attestation attestation;
    bool operator==(const AttestationPush&) const = default;
  };
  struct AttestationQuery {
    std::vector<std::string> cids;
    bool operator==(const AttestationQuery&) const = default;
  };

  std::variant<HasCid, ListByShard, Notify, HasCids, AttestationPush, AttestationQuery> kind;

  bool operator==(const LetheQueryRequest&) const = default;
};

struct LetheQueryResponse {
  struct HasCid {
    bool has = false;
    std::uint16_t reserved = 0;  // written as 0, never interpreted
    bool operator==(const HasCid&) const = default;
  };
  struct ListByShardResp {
    std::vector<std::string> cids;
    bool more = false;
    std::uint64_t next_since = 0;
    bool operator==(const ListByShardResp&) const = default;
  };
  struct NotifyAck {
    bool accepted = false;
    bool operator==(const NotifyAck&) const = default;
  };
  struct HasCidsResp {
    std::vector<bool> flags;
    bool operator==(const HasCidsResp&) const = default;
  };
  struct AttestationPushAck {
    bool accepted = false;
    bool operator==(const AttestationPushAck&) const = default;
  };
  struct AttestationResponse {
    std::vector<Attestation> attestations;
    bool operator==(const AttestationResponse&) const = default;
  };

  std::variant<HasCid, ListByShardResp, NotifyAck, HasCidsResp, AttestationPushAck, AttestationResponse> kind;

  bool operator==(const LetheQueryResponse&) const = default;
};

struct LetheQueryCodec {
  static constexpr std::uint32_t kMaxCid = 128;
  static constexpr std::uint32_t kMaxShardPrefix = 32;
  static constexpr std::uint32_t kMaxMime = 128;
  static constexpr std::uint32_t kMaxBatch = 1000;
  static constexpr std::uint32_t kMaxLimit = 1000;

  static Task<Result<LetheQueryRequest>> read_request(std::string_view protocol, AsyncStream& stream);
  static Task<Result<LetheQueryResponse>> read_response(std::string_view protocol, AsyncStream& stream);
  // Unlike the other codecs these writers check the bounds themselves, so what
  // they send is what the readers accept (the clamped limit aside).
  static Task<Status> write_request(std::string_view protocol, AsyncStream& stream,
                             LetheQueryRequest request);
  static Task<Status> write_response(std::string_view protocol, AsyncStream& stream,
                              LetheQueryResponse response);
};

// The string field of this protocol: "string too long" above `bound`.
Task<Result<std::string>> read_bounded_string(AsyncStream& stream, std::uint32_t bound);

}  // namespace quorbelle::wire
