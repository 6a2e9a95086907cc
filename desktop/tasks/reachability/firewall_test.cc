// The firewall decision over a scripted backend, with a real store for the
// remembered refusal; and the two PowerShell scripts' quoting.
#include "desktop/tasks/reachability/firewall.h"

#include <gtest/gtest.h>

#include "core/runtime/runtime.h"
#include "core/store/config_keys.h"
#include "core/store/store.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "desktop/state/app_state.h"
#include "desktop/state/testing/state_fixture.h"

namespace quorbelle::desktop::tasks {
namespace {

// Stands in for a system with per-program rules. With both flags false it plays a user who
// refuses: create is counted, yet check goes on answering false.
class ScriptedBackend final : public FirewallBackend {
 public:
  bool per_program_rules() const override { return true; }
  bool check(const std::string& exe) override {
    checked.push_back(exe);
    // With present_after_create the answer turns true only once create has run, which is how a
    // granted prompt looks to the task.
    return present_after_create ? created > 0 : present;
  }
  void create(const std::string&) override { ++created; }

  bool present = false;
  bool present_after_create = false;
  int created = 0;
  std::vector<std::string> checked;
};

// Runs the task to its end on a real runtime and keeps store, status and events between runs, so
// one test can follow a refusal into the next run.
class FirewallTest : public ::testing::Test {
 protected:
  FirewallTest() {
    auto opened = store::Store::open(dir_ / "db");
    // An ASSERT macro returns from the function and so cannot be used in a constructor; EXPECT
    // only records the failure.
    EXPECT_TRUE(opened);
    store_ = std::shared_ptr<store::Store>(std::move(*opened));
    status_ = std::make_shared<state::Locked<ui::NetworkStatus>>(state::initial_network_status());
  }
  void run(std::optional<std::filesystem::path> exe = std::filesystem::path("/opt/Quorbelle/quorbelle")) {
    FirewallInputs in;
    in.backend = backend_;
    in.executable = [exe] { return exe; };
    in.network_status = status_;
    in.store = store_;
    in.app = app_;
    in.now = [this] { return now_; };
    rt_.block_on(ensure_firewall_rule(std::move(in)));
  }
  std::vector<ui::StrategyStatus> strategies() {
    return status_->with([](const ui::NetworkStatus& s) { return s.strategies; });
  }
  std::optional<std::string> declined() {
    auto v = store_->settings().get_config(store::config_keys::kFirewallUacDeclinedAt);
    return v && v->has_value() ? std::optional<std::string>(**v) : std::nullopt;
  }
  // Counts only events with the exact name and payload that report sends.
  int events() {
    int n = 0;
    for (const auto& e : app_->events()) n += e.name == "network-status" && e.payload == "null";
    return n;
  }

