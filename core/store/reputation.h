#pragma once
// A peer's reputation in a group: a number in [0, 1] built from tenure, how much
// of its media was reported, likes from peers it does not like back, the weight of
// reports against its messages and how its own reports were judged.
#include <cstdint>
#include <string_view>

namespace quorbelle::store {

class Store;

// The weighted formula alone, from numbers the caller holds. `days` is not negative.
double reputation_score(double days, std::int64_t media_sent, std::int64_t media_reported, double likes,
                        double reports, std::int64_t activity, std::int64_t reports_validated,
                        std::int64_t reports_unfounded);

// Reads the inputs from the store (four separate reads, no snapshot) and lets a
// low score recover by 0.01 a day, up to 0.5, once the newest report against the
// peer's messages is more than seven days old. Never fails: a failed read counts
// as "nothing known". `peer_hex` is the hex of the peer id's byte form, `peer_id`
// its text form.
double compute_peer_reputation(Store& store, std::string_view group_id, std::string_view peer_id,
                               std::string_view peer_hex);
// The same at a given Unix time in seconds.
double compute_peer_reputation(Store& store, std::string_view group_id, std::string_view peer_id,
                               std::string_view peer_hex, std::int64_t now);

}  // namespace quorbelle::store
