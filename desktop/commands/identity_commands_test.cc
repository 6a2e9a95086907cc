// The identity commands on a real data folder and a real store: the state is
// built from what the identity module wrote there, as start-up builds it.
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/identity/identity.h"
#include "core/runtime/runtime.h"
#include "core/store/config_keys.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/state/app_state.h"
#include "desktop/state/testing/state_fixture.h"

namespace quorbelle::desktop::commands {
namespace {

// The BIP-39 phrase of sixteen zero bytes.
constexpr std::string_view kKnownPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string peer_of(std::string_view phrase) {
  auto pair = identity::keypair_from_mnemonic(phrase);
  EXPECT_TRUE(pair);
  return crypto::PeerId::from_ed25519(pair->public_key()).to_base58();
}

class IdentityCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // One start of the application on the data folder; no network loop behind it.
  void start() {
    dispatcher_.reset();
    app_.reset();
    auto loaded = identity::load_or_create_identity(data_);
    ASSERT_TRUE(loaded) << loaded.error().message();
    auto [command_tx, command_rx] = state::command_channel();
    auto [download_tx, download_rx] = runtime::unbounded_channel<state::DownloadRequest>();
    auto [seek_tx, seek_rx] = runtime::unbounded_channel<state::SeekHint>();
    auto store = store::Store::open(dir_ / "db");
    ASSERT_TRUE(store);
    const crypto::PeerId peer = loaded->identity.peer_id();
    auto profile = identity::load_or_create_profile(data_, peer.to_bytes());
    ASSERT_TRUE(profile);
    state::AppState::Inputs in{.network = state::NetworkHandle::create(command_tx, download_tx, seek_tx),
                               .local_peer_id = peer};
    in.store = std::shared_ptr<store::Store>(std::move(*store));
    in.data_dir = data_;
    in.profile = *profile;
    in.mnemonic = loaded->identity.mnemonic;
    in.identity_is_new = loaded->is_new;
    in.content_filter = std::make_shared<state::RwLocked<state::ContentFilter>>();
    app_ = std::make_unique<state::AppState>(std::move(in));
    context_.state = app_.get();
    context_.handle = &handle_;
    context_.executor = rt_.executor();
    dispatcher_ = std::make_unique<Dispatcher>(context_);
    running_peer_ = peer.to_base58();
  }

  CommandReply call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto future = promise->get_future();
    EXPECT_TRUE(dispatcher_->invoke(name, Payload(args), [promise](CommandReply r) { promise->set_value(std::move(r)); }));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }
  nlohmann::json ok(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    CommandReply r = call(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.text;
    return r.ok ? nlohmann::json::parse(r.text) : nlohmann::json();
  }

  testing::TempDir dir_;
  std::filesystem::path data_ = dir_ / "data";
  runtime::Runtime rt_{2, 1};
  state::testing::RecordingAppHandle handle_;
  DispatchContext context_;
  std::unique_ptr<state::AppState> app_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::string running_peer_;
};

TEST_F(IdentityCommandsTest, FirstStartNeedsTheAcknowledgementOnceAndTheNextStartIsNotNew) {
  EXPECT_EQ(call("get_identity_status").text, R"({"is_new":true,"seed_acknowledged":false})");
  const std::string phrase = ok("get_seed_phrase");
  EXPECT_EQ(phrase, read_file(data_ / identity::kIdentityMnemonicFile));
  EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 11);
  EXPECT_TRUE(ok("acknowledge_seed_phrase").is_null());
  EXPECT_EQ(call("get_identity_status").text, R"({"is_new":true,"seed_acknowledged":true})");
  start();
  EXPECT_EQ(call("get_identity_status").text, R"({"is_new":false,"seed_acknowledged":true})");
  // Only the exact text counts.
  for (std::string_view stored : {"True", " true", "true ", "1"}) {
    ASSERT_TRUE(app_->store->settings().set_config(store::config_keys::kIdentitySeedAcknowledged, stored));
    EXPECT_EQ(ok("get_identity_status")["seed_acknowledged"], false) << stored;
  }
}

