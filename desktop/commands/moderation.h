#pragma once
// The refusals of the moderation commands: a user likes or reports a message
// once, and never both. (The weights and the report sums that hide a message are
// the swarm event handling's, desktop/events/moderation.h, so that a report made
// here and one received weigh alike.)
#include <string_view>

namespace quorbelle::desktop::commands {

inline constexpr std::string_view kAlreadyReported = "Ya reportaste este mensaje";
inline constexpr std::string_view kReportAfterLike = "No puedes reportar un mensaje al que diste like";
inline constexpr std::string_view kAlreadyLiked = "Ya diste like a este mensaje";
inline constexpr std::string_view kLikeAfterReport = "No puedes dar like a un mensaje que reportaste";

}  // namespace quorbelle::desktop::commands
