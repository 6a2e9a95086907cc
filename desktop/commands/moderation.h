#pragma once
// The rules of the moderation commands: who may like or report what, the weight
// a vote carries and the report sum that hides a message on this node.
#include <string_view>

namespace quorbelle::desktop::commands {

inline constexpr std::string_view kAlreadyReported = "Ya reportaste este mensaje";
inline constexpr std::string_view kReportAfterLike = "No puedes reportar un mensaje al que diste like";
inline constexpr std::string_view kAlreadyLiked = "Ya diste like a este mensaje";
inline constexpr std::string_view kLikeAfterReport = "No puedes dar like a un mensaje que reportaste";

// A message is hidden once the weighted sum of its reports reaches 3.0, or 1.0
// when its text holds a link or a phone number.
inline constexpr double kReportThreshold = 3.0;
inline constexpr double kLinkOrPhoneThreshold = 1.0;

// A score as the weight of one's own vote: a number outside [0, 1] (NaN
// included) weighs 0 rather than tipping any sum.
double vote_weight(double score);
// The report sum at which a message with this text is hidden.
double tombstone_threshold(std::string_view text);

}  // namespace quorbelle::desktop::commands
