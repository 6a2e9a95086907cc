#pragma once
// Read-only figures about the media this node holds: distinct photos, videos and
// audio items per group (get_media_group_counts), the bytes of each joined
// group's files as they lie on disk (get_media_storage_breakdown), and the
// replication grade of each content id of the health table (get_health_data).
#include <cstdint>
#include <string_view>

#include "desktop/commands/dispatcher.h"

namespace quorbelle::desktop::commands {

struct ReplicationGrade {
  std::string_view status;
  std::string_view color;
};
// "critical" for 0 replicas, "risk" for 1 or 2, "ok" for 3 or 4, "healthy" from 5.
ReplicationGrade grade_replicas(std::uint64_t replicas);

void register_media_stats_commands(Dispatcher& dispatcher);

}  // namespace quorbelle::desktop::commands
