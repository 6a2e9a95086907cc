/*
 * Gives commands their names for log lines, using the index of the active alternative as a
 * position in a table, and creates the bounded channel on which the commands travel.
 */
#include "desktop/state/network_command.h"

#include <array>

namespace quorbelle::desktop::state {
namespace {

// The order has to match `NetworkCommand::Kind` entry by entry. The static_assert in the header
// checks only the number of variants, so swapping two names still compiles and mislabels both
// commands.
constexpr std::array<std::string_view, 44> kNames = {
    "Keepalive",          "Publish",           "Subscribe",
    "Unsubscribe",        "Dial",              "ListenOn",
    "PutRecord",          "GetRecord",         "KadAddAddress",
    "LanDial",            "KadBootstrap",      "GetConnectedPeers",
    "GetUserPeers",       "IsMediaRequestPending", "GetListenAddrs",
    "RequestMediaFromAll", "RequestMediaFrom", "SyncGroupFromPeers",
    "SyncGroupsFromPeer", "ReplQuery",         "MediaV2Meta",
    "ListByShard",        "HasCid",            "HasCids",
    "Notify",             "AttestationPush",   "AttestationQuery",
    "MediaV2Chunk",       "ProvideMedia",      "FindMediaProviders",
    "AddExternalAddress", "ProvideGroupMembership", "FindGroupMembers",
    "RequestDirectory",   "RequestSyncPage",   "RequestThumbs",
    "PinRequests",        "DialPeer",          "ReconnectPeer",
    "CloseZombieConnection", "StopProvidingGroupMembership", "RemoveExternalAddress",
    "HistoryPageTaken",   "CatchUpWake",
};

}  // namespace

std::string_view network_command_name(std::size_t index) { return index < kNames.size() ? kNames[index] : "?"; }

// A variant left without a value reports an index far past the table and so comes out as "?".
std::string_view NetworkCommand::name() const { return network_command_name(kind.index()); }

std::pair<CommandSender, CommandReceiver> command_channel() {
  return runtime::channel<NetworkCommand>(kCommandChannelCapacity);
}

}  // namespace quorbelle::desktop::state