TEST_F(IdentityCommandsTest, NodeInfoCarriesTheSavedNameAndAnswersWithoutANetworkLoop) {
  EXPECT_TRUE(ok("set_display_name", {{"name", "Ana Prueba"}}).is_null());
  nlohmann::json info = ok("get_node_info");
  // The parsed record sorts its keys; their order on the wire is checked on the text.
  const CommandReply raw = call("get_node_info");
  EXPECT_LT(raw.text.find("\"peer_id\""), raw.text.find("\"peer_id_short\""));
  EXPECT_LT(raw.text.find("\"groups_count\""), raw.text.find("\"build_timestamp\""));
  EXPECT_EQ(info["peer_id"], running_peer_);
  EXPECT_EQ(info["peer_id_short"], running_peer_.substr(0, 8) + "..." + running_peer_.substr(running_peer_.size() - 6));
  EXPECT_EQ(info["display_name"], "Ana Prueba");
  EXPECT_EQ(info["connected_peers"], 0);
  EXPECT_EQ(info["listeners"], nlohmann::json::array());
  EXPECT_EQ(info["groups_count"], 0);
  EXPECT_EQ(info["build_timestamp"].get<std::string>().size(), 16u);
  // The name is in the profile file the next start reads.
  start();
  EXPECT_EQ(ok("get_node_info")["display_name"], "Ana Prueba");
}

TEST_F(IdentityCommandsTest, PeersAreTheConnectedDesktopPeersOnly) {
  EXPECT_EQ(call("get_peers").text, "[]");
  const crypto::PeerId desktop = crypto::PeerId::random(), nerve = crypto::PeerId::random(), gone = crypto::PeerId::random();
  app_->connected_peers->with([&](state::PeerIdSet& s) { s.insert(desktop), s.insert(nerve); });
  app_->network.desktop_peer_ids->with([&](state::StringSet& s) { s.insert(desktop.to_base58()), s.insert(gone.to_base58()); });
  const std::string text = desktop.to_base58();
  EXPECT_EQ(call("get_peers").text, nlohmann::ordered_json::array({{{"peer_id", text},
                                                                     {"short_id", text.substr(0, 8) + "..." + text.substr(text.size() - 6)}}})
                                        .dump());
}

TEST_F(IdentityCommandsTest, RestoreWritesTheNormalisedPhraseForTheNextStart) {
  ASSERT_TRUE(std::filesystem::exists(data_ / identity::kProfileFile));
  const std::string typed = "  ABANDON abandon\tabandon  abandon abandon abandon abandon abandon abandon abandon abandon About \n";
  const std::string peer = ok("restore_from_seed_phrase", {{"phrase", typed}});
  EXPECT_EQ(peer, peer_of(kKnownPhrase));
  EXPECT_NE(peer, running_peer_);
  EXPECT_EQ(read_file(data_ / identity::kIdentityMnemonicFile), kKnownPhrase);
  EXPECT_EQ(ok("get_seed_phrase"), kKnownPhrase);
  EXPECT_EQ(ok("get_identity_status")["seed_acknowledged"], true);
  // The running node keeps its peer id; the old profile is gone with it.
  EXPECT_EQ(ok("get_node_info")["peer_id"], running_peer_);
  EXPECT_FALSE(std::filesystem::exists(data_ / identity::kProfileFile));
  start();
  EXPECT_EQ(ok("get_node_info")["peer_id"], peer);
  EXPECT_EQ(call("get_identity_status").text, R"({"is_new":false,"seed_acknowledged":true})");
  // Restoring the running identity keeps its profile.
  ASSERT_TRUE(std::filesystem::exists(data_ / identity::kProfileFile));
  EXPECT_EQ(ok("restore_from_seed_phrase", {{"phrase", std::string(kKnownPhrase)}}), peer);
  EXPECT_TRUE(std::filesystem::exists(data_ / identity::kProfileFile));
}

