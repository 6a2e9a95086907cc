#pragma once
// The identity and profile commands the page's onboarding and settings use:
// get_node_info, get_peers, get_identity_status, get_seed_phrase, acknowledge_seed_phrase,
// set_display_name, restore_from_seed_phrase and generate_fresh_identity. A
// replaced identity is written to the data directory and takes effect at the
// next start; the running node keeps its key and peer id until then.
namespace quorbelle::desktop::commands {

class Dispatcher;

void register_identity_commands(Dispatcher& dispatcher);

}  // namespace quorbelle::desktop::commands
