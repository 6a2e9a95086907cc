#pragma once
// The DHT's memory store: value records and provider records, within fixed bounds.
//
// Records this node publishes itself are set apart: whatever peers send for their
// key never replaces them, and when the store is full it is another peer's record
// that makes room for one of ours, never the reverse. Records from peers are
// taken while there is room (the group directory lives on them).
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "p2p/kad/key.h"
#include "p2p/kad/record.h"

namespace p2p::kad {

struct StoreConfig {
  std::size_t max_records = 65536;
  std::size_t max_value_bytes = 66560;
  std::size_t max_providers_per_key = 20;
  std::size_t max_provided_keys = 65536;
  // Keys other peers provide that are kept at one time (their provider lists are
  // bounded per key above).
  std::size_t max_provider_keys = 65536;
  // Addresses kept per provider record, and the longest one kept (bytes).
  std::size_t max_provider_addresses = 8;
  std::size_t max_address_bytes = 256;
};

// Display texts of the store's refusals.
inline constexpr const char* kMaxRecordsText = "the store cannot contain any more records";
inline constexpr const char* kValueTooLargeText = "the value is too large to be stored";
inline constexpr const char* kMaxProvidedKeysText = "the store cannot contain any more provider records";
inline constexpr const char* kLocalRecordText = "the record was published by this node";

class RecordStore {
 public:
  RecordStore(const PeerId& local, StoreConfig config = {});

  const StoreConfig& config() const { return config_; }

  // A record this node publishes. kResourceExhausted when the value is too large
  // or every place is held by the node's own records.
  Status put_local(Record record);
  // A record from a peer. Refused (kPermissionDenied) for a key this node
  // publishes, and (kResourceExhausted) for a new key while the store is full or a
  // value over the limit.
  Status put_remote(Record record);
  // The live record of `key`; an expired one is removed on the way.
  std::optional<Record> get(quorbelle::ByteView key, TimePoint now);
  bool is_local(quorbelle::ByteView key) const;
  void remove(quorbelle::ByteView key);
  std::size_t record_count() const { return records_.size(); }
  // Keys of the records of each kind (for the publication and replication jobs).
  std::vector<Bytes> local_record_keys() const;
  std::vector<Bytes> remote_record_keys() const;

  // This node provides `key`. kResourceExhausted past max_provided_keys.
  Status add_local_provider(ProviderRecord record);
  void remove_local_provider(quorbelle::ByteView key);
  // A provider announced by a peer; dropped silently past the bounds (the closest
  // providers to the key are the ones kept).
  void add_remote_provider(ProviderRecord record);
  // The providers of `key`, this node first when it provides it; expired ones are
  // removed on the way.
  std::vector<ProviderRecord> providers(quorbelle::ByteView key, TimePoint now);
  std::vector<Bytes> provided_keys() const;
  std::size_t provider_key_count() const { return providers_.size(); }

  // Drops every expired record and provider.
  void remove_expired(TimePoint now);

 private:
  struct Stored {
    Record record;
    bool local = false;
  };
  using KeyBytes = std::basic_string<std::uint8_t>;
  static KeyBytes key_of(quorbelle::ByteView key) { return KeyBytes(key.begin(), key.end()); }
  bool evict_remote_record();
  void trim_addresses(std::vector<Multiaddr>& addresses) const;

  PeerId local_;
  StoreConfig config_;
  std::map<KeyBytes, Stored> records_;
  std::size_t remote_records_ = 0;
  std::map<KeyBytes, ProviderRecord> provided_;
  std::map<KeyBytes, std::vector<ProviderRecord>> providers_;
};

}  // namespace p2p::kad
