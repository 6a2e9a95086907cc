// The diagnostics and identity export commands on a real data folder, with the
// home folder and the file manager of the test's own making.
#include "desktop/commands/diagnostics.h"

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/identity/identity.h"
#include "core/log/log.h"
#include "desktop/commands/testing/commands_fixture.h"
#include "desktop/platform/user_folders.h"

namespace quorbelle::desktop::commands {
namespace {

namespace fs = std::filesystem;

// Reads in binary so the bytes compare exactly as written. A file that cannot be opened gives an
// empty string, so a missing file shows up as a failed comparison rather than an exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// HOME and XDG_CONFIG_HOME point into the test's folder while it runs.
class HomeScope {
 public:
  // Both values are saved before either is changed, since the destructor can only restore what was
  // read here. XDG_CONFIG_HOME is cleared as well as HOME being set: a value inherited from the
  // machine would otherwise decide where user-dirs.dirs is looked up.
  explicit HomeScope(const fs::path& home) {
    save("HOME");
    save("XDG_CONFIG_HOME");
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // A variable that did not exist before is removed again instead of being left as an empty
  // string, because code that reads the environment can tell the two apart.
  ~HomeScope() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // The value is copied into a string because the pointer from getenv may stop being valid once
  // setenv or unsetenv changes that variable. An empty optional records that the variable was not
  // set.
  void save(const char* name) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DownloadsDir, FollowsTheUserDirsFileElseHomeDownloads) {
  quorbelle::testing::TempDir home;
  const std::string h = home.path().string();
  // Builds a lookup that answers from the test's values and leaves the process environment alone.
  // The functor holds its own copy of the home text, but only the pointer xdg_config, so the
  // caller must keep that text alive during the lookup.
  auto env = [&](const char* xdg_config) {
    return platform::UserFolderEnv{[=](const char* name) -> const char* {
      if (std::string_view(name) == "HOME") return h.c_str();
      if (std::string_view(name) == "XDG_CONFIG_HOME") return xdg_config;
      return nullptr;
    }};
  };
  struct Case {
    std::string line;
    fs::path expected;
  };
  // The first two cases are accepted: $HOME is expanded, and leading blanks and a trailing
  // carriage return are ignored. A relative path, the home folder itself and a commented line all
  // fall back to Downloads under home.
  for (const Case& c : std::vector<Case>{Case{"XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"", home / "Téléchargements"},
                        Case{"  XDG_DOWNLOAD_DIR=\"" + (home / "abs").string() + "\"\r", home / "abs"},
                        Case{"XDG_DOWNLOAD_DIR=\"relative/dir\"", home / "Downloads"},
                        Case{"XDG_DOWNLOAD_DIR=\"$HOME/\"", home / "Downloads"},  // the home folder itself
                        Case{"# XDG_DOWNLOAD_DIR=\"$HOME/commented\"", home / "Downloads"}}) {
    fs::create_directories(home / ".config");
    // Opening the stream truncates the file, so each case sees only its own line. The temporary
    // stream is closed at the end of this statement, before downloads_dir reads the file.
    std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n" << c.line << "\n";
    auto found = platform::downloads_dir(env(nullptr));
    ASSERT_TRUE(found) << c.line;
    EXPECT_EQ(*found, c.expected) << c.line;
    // Nothing in the test makes the download folder, so this holds only if downloads_dir creates
    // the folder it answers.
    EXPECT_TRUE(fs::is_directory(*found)) << c.line;
  }
  // XDG_CONFIG_HOME decides where the file is.
  const fs::path other = home / "other-config";
  fs::create_directories(other);
  std::ofstream(other / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Bajadas\"\n";
  // Kept in a named string because env stores just the pointer.
  const std::string other_text = other.string();
  EXPECT_EQ(*platform::downloads_dir(env(other_text.c_str())), home / "Bajadas");

  // With no variable answered at all there is no home to build a path from, so an error is
  // expected rather than a guessed folder.
  auto none = platform::downloads_dir(platform::UserFolderEnv{[](const char*) -> const char* { return nullptr; }});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No se pudo encontrar la carpeta de Descargas");
}

TEST(PeerIdFileTag, LastEightOfALongIdElseTheWholeId) {
  EXPECT_EQ(peer_id_file_tag("12D3KooWAbcdefghijklmnop"), "ijklmnop");
  // Twelve characters is the longest id kept whole; with thirteen, the next case, the first five
  // are dropped and eight remain.
  EXPECT_EQ(peer_id_file_tag("123456789012"), "123456789012");
  EXPECT_EQ(peer_id_file_tag("1234567890123"), "67890123");
}

class Diagnostics : public testing::CommandsTest {
 protected:
  Diagnostics() : home_scope_(home.path()) {}

  CommandReply call_with(const std::string& name, const nlohmann::json& args) { return call(name, args.dump()); }

  // Swaps in a dispatcher whose launcher records the call instead of starting a program. The
  // handler is taken again afterwards so that later calls go through the new dispatcher.
  void use_launcher() {
    dispatcher = std::make_unique<Dispatcher>(DispatchContext{
        .state = app.get(), .handle = &events, .executor = net.loop.executor(), .restart = {},
        .launch = [this](const std::string& program, const std::vector<std::string>& args) -> Status {
          // Program and arguments go into one flat list, so a reveal leaves "xdg-open" followed by
          // the path. Recording comes before the failure check, so a failed launch is recorded
          // too.
          launched.push_back(program);
          for (const auto& a : args) launched.push_back(a);
          if (launch_fails) return io_error("No such file or directory");
          return {};
        }});
    handler = dispatcher->invoke_handler();
  }

  // Must stay declared before home_scope_: the scope is built from this path, and reverse
  // destruction restores the environment before the folder object goes away.
  quorbelle::testing::TempDir home;
  HomeScope home_scope_;
  std::vector<std::string> launched;
  bool launch_fails = false;
};

TEST_F(Diagnostics, DebugLinesAreStampedAppendedAsSentAndBounded) {
  ASSERT_TRUE(call_with("js_debug_log", {{"msg", "[INIT] hola"}}).ok);
  ASSERT_TRUE(call_with("js_debug_log", {{"msg", ""}}).ok);
  ASSERT_TRUE(call_with("js_debug_log", {{"msg", "uno\ndos"}}).ok);
  const std::string text = read_file(dir / "js_debug.log");
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  // After stamps are replaced by S, an empty message still leaves its stamp and a space, and a
  // message with a line break is written as sent, so its second line has no stamp.
  const std::regex whole(R"(^(S \[INIT\] hola\nS \nS uno\ndos\n)$)");
  EXPECT_TRUE(std::regex_match(std::regex_replace(text, stamp, "S"), whole)) << text;

  // Past the bound the file moves aside once and starts again.
  {
    std::ofstream big(dir / "js_debug.log", std::ios::binary | std::ios::trunc);
    // Ten bytes below the limit, so the next line must cross it: a 24-character stamp, a space, 15
    // characters of message and a newline make 41 bytes. The inner block closes the stream before
    // the command checks the size.
    big << std::string(kJsDebugLogLimit - 10, 'x');
  }
  ASSERT_TRUE(call_with("js_debug_log", {{"msg", "after the bound"}}).ok);
  EXPECT_EQ(fs::file_size(dir / "js_debug.log.1"), kJsDebugLogLimit - 10);
  EXPECT_NE(read_file(dir / "js_debug.log").find("after the bound\n"), std::string::npos);
  EXPECT_LT(fs::file_size(dir / "js_debug.log"), 100u);
}

TEST_F(Diagnostics, TheLogIsCopiedToDownloadsUnderThePeerTagOnlyWhenItExists) {
  CommandReply missing = call("export_logs");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "No se encontro el archivo de log");
  // The handler looks for the log before it asks for the Downloads folder, so a refused export
  // creates no folder.
  EXPECT_FALSE(fs::exists(home / "Downloads"));

  std::ofstream(dir / std::string(log::kLogFileName)) << "line one\nline two\n";
  CommandReply copied = call("export_logs");
  ASSERT_TRUE(copied.ok) << copied.text;
  const fs::path path = nlohmann::json::parse(copied.text).get<std::string>();
  EXPECT_EQ(path.parent_path(), home / "Downloads");
  // A base58 text holds only letters and digits, so the tag can go into the pattern below without
  // escaping.
  const std::string tag = peer_id_file_tag(peer.to_base58());
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("quorbelle-logs-" + tag + R"(-\d{8}_\d{6}\.txt)")))
      << path;
  EXPECT_EQ(read_file(path), "line one\nline two\n");
}

TEST_F(Diagnostics, RevealShowsTheFolderOrTheItemsFolderAndTakesAbsolutePathsOnly) {
  use_launcher();
  const fs::path folder = dir / "carpeta con espacios";
  fs::create_directories(folder);
  std::ofstream(folder / "video.mp4") << "x";
  struct Case {
    fs::path path;
    fs::path opened;
  };
  // A folder opens as itself, a file opens the folder that holds it, and a path that does not
  // exist opens its parent.
  for (const Case& c : {Case{folder, folder}, Case{folder / "video.mp4", folder}, Case{folder / "gone.txt", folder}}) {
    launched.clear();
    CommandReply r = call_with("reveal_in_explorer", {{"path", c.path.string()}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(launched, (std::vector<std::string>{"xdg-open", c.opened.string()})) << c.path;
  }
  launched.clear();
  // None of these starts with a slash, so each fails the absolute path check. The empty launch
  // list afterwards shows that the refusal comes before the launcher is called.
  for (const char* refused : {"https://example.com/", "file:///etc/passwd", "javascript:alert(1)", "relative/dir", "-h", ""}) {
    CommandReply r = call_with("reveal_in_explorer", {{"path", refused}});
    EXPECT_FALSE(r.ok) << refused;
    EXPECT_EQ(r.text, "La ruta debe ser absoluta") << refused;
  }
  EXPECT_TRUE(launched.empty());
  launch_fails = true;
  CommandReply failed = call_with("reveal_in_explorer", {{"path", folder.string()}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "No such file or directory");
}

TEST_F(Diagnostics, ConfigValuesAreAnsweredAsStoredOrEmpty) {
  ASSERT_TRUE(store->settings().set_config("media:custom_path", "/srv/media"));
  ASSERT_TRUE(store->settings().set_config("empty", ""));
  // Replies are JSON text, so the quotes are part of the answer. A stored empty value and a key
  // never written both give two quote characters, and the page cannot tell them apart.
  EXPECT_EQ(call_with("get_config_value", {{"key", "media:custom_path"}}).text, "\"/srv/media\"");
  EXPECT_EQ(call_with("get_config_value", {{"key", "empty"}}).text, "\"\"");
  EXPECT_EQ(call_with("get_config_value", {{"key", "never:written"}}).text, "\"\"");
}

// The page keeps its local-mode choice in the node; it can write that key and
// no other, with a short value.
TEST_F(Diagnostics, ThePageWritesItsOwnSettingsOnly) {
  struct Case {
    const char* key;
    std::string value;
    bool ok;
    const char* error;
  };
  // The cases run in order against one store, so "false" replaces "true". The value of 65
  // characters is one past the limit of 64.
  const Case cases[] = {
      {"ui:local_mode", "true", true, ""},
      {"ui:local_mode", "false", true, ""},
      {"ui:local_mode", std::string(65, 'x'), false, "setting value too long"},
      {"media:custom_path", "/tmp", false, "this setting cannot be written from the page"},
      {"ui:other", "true", false, "this setting cannot be written from the page"},
      {"", "true", false, "this setting cannot be written from the page"},
  };
  for (const Case& c : cases) {
    CommandReply r = call_with("set_config_value", {{"key", c.key}, {"value", c.value}});
    EXPECT_EQ(r.ok, c.ok) << c.key;
    EXPECT_EQ(r.text, c.ok ? "null" : c.error) << c.key;
  }
  // Reading back shows that refused writes changed nothing: the overlong value left "false" in
  // place, and the refused keys still answer empty.
  EXPECT_EQ(call_with("get_config_value", {{"key", "ui:local_mode"}}).text, "\"false\"");
  EXPECT_EQ(call_with("get_config_value", {{"key", "media:custom_path"}}).text, "\"\"");
  EXPECT_EQ(call_with("get_config_value", {{"key", "ui:other"}}).text, "\"\"");
}

}  // namespace
}  // namespace quorbelle::desktop::commands
