// Speed of every store query on a database of the size a long-lived node reaches:
// 1,000,000 messages in 100 groups (a tenth with media, inline thumbnails and HLS
// packages), 200,000 likes, 200,000 reports, 100,000 indexed media files and
// 100,000 Vezuz fragments. Built with the tree, never run by CI.
//
// The database is built once per run into a temporary folder, with every table
// filled by statements prepared once inside one transaction; then the store is
// opened again, as the application would find it. Each query's median is printed
// beside the median of the nearest bare indexed statement on the same file,
// prepared once on a plain connection and stepped without mapping any row, and
// the ratio between them. Queries on a hot path (message pages, lookups by id or
// content id, the moderation batch, one peer's reputation) have the goal of at
// most 5 ms at the median and at most 5x their bare statement.
//
// QB_BENCH_MESSAGES overrides the number of messages for a quick look.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <fmt/format.h>

#include "core/base/encoding.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/peer_id.h"
#include "core/store/store.h"
#include "core/testing/temp_dir.h"

namespace quorbelle::store {
namespace {

// Read when the program starts, so it can't be constexpr. It must be above zero, since
// voted_message takes a remainder by it.
const int kMessages = std::getenv("QB_BENCH_MESSAGES") ? std::atoi(std::getenv("QB_BENCH_MESSAGES")) : 1'000'000;
constexpr int kGroups = 100;
constexpr int kPeers = 1'000;
constexpr int kVotes = 200'000;  // likes, and as many reports
// 200,000 votes over 20,000 messages give each voted message ten likes and ten reports.
constexpr int kVotedMessages = 20'000;
constexpr int kFragments = 100'000;
constexpr std::int64_t kBaseTime = 1'700'000'000;

// Prints the reason and aborts. The timed writes go through it too, so a write that fails ends the
// run rather than leaving the time of a failure in the table.
void check(const Status& status, const char* what) {
  if (!status) {
    std::fprintf(stderr, "benchmark setup failed (%s): %s\n", what, status.error().message().c_str());
    std::abort();
  }
}
template <class T>
T take(Result<T> result, const char* what) {
  // check doesn't return for an error, so the line below is reached only when there is a value to
  // move out.
  if (!result) check(Status(result.error()), what);
  return std::move(*result);
}

// This and the generators below are pure functions of the index, so any row's keys can be worked
// out again later without a lookup.
std::string group_id(int g) { return fmt::format("{:064x}", 0x6700000 + g); }
// The multiplication scatters the first eight digits, so rows inserted in index order land all
// over the key order. The index at the end keeps ids unique. For i = 1 the id is
// "9e3779b1-7d3c-4a1b-9e2f-000000000001".
std::string message_id(std::int64_t i) { return fmt::format("{:08x}-7d3c-4a1b-9e2f-{:012x}", i * 2654435761 % 0xffffffff, i); }
// Each kind of content id starts from its own base, far enough apart that the kinds can't collide
// at these row counts.
std::string media_cid(std::int64_t i) { return fmt::format("{:064x}", 0x1000000000 + i); }
std::string thumb_cid(std::int64_t i) { return fmt::format("{:064x}", 0x2000000000 + i); }
std::string init_cid(std::int64_t i) { return fmt::format("{:064x}", 0x3000000000 + i); }
// Sixteen numbers are set aside for each message, so k may run from 0 to 15; videos here use
// eight.
std::string segment_cid(std::int64_t i, int k) { return fmt::format("{:064x}", 0x4000000000 + i * 16 + k); }
std::string fragment_cid(std::int64_t i) { return fmt::format("{:064x}", 0x5000000000 + i); }

// Every tenth block of a hundred consecutive messages carries media, so every group has some.
bool has_media(std::int64_t i) { return (i / kGroups) % 10 == 0; }
// The type changes every 1,000 messages, and each 1,000 contains exactly one block of 100 with
// media. The media blocks therefore take the four types in turn: message 42 is an image, 1042 a
// video, 2042 audio.
const char* media_type_of(std::int64_t i) {
  static const char* kTypes[] = {"image/jpeg", "video/mp4", "audio/ogg", "application/pdf"};
  return kTypes[(i / (kGroups * 10)) % 4];
}
// Message 642 is the seventh of group 42: 642 / 100 is 6, and 6 / 3 puts it two seconds after the
// base. Because messages share a second, a page cursor needs the message id beside the time.
std::int64_t timestamp_of(std::int64_t i) { return kBaseTime + (i / kGroups) / 3; }  // three per second per group
// A typical sender posts about ten messages in each group. Peer 0 is the heavy
// poster of group 42: half of that group's messages are its.
constexpr int kHeavyPoster = 0;
// The read benchmarks use this same group, so it has both the heavy poster and typical senders.
constexpr int kHeavyGroup = 42;
// Every other message of group 42, such as 42 and 242, belongs to peer 0. All others get a peer
// from 1 to 999, so peer 0 posts nowhere else.
int sender_of(std::int64_t i) {
  if (i % kGroups == kHeavyGroup && (i / kGroups) % 2 == 0) return kHeavyPoster;
  // Unsigned arithmetic, because the product is meant to wrap; wrapping a signed value would be
  // undefined. The shift then mixes high bits into the low ones.
  std::uint64_t x = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 31;
  return 1 + static_cast<int>(x % (kPeers - 1));
}
// At the default size the factor shares no divisor with kMessages, so different k below it give
// different messages. For k = 3 the result is 144,824.
std::int64_t voted_message(int k) { return (static_cast<std::int64_t>(k) * 48271 + 11) % kMessages; }

// Index p means the same peer in both lists: the id itself and its base58 text. Messages store the
// bytes of the id, while votes, confirmations and reputation store the text.
struct Data {
  std::vector<crypto::PeerId> peers;
  std::vector<std::string> peer_texts;
};

// Keys come from fixed seeds, so each run has the same peers.
Data make_peers() {
  Data data;
  for (int p = 0; p < kPeers; ++p) {
    Bytes seed(32, 0);
    // The peer number goes into the first two bytes, low byte first: 999 becomes 0xE7, 0x03. One
    // byte would repeat after 256 peers.
    seed[0] = static_cast<std::uint8_t>(p);
    seed[1] = static_cast<std::uint8_t>(p >> 8);
    auto pair = take(crypto::Ed25519KeyPair::from_seed(seed), "key");
    data.peers.push_back(crypto::PeerId::from_ed25519(pair.public_key()));
    data.peer_texts.push_back(data.peers.back().to_base58());
  }
  return data;
}

// Runs `sql` for i in [0, n), binding what bind(stmt, i) binds, with one statement.
template <class Bind>
Status fill(Connection& conn, std::int64_t n, std::string_view sql, Bind bind) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return stmt.error();
  for (std::int64_t i = 0; i < n; ++i) {
    // SQLite refuses to bind values to a statement that has been stepped and not reset. On the
    // first pass the reset does nothing.
    stmt->reset();
    // The first failure ends the loop. build hands it on to check, so a half-filled database is
    // not measured.
    if (auto bound = bind(*stmt, i); !bound) return bound;
    if (auto ran = stmt->run(); !ran) return ran;
  }
  return {};
}

// Fills every table in one write call, with plain SQL rather than the store's methods. Whatever
// those methods maintain beside their own table has to be added here by hand, as is done for the
// segment table and the group figures.
void build(Store& store, const Data& d) {
  // Stored inline in each image and video message, so scans of the message table have to get past
  // these bytes as they would with real thumbnails.
  const Bytes thumb(2048, 0x5a);
  check(store.database().write([&](Connection& conn) -> Status {
    // The rows go in out of key order: a page cache that holds the indexes keeps
    // the build from reading them back from disk.
    if (auto big = conn.exec("PRAGMA cache_size=-1000000;"); !big) return big;
    auto s = fill(conn, kMessages,
                  "INSERT INTO messages (id, group_id, sender_peer_id, sender_name, timestamp, text, media_cid, "
                  "media_type, media_filename, media_size, thumb_cid, thumb_data, hls_manifest, hls_init_cid, "
                  "hls_segment_cids) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
                  [&](Statement& st, std::int64_t i) {
                    const bool media = has_media(i);
                    const std::string type = media ? media_type_of(i) : "";
                    // Audio and PDF messages carry media but no thumbnail; only videos also get a
                    // manifest, an init piece and segments.
                    const bool thumbed = type == "image/jpeg" || type == "video/mp4";
                    const bool video = type == "video/mp4";
                    std::string segments;
                    // The first segment gets no comma in front. For anything but a video the
                    // condition is false at once and the list stays empty.
                    for (int k = 0; video && k < 8; ++k) segments += (k ? "," : "") + segment_cid(i, k);
                    // The values follow the column list of the INSERT one by one; changing either
                    // means changing both.
                    return st.bind_all(message_id(i), group_id(static_cast<int>(i % kGroups)),
                                       d.peers[sender_of(i)].to_bytes(), fmt::format("anon_{}", sender_of(i)),
                                       timestamp_of(i),
                                       fmt::format("mensaje {} con algo de texto para que pese como uno real", i),
                                       media ? media_cid(i) : "", type, media ? fmt::format("file{}.bin", i) : "",
                                       std::int64_t{media ? 100'000 + i : 0}, thumbed ? thumb_cid(i) : "",
                                       thumbed ? thumb : Bytes{}, video ? "#EXTM3U\n#EXT-X-VERSION:7\n" : "",
                                       video ? init_cid(i) : "", segments);
                  });
    if (!s) return s;
    // The segment table the message writes keep.
    s = fill(conn, kMessages, "INSERT INTO hls_segments (segment_cid, group_id, message_id) "
                              "SELECT value, ?2, ?3 FROM json_each(?1)",
             [](Statement& st, std::int64_t i) {
               // Builds a JSON array of this message's segment ids. json_each turns it into one
               // row per element, and "[]" into none, so the same statement serves messages
               // without segments.
               std::string list = "[";
               if (has_media(i) && std::string(media_type_of(i)) == "video/mp4") {
                 // Must name the same eight segments as the comma list stored with the message
                 // above, or a search by segment would disagree with the message.
                 for (int k = 0; k < 8; ++k) list += fmt::format("{}\"{}\"", k ? "," : "", segment_cid(i, k));
               }
               list += "]";
               return st.bind_all(list, group_id(static_cast<int>(i % kGroups)), message_id(i));
             });
    if (!s) return s;
    s = fill(conn, kMessages / 10, "INSERT INTO media_index (cid, relative_path) VALUES (?1, ?2)",
             [](Statement& st, std::int64_t k) {
               // Turns the k-th media message into its message number: k = 1234 gives 12 * 1000 +
               // 34 = 12,034, which lies in a block with media. At the default size each media
               // message gets an index entry.
               const std::int64_t i = (k / kGroups) * kGroups * 10 + k % kGroups;
               return st.bind_all(media_cid(i), fmt::format("g/{}", media_cid(i)));
             });
    if (!s) return s;
    s = fill(conn, kVotes,
             "INSERT INTO likes (id, message_id, group_id, voter_peer_id, voter_score, timestamp) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
             [&](Statement& st, std::int64_t j) {
               // j runs ten times over the voted messages. j / kVotedMessages moves the voter on
               // by one in each round, since 31 * 20,000 is a multiple of 1,000. The ten likes of
               // a message thus come from ten different peers.
               const std::int64_t msg = voted_message(static_cast<int>(j % kVotedMessages));
               return st.bind_all(fmt::format("like-{}", j), message_id(msg), group_id(static_cast<int>(msg % kGroups)),
                                  d.peer_texts[(j * 31 + j / kVotedMessages) % kPeers], 0.5, timestamp_of(msg) + 5);
             });
    if (!s) return s;
    s = fill(conn, kVotes,
             "INSERT INTO reports (id, message_id, group_id, reporter_peer_id, reporter_score, reason, timestamp) "
             "VALUES (?1, ?2, ?3, ?4, ?5, 'spam', ?6)",
             [&](Statement& st, std::int64_t j) {
               // Starts seven messages further on than the likes but covers the same set, again
               // with ten different peers for each message.
               const std::int64_t msg = voted_message(static_cast<int>((j + 7) % kVotedMessages));
               return st.bind_all(fmt::format("report-{}", j), message_id(msg),
                                  group_id(static_cast<int>(msg % kGroups)),
                                  d.peer_texts[(j * 17 + j / kVotedMessages) % kPeers], 0.25, timestamp_of(msg) + 9);
             });
    if (!s) return s;
    s = fill(conn, 2'000, "INSERT INTO tombstones (message_id, group_id, weighted_report_sum, hidden_at) "
                          "VALUES (?1, ?2, 2.5, ?3)",
             [](Statement& st, std::int64_t k) {
               // The shift by 7 matches that of the reports, so these are the messages of the
               // first 2,000 reports. Each has ten reports of 0.25, which add up to the 2.5 stored
               // here.
               const std::int64_t msg = voted_message(static_cast<int>((k + 7) % kVotedMessages));
               return st.bind_all(message_id(msg), group_id(static_cast<int>(msg % kGroups)), kBaseTime);
             });
    if (!s) return s;
    s = fill(conn, kFragments,
             "INSERT INTO lethe_fragments (cid, mime_type, size, stored_at, last_served_at, shard_prefix, shard_bits) "
             "VALUES (?1, 'video/mp4', ?2, ?3, ?3, ?4, 8)",
             [](Statement& st, std::int64_t i) {
               // A hundred fragments share each second. The prefix is the last byte of the index
               // in hex, so shard "2a" gets the fragments 42, 298, 554 and so on, 391 in all.
               return st.bind_all(fragment_cid(i), std::int64_t{65'536 + i}, kBaseTime + i / 100,
                                  fmt::format("{:02x}", i % 256));
             });
    if (!s) return s;
    s = fill(conn, kFragments / 2,
             "INSERT INTO lethe_confirmations (peer_id, cid, last_confirmed) VALUES (?1, ?2, ?3)",
             [&](Statement& st, std::int64_t i) {
               // Covers the first half of the fragments, one confirmation each, which gives each
               // peer fifty.
               return st.bind_all(d.peer_texts[i % kPeers], fragment_cid(i), kBaseTime + i);
             });
    if (!s) return s;
    s = fill(conn, 10'000,
             "INSERT INTO shared_files (cid, filename, mime_type, size, added_at, album_id) "
             "VALUES (?1, ?2, 'image/png', 10, ?3, ?4)",
             [](Statement& st, std::int64_t k) {
               // These ids lie outside the range of message media, so no seeded shared file hides
               // a message on the shared media page. Every tenth file goes into an album: file 130
               // into "album-30".
               return st.bind_all(fmt::format("{:064x}", 0x6000000000 + k), fmt::format("s{}.png", k), kBaseTime + k,
                                  k % 10 == 0 ? fmt::format("album-{}", k % 100) : "");
             });
    if (!s) return s;
    s = fill(conn, 100, "INSERT INTO shared_albums (id, name, created_at) VALUES (?1, ?2, ?3)",
             [](Statement& st, std::int64_t k) {
               return st.bind_all(fmt::format("album-{}", k), fmt::format("Álbum {}", k), kBaseTime + k);
             });
    if (!s) return s;
    for (std::string_view table : {"groups", "directory"}) {
      // A table name can't be bound as a parameter, so it is formatted into the SQL. Both tables
      // take the same columns and the same rows.
      s = fill(conn, kGroups,
               fmt::format("INSERT INTO {} (id, name, creator_peer_id, creator_name) VALUES (?1, ?2, ?3, 'ana')", table),
               [&](Statement& st, std::int64_t g) {
                 return st.bind_all(group_id(static_cast<int>(g)), fmt::format("Grupo {}", g),
                                    d.peers[g].to_bytes());
               });
      if (!s) return s;
    }
    s = fill(conn, kPeers * 10,
             "INSERT INTO reputation (group_id, peer_id, score, first_seen, last_active) VALUES (?1, ?2, 0.6, ?3, ?3)",
             [&](Statement& st, std::int64_t k) {
               // Ten rows in a row belong to one peer. Steps of 13 modulo 100 put them in ten
               // different groups, which agrees with the groups_active of 10 written below.
               return st.bind_all(group_id(static_cast<int>((k * 13) % kGroups)), d.peer_texts[k / 10], kBaseTime);
             });
    if (!s) return s;
    s = fill(conn, kPeers,
             "INSERT INTO global_reputation (peer_id, global_score, groups_active) VALUES (?1, 0.6, 10)",
             [&](Statement& st, std::int64_t p) { return st.bind_all(d.peer_texts[p]); });
    if (!s) return s;
    s = fill(conn, 10'000,
             "INSERT INTO blocked_hashes (hash, hash_type, category, source, added_at) "
             "VALUES (?1, ?2, 'blocked', 'remote_blocklist', ?3)",
             [](Statement& st, std::int64_t k) {
               // Every fifth hash is a "phash", the others "sha256": 2,000 and 8,000 rows.
               return st.bind_all(fmt::format("{:064x}", 0x7000000000 + k), k % 5 ? "sha256" : "phash", kBaseTime);
             });
    if (!s) return s;
    s = fill(conn, 1'000,
             "INSERT INTO nerve_outbox (msg_id, group_id, envelope, attempts, created_at) VALUES (?1, ?2, ?3, 0, ?4)",
             [](Statement& st, std::int64_t k) {
               // Uses the ids of messages 0 to 999; nerve_outbox_mark_attempt is later measured on
               // message 5, which is among them.
               return st.bind_all(message_id(k), group_id(static_cast<int>(k % kGroups)), Bytes(600, 1),
                                  kBaseTime + k);
             });
    if (!s) return s;
    return fill(conn, 100, "INSERT INTO config (key, value) VALUES (?1, ?2)", [](Statement& st, std::int64_t k) {
      return st.bind_all(fmt::format("setting:{}", k), "value");
    });
  }), "fill");
  // The rows above went in through plain SQL, so the group figures are computed once here. The
  // result is reduced to a Status because that is what check takes.
  check(store.groups().rebuild_group_stats() ? Status() : Status(Error(ErrorCode::kInternal, "stats")), "stats");
}

// Per-call latencies in milliseconds, summarised as their median.
template <class Fn>
double median_ms(int iterations, Fn&& fn) {
  // fn runs once more than `iterations`. Callers that use up a counter on every call have to allow
  // for this extra one.
  fn();  // warm the page cache
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(iterations));
  for (int k = 0; k < iterations; ++k) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  // Only the middle element needs to be in place, so a full sort isn't necessary. For an even
  // number of samples this is the upper of the two middle ones: index 150 of 300.
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

// Records the statements the store's connections run, with their values filled
// in, so that the bare counterpart of a read runs exactly the same statements.
class Recorder {
 public:
  void install(Store& store) {
    auto set = [this](Connection& conn) -> Status {
      // SQLite keeps this address for its callback, so the recorder must stay where it is. A Bench
      // can't be copied or moved once its constructor has installed it.
      sqlite3_trace_v2(conn.handle(), SQLITE_TRACE_STMT, &Recorder::on_statement, this);
      return {};
    };
    check(store.database().write(set), "trace");
    // The pool hands out its read connections in turn, so as many reads as there are readers reach
    // each of them once. A reader without the hook would run statements that go unrecorded.
    for (std::size_t i = 0; i < store.database().reader_count(); ++i) check(store.database().read(set), "trace");
  }
  void start() {
    // Also puts the list back into a known state after stop() has moved it away.
    statements_.clear();
    recording_ = true;
  }
  std::vector<std::string> stop() {
    recording_ = false;
    return std::move(statements_);
  }

 private:
  // For this event SQLite passes the running statement as the third argument and the registered
  // pointer as the second. The signature is fixed by its C interface, hence the static function
  // and the casts.
  static int on_statement(unsigned, void* self, void* statement, void*) {
    auto* recorder = static_cast<Recorder*>(self);
    // The hook stays installed during the timed runs too, so outside a recording it does no more
    // than this test.
    if (!recorder->recording_) return 0;
    // The text has the bound values written in, so the copy on the plain connection needs no
    // binding. SQLite returns null when it runs out of memory; otherwise the caller owns the text
    // and must release it with sqlite3_free, after copying it.
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql != nullptr) {
      std::string text(sql);
      sqlite3_free(sql);
      // Transaction statements are left out so that the bare run consists of the queries alone.
      if (!text.starts_with("BEGIN") && !text.starts_with("COMMIT") && !text.starts_with("ROLLBACK")) {
        recorder->statements_.push_back(std::move(text));
      }
    }
    return 0;
  }

  bool recording_ = false;
  std::vector<std::string> statements_;
};

// One row of the result table, times in milliseconds. A bare time of 0 means that the entry has
// nothing to be compared with.
struct Line {
  std::string name;
  bool hot = false;
  double median = 0;
  double bare = 0;
};

// Times a store call and its bare counterpart, prints the row at once and keeps it for summary().
// The store goes through its own connections, while the counterparts run on a second, plain
// connection to the same file.
class Bench {
 public:
  Bench(Store& store, Connection& bare) : bare_(bare) { recorder_.install(store); }

  // A read: its bare counterpart is the same statements, with the same values,
  // prepared once on the plain connection and stepped to the end unread.
  void read(std::string name, bool hot, int iterations, const std::function<void()>& call) {
    // One untimed call is recorded to learn the statements. It must run the same statements as the
    // timed calls, or the comparison means nothing.
    recorder_.start();
    call();
    std::vector<Statement> statements;
    // Preparing happens before any timing, so its cost isn't in the bare figure. A statement that
    // the plain connection can't prepare aborts the run.
    for (const std::string& sql : recorder_.stop()) statements.push_back(take(Statement::prepare(bare_, sql), "bare"));
    const double median = median_ms(iterations, call);
    const double bare = median_ms(iterations, [&] {
      for (Statement& stmt : statements) {
        // Starts the statement again from its first row; without it, later samples would not read
        // the rows afresh.
        stmt.reset();
        std::int64_t rows = 0;
        for (auto row = stmt.step(); row && *row; row = stmt.step()) ++rows;
        // Without a use of the count the compiler would be free to drop work whose result nobody
        // reads.
        benchmark::DoNotOptimize(rows);
      }
    });
    add(std::move(name), hot, median, bare);
  }

  // A write: its bare counterpart is a one-row write of the same table, in a
  // commit of its own, prepared once.
  void write(std::string name, bool hot, int iterations, const std::function<void()>& call, std::string_view bare_sql,
             const std::function<Status(Statement&, int)>& bind) {
    Statement stmt = take(Statement::prepare(bare_, bare_sql), "bare write");
    const double median = median_ms(iterations, call);
    const double bare = median_ms(iterations, [&] {
      stmt.reset();
      // Each sample takes a fresh number, so every bare insert adds a new row instead of colliding
      // with an earlier one.
      check(bind(stmt, next_bare_key_++), "bare bind");
      check(stmt.run(), "bare write");
    });
    add(std::move(name), hot, median, bare);
  }

  void add(std::string name, bool hot, double median, double bare) {
    // Both limits must hold. 0.4 ms against a bare 0.1 ms is 4x and meets the goal; 0.6 ms against
    // 0.1 ms misses it although it is far below 5 ms.
    const bool met = median <= 5.0 && median <= 5 * bare;
    // Entries without a counterpart pass 0 as bare time; the ratio is then printed as 0.0 rather
    // than divided by zero.
    std::printf("%-44s %10.3f ms %10.3f ms %8.1fx %s\n", name.c_str(), median, bare, bare > 0 ? median / bare : 0.0,
                hot ? (met ? "hot: met" : "hot: MISSED") : "");
    // Flushed row by row, so results already measured are seen even if a later call aborts the
    // run.
    std::fflush(stdout);
    lines_.push_back({std::move(name), hot, median, bare});
  }

  void summary() const {
    int hot = 0;
    int missed = 0;
    for (const Line& line : lines_) {
      if (!line.hot) continue;
      ++hot;
      // The exact opposite of the test in add(); the two must change together, or the summary
      // would contradict the rows.
      if (line.median > 5.0 || line.median > 5 * line.bare) {
        ++missed;
        std::printf("goal missed: %s (%.3f ms, %.1fx)\n", line.name.c_str(), line.median, line.median / line.bare);
      }
    }
    std::printf("\n%d hot-path queries, %d over 5 ms or 5x their bare statements; %zu queries in all\n", hot, missed,
                lines_.size());
  }

 private:
  Connection& bare_;
  Recorder recorder_;
  std::vector<Line> lines_;
  int next_bare_key_ = 0;  // keys of the bare writes never repeat
};

// Builds the database, opens it again, picks the rows to ask for, then times one area after
// another. Reads mostly come before writes within an area, and writes change what later calls see,
// so the order of the calls is part of the measurement.
void run_benchmark() {
  quorbelle::testing::TempDir dir;
  const Data d = make_peers();
  auto start = std::chrono::steady_clock::now();
  {
    // The inner block closes the first store before the reopening is timed, so that no connection
    // or cache of the build is left over.
    auto store = take(Store::open(dir / "db"), "open");
    build(*store, d);
  }
  std::fprintf(stderr, "built %d messages in %.1f s\n", kMessages,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  start = std::chrono::steady_clock::now();
  auto store_holder = take(Store::open(dir / "db"), "reopen");
  Store& store = *store_holder;
  std::fprintf(stderr, "opened in %.1f ms (upgrades and planner figures included)\n",
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());

  // Opened after the store, once the schema exists.
  Connection bare = take(Connection::open(dir / "db" / "quorbelle.db"), "bare connection");
  // The store and this connection write to the same file in turn. The timeout makes a bare write
  // wait up to five seconds for the lock instead of failing at once.
  check(bare.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;"), "bare settings");
  Bench bench(store, bare);
  std::printf("%-44s %13s %13s %9s\n", "query", "median", "bare", "ratio");

  // The subjects: group 42, a cursor in the middle of its history, a video of that
  // group, one of its senders, a page of its message ids.
  const std::string g = group_id(42);
  // By default 42 + 100 * 5,000 = 500,042, which is a message of group 42 because its remainder by
  // 100 is 42.
  const std::int64_t middle_index = 42 + kGroups * (kMessages / kGroups / 2);
  const std::int64_t middle_ts = timestamp_of(middle_index);
  const std::string middle_id = message_id(middle_index);
  // Moves on in steps of 100 to stay in the group. 500,042 is an image, the following nine have no
  // media, and 501,042 is the first video.
  std::int64_t media_index = middle_index;
  while (!has_media(media_index) || std::string(media_type_of(media_index)) != "video/mp4") media_index += kGroups;
  const std::string cid = media_cid(media_index);
  const std::string missing_cid(64, 'f');
  // The middle message itself was posted by peer 0, its block number 5,000 being even. One step
  // further, at 500,142, the sender is an ordinary one.
  const int sender = sender_of(middle_index + kGroups);  // a typical sender of group 42
  const Bytes sender_bytes = d.peers[sender].to_bytes();
  // The same peer in the two spellings the store's methods ask for: hex of the id's bytes, and
  // base58 text.
  const std::string sender_hex = to_hex(sender_bytes);
  const std::string sender_text = d.peer_texts[sender];
  std::vector<std::string> page_ids;
  for (const auto& m : take(store.messages().list_messages_before(g, middle_ts, middle_id, 50), "page")) {
    page_ids.push_back(m.id);
  }
  std::vector<std::string> thumbs;
  // Takes the thumbnails of the group's following images and videos. Two of the four media types
  // have one, so by default the twentieth is found at message 540,042.
  for (std::int64_t i = media_index; thumbs.size() < 20; i += kGroups) {
    const std::string type = has_media(i) ? media_type_of(i) : "";
    if (type == "image/jpeg" || type == "video/mp4") thumbs.push_back(thumb_cid(i));
  }
  // Message 144,824 by default, in group 24. It has both likes and reports, so the vote queries
  // have rows to work on.
  const std::int64_t voted = voted_message(3);
  const std::string vg = group_id(static_cast<int>(voted % kGroups));
  const std::string vid = message_id(voted);
  constexpr int kHot = 300;
  // Few samples for calls that go through whole tables, where 300 would take far too long.
  constexpr int kScan = 5;
  // Hands each result to the benchmark library so that the compiler can't leave out a call whose
  // result is unused.
  auto keep = [](auto&& result) { benchmark::DoNotOptimize(result); };

  // Bare one-row writes, one commit each.
  const std::string_view kBareMessage =
      "INSERT INTO messages (id, group_id, sender_peer_id, timestamp, text) VALUES (?1, ?2, x'00', 1, 'bare')";
  auto bind_message = [&](Statement& st, int k) { return st.bind_all(fmt::format("bare-{}", k), g); };
  const std::string_view kBareConfig = "INSERT OR REPLACE INTO config (key, value) VALUES (?1, 'v')";
  auto bind_key = [](Statement& st, int k) { return st.bind_all(fmt::format("bare-{}", k)); };

  // ---- Messages ----
  bench.read("list_recent_messages(50)", true, kHot, [&] { keep(store.messages().list_recent_messages(g, 50)); });
  // The cursor is the pair of time and id: with three messages to a second, the time alone would
  // not mark one place in the history.
  bench.read("list_messages_before(50)", true, kHot,
             [&] { keep(store.messages().list_messages_before(g, middle_ts, middle_id, 50)); });
  bench.read("list_messages_after(2000)", true, 50,
             [&] { keep(store.messages().list_messages_after(g, middle_ts, 2000)); });
  bench.read("list_group_media_messages", false, kScan, [&] { keep(store.messages().list_group_media_messages(g)); });
  bench.read("get_message_by_media", true, kHot, [&] { keep(store.messages().get_message_by_media(cid)); });
  // No generator makes an id of 64 times 'f'. A miss is timed on its own because there is no first
  // match to stop at.
  bench.read("get_message_by_media (miss)", true, kHot,
             [&] { keep(store.messages().get_message_by_media(missing_cid)); });
  bench.read("first_message_with_media", true, kHot, [&] { keep(store.messages().first_message_with_media(g, cid)); });
  bench.read("get_message_text", true, kHot, [&] { keep(store.messages().get_message_text(middle_id)); });
  bench.read("get_message_sender", true, kHot, [&] { keep(store.messages().get_message_sender(g, middle_id)); });
  bench.read("latest_sender_name", true, kHot, [&] { keep(store.messages().latest_sender_name(sender_bytes)); });
  bench.read("count_group_messages", false, 20, [&] { keep(store.messages().count_group_messages(g)); });
  bench.read("count_messages", false, kScan, [&] { keep(store.messages().count_messages()); });
  bench.read("latest_message_timestamp", true, kHot, [&] { keep(store.messages().latest_message_timestamp(g)); });
  bench.read("list_groups_with_media", true, kHot, [&] { keep(store.messages().list_groups_with_media(cid)); });
  bench.read("nerve_outbox_pending(25)", false, kHot, [&] { keep(store.messages().nerve_outbox_pending(25)); });
  {
    // Numbers from kMessages on are unused, so these inserts add new rows. All later blocks go on
    // counting from here.
    std::int64_t next = kMessages;
    auto message = [&](std::int64_t i) {
      wire::ChatMessage m;
      m.id = message_id(i);
      m.group_id = group_id(static_cast<int>(i % kGroups));
      m.sender_peer_id = d.peers[sender_of(i)].to_bytes();
      m.sender_name = "anon";
      // Later than all the seeded messages, so new rows go to the end of their group's history.
      m.timestamp = kBaseTime + 900'000;
      m.text = "nuevo mensaje";
      return m;
    };
    // Takes 301 numbers: one for the warm-up call and 300 samples.
    bench.write("insert_message", true, kHot, [&] { check(store.messages().insert_message(message(next++)), "insert"); },
                kBareMessage, bind_message);
    std::vector<wire::ChatMessage> history;
    const double page = median_ms(5, [&] {
      history.clear();
      // The batch is made inside the timed call, so the figure includes building the 2,000
      // messages as well as storing them.
      for (int k = 0; k < 2000; ++k) history.push_back(message(next++));
      check(store.messages().insert_messages(history), "history");
    });
    // Divided by the batch size to set it against a single insert. The 0 says that there is no
    // bare statement to compare with.
    bench.add("insert_messages(2000), per message", false, page / 2000, 0);
    const std::vector<std::string> segments = {segment_cid(media_index, 0)};
    bench.write("set_message_hls", false, kHot, [&] {
      keep(store.messages().set_message_hls(g, middle_id, "#EXTM3U", init_cid(media_index), segments));
    }, kBareMessage, bind_message);
    // Starts at the first message inserted above. Those blocks added over 12,000 rows and only 301
    // are deleted, so each call finds a row, provided the inserts ran first.
    std::int64_t victim = kMessages;
    bench.write("delete_message", false, kHot, [&] {
      const std::int64_t i = victim++;
      check(store.messages().delete_message(group_id(static_cast<int>(i % kGroups)), message_id(i)), "delete");
    }, kBareMessage, bind_message);
    // Shared by enqueue and remove below: enqueue counts up from 0 to 301, remove counts back down
    // to 0 and so names exactly the rows that were added. Both need the same number of iterations,
    // and enqueue has to come first.
    int k = 0;
    const std::string_view kBareOutbox = "INSERT INTO nerve_outbox (msg_id, group_id, envelope) VALUES (?1, 'g', x'00')";
    bench.write("nerve_outbox_enqueue", false, kHot,
                [&] { check(store.messages().nerve_outbox_enqueue(fmt::format("out-{}", k++), g, Bytes(600, 1)), "q"); },
                kBareOutbox, bind_key);
    bench.write("nerve_outbox_mark_attempt", false, kHot,
                [&] { check(store.messages().nerve_outbox_mark_attempt(message_id(5)), "attempt"); }, kBareOutbox,
                [](Statement& st, int n) { return st.bind_all(fmt::format("bare2-{}", n)); });
    bench.write("nerve_outbox_remove", false, kHot,
                [&] { check(store.messages().nerve_outbox_remove(fmt::format("out-{}", --k)), "remove"); }, kBareOutbox,
                [](Statement& st, int n) { return st.bind_all(fmt::format("bare3-{}", n)); });
  }

  // ---- Groups ----
  bench.read("get_group", true, kHot, [&] { keep(store.groups().get_group(g)); });
  bench.read("get_group_creator", true, kHot, [&] { keep(store.groups().get_group_creator(g)); });
  bench.read("get_directory_entry", true, kHot, [&] { keep(store.groups().get_directory_entry(g)); });
  bench.read("get_group_stats", true, kHot, [&] { keep(store.groups().get_group_stats(g)); });
  bench.read("needs_full_history_sync", true, kHot, [&] { keep(store.groups().needs_full_history_sync(g)); });
  bench.read("list_groups", false, kHot, [&] { keep(store.groups().list_groups()); });
  bench.read("list_directory", false, kHot, [&] { keep(store.groups().list_directory()); });
  bench.read("count_directory", false, kHot, [&] { keep(store.groups().count_directory()); });
  {
    wire::Group group;
    // The same group as in the reads, so saving it works on an existing row.
    group.id = g;
    group.name = "Grupo 42";
    group.creator_peer_id = d.peers[42].to_bytes();
    const std::string_view kBareGroup = "INSERT OR REPLACE INTO groups (id, name) VALUES (?1, 'bare')";
    bench.write("save_group", false, kHot, [&] { check(store.groups().save_group(group), "group"); }, kBareGroup,
                bind_key);
    bench.write("save_directory_entry", false, kHot, [&] { check(store.groups().save_directory_entry(group), "dir"); },
                kBareGroup, bind_key);
    bench.write("mark_full_history_synced", false, kHot,
                [&] { check(store.groups().mark_full_history_synced(g), "synced"); }, kBareGroup, bind_key);
    bench.write("repair_placeholder_group_names", false, 20,
                [&] { keep(store.groups().repair_placeholder_group_names()); }, kBareGroup, bind_key);
    // No group has this id. The figure is the cost of finding nothing, and the seeded groups stay
    // as they are for later calls.
    bench.write("delete_group_row", false, kHot, [&] { check(store.groups().delete_group_row("none"), "row"); },
                kBareGroup, bind_key);
    bench.write("delete_group_data (group without rows)", false, 20,
                [&] { check(store.groups().delete_group_data("none"), "data"); }, kBareGroup, bind_key);
    // Only three samples, since it works over the whole store.
    bench.read("rebuild_group_stats", false, 3, [&] { keep(store.groups().rebuild_group_stats()); });
  }

  // ---- Media ----
  bench.read("get_media_path", true, kHot, [&] { keep(store.media().get_media_path(cid)); });
  bench.read("get_media_info", true, kHot, [&] { keep(store.media().get_media_info(cid)); });
  bench.read("get_media_info (miss)", true, kHot, [&] { keep(store.media().get_media_info(missing_cid)); });
  bench.read("get_media_origin", true, kHot, [&] { keep(store.media().get_media_origin(cid)); });
  bench.read("get_hls_manifest", true, kHot, [&] { keep(store.media().get_hls_manifest(cid)); });
  bench.read("find_media_by_hls_cid (init)", true, kHot,
             [&] { keep(store.media().find_media_by_hls_cid(init_cid(media_index))); });
  // The fourth of the video's eight segments. Searching by init piece, by segment and for an
  // unknown id are timed separately because each can end at a different point.
  bench.read("find_media_by_hls_cid (segment)", true, 20,
             [&] { keep(store.media().find_media_by_hls_cid(segment_cid(media_index, 3))); });
  bench.read("find_media_by_hls_cid (miss)", true, 20, [&] { keep(store.media().find_media_by_hls_cid(missing_cid)); });
  {
    const std::vector<std::string> one = {thumbs[0]};
    // One thumbnail against twenty, to show how the cost grows with the size of the request.
    bench.read("get_thumb_data(1)", true, kHot, [&] { keep(store.media().get_thumb_data(one)); });
    bench.read("get_thumb_data(20)", true, kHot, [&] { keep(store.media().get_thumb_data(thumbs)); });
    const std::string_view kBareIndex = "INSERT OR REPLACE INTO media_index (cid, relative_path) VALUES (?1, 'x')";
    bench.write("fill_thumb_data", false, kHot, [&] { keep(store.media().fill_thumb_data(thumbs[1], Bytes{1})); },
                kBareMessage, bind_message);
    // Writes the same path that build() stored, so the index is unchanged for the scans below.
    bench.write("set_media_path", false, kHot, [&] { check(store.media().set_media_path(cid, "g/" + cid), "p"); },
                kBareIndex, bind_key);
    // Uses the missing id so that no index entry is lost before the list and count benchmarks.
    bench.write("delete_media_path", false, kHot, [&] { check(store.media().delete_media_path(missing_cid), "p"); },
                kBareIndex, bind_key);
    bench.write("rewrite_media_path_prefix (no match)", false, kScan,
                [&] { keep(store.media().rewrite_media_path_prefix("nowhere", "else")); }, kBareIndex, bind_key);
  }
  bench.read("list_media_index", false, kScan, [&] { keep(store.media().list_media_index()); });
  bench.read("list_all_media_cids", false, kScan, [&] { keep(store.media().list_all_media_cids()); });
  bench.read("list_stored_message_cids", false, kScan, [&] { keep(store.media().list_stored_message_cids()); });
  bench.read("list_hls_cids", false, kScan, [&] { keep(store.media().list_hls_cids()); });
  bench.read("list_media_and_thumb_cids", false, kScan, [&] { keep(store.media().list_media_and_thumb_cids()); });
  bench.read("list_media_cid_groups", false, kScan, [&] { keep(store.media().list_media_cid_groups()); });
  bench.read("list_group_media_cids", false, 20, [&] { keep(store.media().list_group_media_cids(g)); });
  bench.read("list_origin_media", false, 20, [&] { keep(store.media().list_origin_media(sender_bytes)); });
  bench.read("list_origin_media_full", false, 20, [&] { keep(store.media().list_origin_media_full(sender_bytes)); });
  // The empty group id selects the query over all groups; passing `g` selects the other one.
  bench.read("list_shared_media_page(50, all)", false, kScan,
             [&] { keep(store.media().list_shared_media_page(50, 0, "")); });
  bench.read("list_shared_media_page(50, group)", false, 20,
             [&] { keep(store.media().list_shared_media_page(50, 0, g)); });
  // The Media area's pages of 80: the first, the first that reaches past the
  // 10,000 newer shared files into the messages, and a deep one.
  bench.read("list_shared_media_page(80, all)", false, 20,
             [&] { keep(store.media().list_shared_media_page(80, 0, "")); });
  bench.read("list_shared_media_page(80, all, offset 10000)", false, 20,
             [&] { keep(store.media().list_shared_media_page(80, 10'000, "")); });
  bench.read("list_shared_media_page(80, all, offset 50000)", false, kScan,
             [&] { keep(store.media().list_shared_media_page(80, 50'000, "")); });
  bench.read("list_shared_media_page(80, group)", false, 20,
             [&] { keep(store.media().list_shared_media_page(80, 0, g)); });
  bench.read("count_shared_media(all)", false, kScan, [&] { keep(store.media().count_shared_media("")); });
  bench.read("count_shared_media(group)", false, 20, [&] { keep(store.media().count_shared_media(g)); });
  bench.read("count_media_per_group", false, kScan, [&] { keep(store.media().count_media_per_group()); });
  // The ordinary sender stands for the own id, so nearly all held media counts as foreign and the
  // sum has the most work to do.
  bench.read("foreign_media_bytes", false, kScan, [&] { keep(store.media().foreign_media_bytes(sender_bytes)); });

  // ---- Albums ----
  {
    const std::string_view kBareFile = "INSERT OR REPLACE INTO shared_files (cid, filename) VALUES (?1, 'f')";
    // Comes after the media pages on purpose of order: sharing `cid` takes it out of the message
    // half of those pages. The next call, set_file_album, works on this same file.
    bench.write("save_shared_file", false, kHot,
                [&] { check(store.albums().save_shared_file(cid, "v.mp4", "video/mp4", 10, ""), "share"); },
                kBareFile, bind_key);
    bench.write("set_file_album", false, kHot, [&] { check(store.albums().set_file_album(cid, "album-3"), "a"); },
                kBareFile, bind_key);
    bench.write("remove_shared_file", false, kHot,
                [&] { check(store.albums().remove_shared_file(missing_cid), "remove"); }, kBareFile, bind_key);
    bench.read("list_album_files", false, kHot, [&] { keep(store.albums().list_album_files("album-3")); });
    bench.read("list_albums", false, kHot, [&] { keep(store.albums().list_albums()); });
    const std::string_view kBareAlbum = "INSERT OR REPLACE INTO shared_albums (id, name) VALUES (?1, 'a')";
    // Saves the album "new", which the rename below then names; the two belong in this order.
    bench.write("save_album", false, kHot, [&] { check(store.albums().save_album("new", "Nuevo"), "a"); }, kBareAlbum,
                bind_key);
    bench.write("rename_album", false, kHot, [&] { check(store.albums().rename_album("new", "Otro"), "a"); },
                kBareAlbum, bind_key);
    bench.write("delete_album", false, kHot, [&] { check(store.albums().delete_album("gone"), "a"); }, kBareAlbum,
                bind_key);
  }

  // ---- Vezuz ----
  bench.read("has_lethe_fragment", true, kHot, [&] { keep(store.lethe().has_lethe_fragment(fragment_cid(77))); });
  // The shard holds 391 seeded fragments, below the limit of 1,000, so the limit doesn't cut the
  // result.
  bench.read("list_shard_fragments_since(1000)", true, 50,
             [&] { keep(store.lethe().list_shard_fragments_since("2a", 8, 0, 1000)); });
  // A zero time and an empty cid lie before every seeded fragment, so the page starts at the
  // beginning of the shard.
  bench.read("list_shard_fragment_page(1000)", true, 50,
             [&] { keep(store.lethe().list_shard_fragment_page("2a", 8, ShardCursor{0, ""}, 1000)); });
  bench.read("lethe_fragment_stats", false, 20, [&] { keep(store.lethe().lethe_fragment_stats()); });
  bench.read("lethe_list_all", false, kScan, [&] { keep(store.lethe().lethe_list_all()); });
  bench.read("list_confirmed_cids_since", false, kScan,
             [&] { keep(store.lethe().list_confirmed_cids_since(kBaseTime + 100'000, 50'000)); });
  {
    const std::string_view kBareFragment = "INSERT OR REPLACE INTO lethe_fragments (cid) VALUES (?1)";
    // An index just past the seeded ones. Every call saves the same fragment, so after the warm-up
    // call the samples measure saving one that was already given.
    bench.write("save_lethe_fragment", false, kHot, [&] {
      check(store.lethe().save_lethe_fragment(fragment_cid(kFragments + 1), "video/mp4", 10, "2a", 8), "s");
    }, kBareFragment, bind_key);
    const std::vector<std::string> none = {missing_cid};
    bench.write("delete_lethe_fragment(1)", false, kHot, [&] { keep(store.lethe().delete_lethe_fragment(none)); },
                kBareFragment, bind_key);
    // With the largest possible cap there is nothing to evict; what is timed is finding that out.
    bench.write("evict_lethe_lru (under the cap)", false, 20, [&] { keep(store.lethe().evict_lethe_lru(UINT64_MAX)); },
                kBareFragment, bind_key);
    const std::string_view kBareConfirmation =
        "INSERT OR REPLACE INTO lethe_confirmations (peer_id, cid, last_confirmed) VALUES ('p', ?1, 1)";
    // Peer 1 and fragment 1 are a pair that build() stored, so this names an existing confirmation
    // rather than a new one.
    bench.write("upsert_lethe_confirmation", false, kHot, [&] {
      check(store.lethe().upsert_lethe_confirmation(d.peer_texts[1], fragment_cid(1), kBaseTime), "c");
    }, kBareConfirmation, bind_key);
    bench.write("delete_lethe_confirmation", false, kHot,
                [&] { check(store.lethe().delete_lethe_confirmation(d.peer_texts[2], missing_cid), "c"); },
                kBareConfirmation, bind_key);
    bench.write("expire_lethe_confirmations (none old)", false, kScan,
                [&] { keep(store.lethe().expire_lethe_confirmations(kBaseTime, kBaseTime)); }, kBareConfirmation,
                bind_key);
    // Holds all the seeded fragments, so each seeded confirmation stays and the figure is that of
    // comparing, not deleting. It is filled outside the timed call.
    std::unordered_set<std::string> kept;
    for (int i = 0; i < kFragments; ++i) kept.insert(fragment_cid(i));
    bench.write("retain_lethe_confirmations (keep all)", false, kScan,
                [&] { keep(store.lethe().retain_lethe_confirmations(kept)); }, kBareConfirmation, bind_key);
  }

  // ---- Reputation ----
  bench.read("get_reputation_counters", true, kHot,
             [&] { keep(store.reputation().get_reputation_counters(g, sender_text)); });
  bench.read("list_reputation_peers", false, kHot, [&] { keep(store.reputation().list_reputation_peers(g)); });
  bench.read("get_global_reputation", true, kHot,
             [&] { keep(store.reputation().get_global_reputation(sender_text)); });
  // Takes the peer in both spellings; swapping the two text arguments would still compile.
  bench.read("non_reciprocal_like_score", true, kHot,
             [&] { keep(store.moderation().non_reciprocal_like_score(g, sender_hex, sender_text)); });
  bench.read("sum_reports_against_sender", true, kHot,
             [&] { keep(store.moderation().sum_reports_against_sender(g, sender_hex)); });
  bench.read("last_report_against_sender", true, kHot,
             [&] { keep(store.moderation().last_report_against_sender(g, sender_hex)); });
  bench.read("compute_peer_reputation", true, kHot,
             [&] { keep(compute_peer_reputation(store, g, sender_text, sender_hex)); });
  {
    // A peer that posted 5,000 messages in the group: every one is looked at.
    const std::string heavy_text = d.peer_texts[kHeavyPoster];
    // Peer 0 posted half of group 42. Its three figures aren't marked hot, so they are printed
    // without counting towards the goal.
    const std::string heavy_hex = to_hex(d.peers[kHeavyPoster].to_bytes());
    bench.read("non_reciprocal_like_score (heavy poster)", false, 20,
               [&] { keep(store.moderation().non_reciprocal_like_score(g, heavy_hex, heavy_text)); });
    bench.read("sum_reports_against_sender (heavy poster)", false, 20,
               [&] { keep(store.moderation().sum_reports_against_sender(g, heavy_hex)); });
    bench.read("compute_peer_reputation (heavy poster)", false, 20,
               [&] { keep(compute_peer_reputation(store, g, heavy_text, heavy_hex)); });
  }
  {
    const std::string_view kBareReputation =
        "INSERT OR REPLACE INTO reputation (group_id, peer_id, score) VALUES ('g', ?1, 0.5)";
    // Runs before the two updates below, which name the same group and peer.
    bench.write("ensure_reputation_row", false, kHot,
                [&] { check(store.reputation().ensure_reputation_row(g, sender_text), "r"); }, kBareReputation,
                bind_key);
    bench.write("increment_reports_made", false, kHot,
                [&] { check(store.reputation().increment_reports_made(g, sender_text), "r"); }, kBareReputation,
                bind_key);
    bench.write("update_reputation_score", false, kHot,
                [&] { check(store.reputation().update_reputation_score(g, sender_text, 0.7), "r"); },
                kBareReputation, bind_key);
    bench.write("recompute_global_reputation", false, kHot,
                [&] { keep(store.reputation().recompute_global_reputation(sender_text)); }, kBareReputation,
                bind_key);
  }

  // ---- Moderation ----
  bench.read("get_moderation_batch(50)", true, kHot,
             [&] { keep(store.moderation().get_moderation_batch(g, page_ids, sender_text)); });
  // Uses the voted message rather than `middle_id`, so that there are votes to look through.
  bench.read("has_liked", true, kHot, [&] { keep(store.moderation().has_liked(vg, vid, sender_text)); });
  bench.read("has_reported", true, kHot, [&] { keep(store.moderation().has_reported(vg, vid, sender_text)); });
  bench.read("sum_like_scores", true, kHot, [&] { keep(store.moderation().sum_like_scores(vg, vid)); });
  bench.read("sum_report_scores", true, kHot, [&] { keep(store.moderation().sum_report_scores(vg, vid)); });
  bench.read("list_message_reports", false, kHot, [&] { keep(store.moderation().list_message_reports(vg, vid)); });
  bench.read("list_group_likes", false, 20, [&] { keep(store.moderation().list_group_likes(g)); });
  bench.read("list_group_reports", false, 20, [&] { keep(store.moderation().list_group_reports(g)); });
  bench.read("list_likes_after", false, 20, [&] { keep(store.moderation().list_likes_after(g, middle_ts)); });
  bench.read("list_reports_after", false, 20, [&] { keep(store.moderation().list_reports_after(g, middle_ts)); });
  {
    // Runs on through likes and reports. Each call uses a new id and a new voter, so none repeats
    // an earlier vote.
    int k = 0;
    const std::string_view kBareLike =
        "INSERT INTO likes (id, message_id, group_id, voter_peer_id) VALUES (?1, 'm', 'g', 'v')";
    bench.write("insert_like", true, kHot, [&] {
      ++k;
      keep(store.moderation().insert_like(fmt::format("nl-{}", k), vid, vg, fmt::format("voter-{}", k), 0.5, 1,
                                          Bytes{1}));
    }, kBareLike, bind_key);
    const std::string_view kBareReport =
        "INSERT INTO reports (id, message_id, group_id, reporter_peer_id) VALUES (?1, 'm', 'g', 'v')";
    bench.write("insert_report", true, kHot, [&] {
      ++k;
      keep(store.moderation().insert_report(fmt::format("nr-{}", k), vid, vg, fmt::format("voter-{}", k), 0.5, "spam",
                                            1, Bytes{1}));
    }, kBareReport, bind_key);
    const std::string_view kBareTombstone =
        "INSERT OR REPLACE INTO tombstones (message_id, group_id) VALUES (?1, 'g')";
    bench.write("save_tombstone", false, kHot,
                [&] { check(store.moderation().save_tombstone(vid, vg, 2.0, kBaseTime), "t"); }, kBareTombstone,
                bind_key);
    // The cutoff 0 lies before the seeded votes, which start at kBaseTime, and before the new
    // ones, which carry time 1. So none of those is removed and the search alone is timed.
    bench.write("prune_likes_before (none old)", false, kScan,
                [&] { keep(store.moderation().prune_likes_before(0)); }, kBareLike,
                [](Statement& st, int n) { return st.bind_all(fmt::format("bare2-{}", n)); });
    bench.write("prune_reports_before (none old)", false, kScan,
                [&] { keep(store.moderation().prune_reports_before(0)); }, kBareReport,
                [](Statement& st, int n) { return st.bind_all(fmt::format("bare2-{}", n)); });
    bench.write("prune_orphan_tombstones", false, kScan, [&] { keep(store.moderation().prune_orphan_tombstones()); },
                kBareTombstone, bind_key);
  }

  // ---- Blocklist and settings ----
  {
    // Hash number 3 was stored as "sha256", 3 not being a multiple of 5, so this lookup is a hit.
    const std::string hash = fmt::format("{:064x}", 0x7000000000 + 3);
    bench.read("is_sha256_blocked", true, kHot, [&] { keep(store.blocklist().is_sha256_blocked(hash)); });
    bench.read("count_blocked_hashes", false, 20, [&] { keep(store.blocklist().count_blocked_hashes("sha256")); });
    bench.read("count_blocked_events", false, 20, [&] { keep(store.blocklist().count_blocked_events()); });
    bench.read("list_blocked_hashes", false, kScan, [&] { keep(store.blocklist().list_blocked_hashes()); });
    const std::string_view kBareHash =
        "INSERT OR REPLACE INTO blocked_hashes (hash, hash_type) VALUES (?1, 'sha256')";
    bench.write("record_blocked_event", false, kHot, [&] {
      check(store.blocklist().record_blocked_event(cid, cid, "sha256", "blocked", "bench"), "event");
    }, kBareHash, bind_key);
    std::vector<wire::BlocklistEntry> entries;
    // These hashes start at a base of their own and aren't among the seeded ones. The warm-up call
    // imports them first, so the timed calls bring entries that have been imported before.
    for (int i = 0; i < 1000; ++i) entries.push_back({fmt::format("{:064x}", 0x8000000000 + i), "sha256", "blocked"});
    const double import = median_ms(kScan, [&] { keep(store.blocklist().import_remote_blocklist(entries)); });
    // Time per entry, with no bare counterpart.
    bench.add("import_remote_blocklist(1000), per entry", false, import / 1000, 0);
    bench.read("get_config", true, kHot, [&] { keep(store.settings().get_config("setting:7")); });
    // Changes the value of the key that was just read, so it stands after get_config.
    bench.write("set_config", false, kHot, [&] { check(store.settings().set_config("setting:7", "other"), "c"); },
                kBareConfig, bind_key);
    bench.write("rename_config_prefix (no match)", false, kHot,
                [&] { check(store.settings().rename_config_prefix("stash:", "lethe:"), "rename"); }, kBareConfig,
                bind_key);
  }
  bench.summary();
}

}  // namespace
}  // namespace quorbelle::store

int main() {
  // The exit code is 0 even when a goal is missed: the goals are printed, not enforced. Only a
  // failed check ends the program differently, by aborting.
  quorbelle::store::run_benchmark();
  return 0;
}