  // Declared first and so destroyed last, after the fixture has let go of the store opened inside
  // it.
  quorbelle::testing::TempDir dir_;
  runtime::Runtime rt_{2, 2};
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<state::Locked<ui::NetworkStatus>> status_;
  std::shared_ptr<ScriptedBackend> backend_ = std::make_shared<ScriptedBackend>();
  std::shared_ptr<state::testing::RecordingAppHandle> app_ = std::make_shared<state::testing::RecordingAppHandle>();
  // A fixed time makes the stored text and the logged hours exact.
  std::int64_t now_ = 1'800'000'000;
};

// The first check already succeeds, so the single event is the "ok" and no "pending" comes before
// it.
TEST_F(FirewallTest, APresentRuleIsReportedWithoutAsking) {
  backend_->present = true;
  run();
  EXPECT_EQ(backend_->created, 0);
  ASSERT_EQ(strategies().size(), 1u);
  EXPECT_EQ(strategies()[0].name, "Firewall");
  EXPECT_EQ(strategies()[0].status, "ok");
  EXPECT_EQ(strategies()[0].detail, "Regla de entrada activa");
  EXPECT_EQ(events(), 1);
}

TEST_F(FirewallTest, AGrantedPromptMakesTheRuleAndLeavesTheSetting) {
  backend_->present_after_create = true;
  run();
  EXPECT_EQ(backend_->created, 1);
  // One check before the prompt and one after it, which finds the new rule.
  EXPECT_EQ(backend_->checked.size(), 2u);
  EXPECT_EQ(strategies()[0].status, "ok");
  EXPECT_EQ(strategies()[0].detail, "Regla de entrada creada");
  EXPECT_EQ(events(), 2);  // "pending", then "ok"
  EXPECT_EQ(declined(), std::nullopt);
}

// The first run stores a refusal; the table then writes its own values over it and looks at
// whether the prompt comes back.
TEST_F(FirewallTest, ARefusalIsRememberedForSevenDays) {
  run();  // refused: the time is stored
  EXPECT_EQ(backend_->created, 1);
  EXPECT_EQ(declined(), std::to_string(now_));
  EXPECT_EQ(strategies()[0].status, "fail");
  EXPECT_EQ(strategies()[0].detail, "Conexiones entrantes capadas (permiso denegado)");

  // An empty `stored` means the time `age` seconds before now_, and the word "empty" stands for an
  // empty setting. `logged` is null where the user is asked again.
  struct Case {
    std::string stored;
    std::int64_t age;
    bool asks;
    const char* logged;
  };
  // The first two rows sit on both sides of the limit: 604799 / 3600 is 167 in whole hours and
  // still refused, 604800 asks. The last four are no numbers, so they count as no refusal.
  const Case cases[] = {
      {"", 604799, false, "declined 167h ago"},
      {"", 604800, true, nullptr},
      {"", -7200, false, "declined -2h ago"},  // a clock set back
      {"12abc", 0, true, nullptr},
      {" 5", 0, true, nullptr},
      {"+", 0, true, nullptr},
      {"empty", 0, true, nullptr},
  };
  for (const Case& c : cases) {
    const std::int64_t at = now_ - c.age;
    const std::string value = c.stored.empty() ? std::to_string(at) : (c.stored == "empty" ? "" : c.stored);
    // Written anew for each row, because a row that asks is refused again and leaves now_ in the
    // setting.
    ASSERT_TRUE(store_->settings().set_config(store::config_keys::kFirewallUacDeclinedAt, value));
    backend_->created = 0;
    // Takes out the lines of earlier runs, so that the count of 1 below covers this run alone.
    quorbelle::testing::LogCapture::instance().take();
    run();
    EXPECT_EQ(backend_->created, c.asks ? 1 : 0) << value;
    if (c.logged) {
      EXPECT_EQ(quorbelle::testing::count_containing(quorbelle::testing::LogCapture::instance().take(), c.logged), 1)
          << value;
      EXPECT_EQ(strategies()[0].status, "fail");
    }
  }
}

// Covers the two early ends of the task, which must leave the strategy list as it was.
TEST_F(FirewallTest, NoProgramPathAndNoPerProgramRulesSetNoEntry) {
  run(std::nullopt);
  EXPECT_TRUE(strategies().empty());
  // Without a path the task ends before it touches the backend.
  EXPECT_TRUE(backend_->checked.empty());

  FirewallInputs in;
  // The real backend of this system. `now` stays unset, since the task ends before it needs the
  // time.
  in.backend = system_firewall_backend();
  in.executable = [] { return std::optional<std::filesystem::path>("/usr/bin/quorbelle"); };
  in.network_status = status_;
  in.store = store_;
  in.app = app_;
  quorbelle::testing::LogCapture::instance().take();
  rt_.block_on(ensure_firewall_rule(std::move(in)));
  const auto lines = quorbelle::testing::LogCapture::instance().take();
  EXPECT_EQ(quorbelle::testing::count_containing(lines, "\"Quorbelle P2P\" for /usr/bin/quorbelle is not needed"), 1);
  EXPECT_TRUE(strategies().empty());
  EXPECT_EQ(events(), 0);
  EXPECT_EQ(declined(), std::nullopt);
}

// The functions under test only build or read text, so no fixture is needed and no PowerShell is
// started.
TEST(FirewallScripts, QuotesAreDoubledOnceForTheCheckAndTwiceForTheElevatedRule) {
  EXPECT_EQ(powershell_quote_escape("C:\\Users\\O'Neil"), "C:\\Users\\O''Neil");
  EXPECT_EQ(powershell_quote_escape("D:\\Jos\u00e9\u2019s"), "D:\\Jos\u00e9\u2019\u2019s");
  for (const char* q : {"\u2018", "\u2019", "\u201a", "\u201b"}) {
    EXPECT_EQ(powershell_quote_escape(q), std::string(q) + q) << q;
  }
  EXPECT_EQ(powershell_quote_escape("\u201c\u00bb"), "\u201c\u00bb");  // double quotes are not PowerShell's single quote

  const std::string check = firewall_check_script("C:\\O'Neil\\q.exe");
  // rfind with position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(check.rfind("$p='C:\\O''Neil\\q.exe'; $found=$false;", 0), 0u);
  EXPECT_NE(check.find("if ($found) { 'PRESENT' } else { 'MISSING' }"), std::string::npos);
  const std::string create = firewall_create_script("C:\\O'Neil\\q.exe");
  // The one quote in O'Neil comes out as four, while the quotes around the name and the path come
  // out as two, being written once for the outer string only.
  EXPECT_EQ(create,
            "try { Start-Process powershell -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList "
            "'-NoProfile','-NonInteractive','-WindowStyle','Hidden','-Command','New-NetFirewallRule -DisplayName "
            "''Quorbelle P2P'' -Direction Inbound -Action Allow -Program ''C:\\O''''Neil\\q.exe'' -Profile Any | "
            "Out-Null' } catch { }");

  // Blanks and line ends around the word are dropped, but case and further text count.
  EXPECT_TRUE(firewall_output_present("PRESENT"));
  EXPECT_TRUE(firewall_output_present("  PRESENT\r\n"));
  EXPECT_FALSE(firewall_output_present("present"));
  EXPECT_FALSE(firewall_output_present("PRESENT x"));
  EXPECT_FALSE(firewall_output_present("MISSING"));
  EXPECT_FALSE(firewall_output_present(""));
}

}  // namespace
}  // namespace quorbelle::desktop::tasks