TEST_F(IdentityCommandsTest, RefusedPhrasesChangeNothing) {
  const std::string before = read_file(data_ / identity::kIdentityMnemonicFile);
  struct Case {
    std::string phrase;
    std::string error;
  };
  const Case cases[] = {
      {std::string(kKnownPhrase) + " abandon", "Seed phrase must be 12, 15, 18, or 24 words (got 13)"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon", "Seed phrase must be 12, 15, 18, or 24 words (got 11)"},
      {"", "Seed phrase must be 12, 15, 18, or 24 words (got 0)"},
  };
  for (const Case& c : cases) {
    CommandReply r = call("restore_from_seed_phrase", {{"phrase", c.phrase}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, c.error);
  }
  // A wrong checksum names no word of the phrase.
  CommandReply bad = call("restore_from_seed_phrase", {{"phrase", std::string(kKnownPhrase.substr(0, kKnownPhrase.size() - 5)) + "abandon"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.text.starts_with("Invalid mnemonic: ")) << bad.text;
  EXPECT_EQ(bad.text.find("abandon"), std::string::npos) << bad.text;
  EXPECT_EQ(read_file(data_ / identity::kIdentityMnemonicFile), before);
  EXPECT_EQ(ok("get_seed_phrase"), before);
  EXPECT_TRUE(std::filesystem::exists(data_ / identity::kProfileFile));
  EXPECT_EQ(ok("get_identity_status")["seed_acknowledged"], false);
}

TEST_F(IdentityCommandsTest, FreshIdentityNeedsItsAcknowledgementAndUsesALeftoverFolder) {
  ok("acknowledge_seed_phrase");
  const std::string first = ok("generate_fresh_identity");
  EXPECT_NE(first, running_peer_);
  const std::string phrase = ok("get_seed_phrase");
  EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 11);
  EXPECT_EQ(peer_of(phrase), first);
  EXPECT_EQ(ok("get_identity_status")["seed_acknowledged"], false);
  EXPECT_FALSE(std::filesystem::exists(data_ / "_new_tmp"));
  // A folder left by an interrupted call gives its phrase and goes.
  ASSERT_TRUE(identity::restore_identity_from_mnemonic(data_ / "_new_tmp", kKnownPhrase));
  EXPECT_EQ(ok("generate_fresh_identity"), peer_of(kKnownPhrase));
  EXPECT_FALSE(std::filesystem::exists(data_ / "_new_tmp"));
  start();
  EXPECT_EQ(ok("get_node_info")["peer_id"], peer_of(kKnownPhrase));
  EXPECT_EQ(call("get_identity_status").text, R"({"is_new":false,"seed_acknowledged":false})");
}

// The seed export and the display name follow the identity on disk: after a
// replacement neither writes under the running peer id, and nothing is readable
// by other users. No log line carries a word of the phrase.
TEST_F(IdentityCommandsTest, ExportAndNameFollowTheIdentityOnDiskAfterAReplacement) {
  testing::TempDir home;
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  auto mode_of = [](const std::filesystem::path& p) {
    return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
  };
  constexpr auto kOwnerOnly = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  quorbelle::testing::LogCapture::instance().take();

  EXPECT_TRUE(ok("set_display_name", {{"name", "Primera"}}).is_null());
  EXPECT_EQ(mode_of(data_ / identity::kProfileFile), kOwnerOnly);
  const std::string first_phrase = ok("get_seed_phrase");
  const std::filesystem::path first_export = ok("export_identity_key").get<std::string>();
  EXPECT_EQ(first_export, home / "Downloads" / ("quorbelle-seed-" + running_peer_.substr(running_peer_.size() - 8) + ".txt"));
  EXPECT_EQ(read_file(first_export), first_phrase);
  EXPECT_EQ(mode_of(first_export), kOwnerOnly);

  const std::string next_peer = ok("restore_from_seed_phrase", {{"phrase", std::string(kKnownPhrase)}});
  ASSERT_NE(next_peer, running_peer_);
  EXPECT_TRUE(ok("set_display_name", {{"name", "Segunda"}}).is_null());
  EXPECT_EQ(ok("get_node_info")["display_name"], "Segunda");  // in effect at once
  EXPECT_EQ(ok("get_node_info")["peer_id"], running_peer_);
  // The backup of the first phrase stays; the new one goes under its own tag.
  const std::filesystem::path second_export = ok("export_identity_key").get<std::string>();
  EXPECT_EQ(second_export.filename(), "quorbelle-seed-" + next_peer.substr(next_peer.size() - 8) + ".txt");
  EXPECT_EQ(read_file(second_export), kKnownPhrase);
  EXPECT_EQ(read_file(first_export), first_phrase);

  for (const std::string& line : quorbelle::testing::LogCapture::instance().take()) {
    EXPECT_EQ(line.find("abandon"), std::string::npos) << line;
    // A single word of a generated phrase can be an ordinary word of a log line;
    // two of its words in a row cannot.
    const std::size_t second_space = first_phrase.find(' ', first_phrase.find(' ') + 1);
    EXPECT_EQ(line.find(first_phrase.substr(0, second_space)), std::string::npos) << line;
  }

  // The next start runs the new identity with the name chosen for it.
  start();
  EXPECT_EQ(ok("get_node_info")["peer_id"], next_peer);
  EXPECT_EQ(ok("get_node_info")["display_name"], "Segunda");

  // An identity without a phrase has nothing to export: no empty file is written.
  std::filesystem::remove(data_ / identity::kIdentityMnemonicFile);
  start();
  // Nor is an empty phrase shown as if it were one.
  const CommandReply no_phrase = call("get_seed_phrase");
  EXPECT_FALSE(no_phrase.ok);
  EXPECT_NE(no_phrase.text.find("no tiene frase semilla"), std::string::npos) << no_phrase.text;
  const CommandReply refused = call("export_identity_key");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, no_phrase.text);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home / "Downloads"), {}), 2);
  if (old_home) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace quorbelle::desktop::commands
