// p2p_probe: drives one node of our stack from another process, one JSON command
// per line on stdin, one JSON event per line on stdout. The interop tests run it
// against a js-libp2p peer that speaks the same protocol.
#include <unistd.h>

#include <array>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timeout.h"
#include "core/wire/dir_sync.h"
#include "core/wire/history_sync.h"
#include "p2p/identify/identify.h"
#include "p2p/kad/behaviour.h"
#include "p2p/multistream/multistream.h"
#include "p2p/node/node.h"
#include "p2p/ping/ping.h"
#include "p2p/pnet/pnet.h"
#include "p2p/request_response/behaviour.h"
#include "p2p/swarm/echo_behaviour.h"
#include "p2p/swarm/secure_upgrader.h"
#include "p2p/tools/probe_gossip.h"
#include "p2p/tools/probe_kad.h"
#include "p2p/tools/probe_swarm_stats.h"
#include "quorbelle/version.h"

namespace {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;
using quorbelle::io::Task;
using SyncBehaviour = p2p::request_response::Behaviour<quorbelle::wire::SyncCodec>;
using DirBehaviour = p2p::request_response::Behaviour<quorbelle::wire::DirSyncCodec>;

// The text holds one marker, @groups@, which main replaces with the help of the swarm statistics,
// gossip and Kademlia commands before printing. Keep the marker when editing: the replacement
// looks it up without checking that it was found.
constexpr const char* kHelp = R"help(usage: p2p_probe [--psk-file PATH] [--key-seed HEX] [--quic]
                 [--kad | --full-node [--nerve-sync]]

Runs one node (TCP, private network, Noise, yamux, identify, ping on
/qrbl3/ping/1.0.0, history sync on /qrbl3/sync/1.0.0, gossipsub on
/qrbl3/meshsub) and drives it with JSON lines.
  --psk-file PATH   private-network key in swarm.key format; none: no pnet layer
  --key-seed HEX    32-byte Ed25519 seed as 64 hex digits; random when absent
  --quic            also QUIC v1 ("/ip4/127.0.0.1/udp/0/quic-v1" for listen and dial)
  --kad             also Kademlia on /qrbl3/kad/1.0.0 with this network's settings
                    (without it the kad_ commands answer with an error)
  --full-node       the application's own node instead (needs --psk-file): its
                    transports, dial filter and every member of its behaviour,
                    as the desktop builds it, with mDNS on the loopback only
  --nerve-sync      with --full-node: also offers /qrbl3/nerve-sync/1.0.0, as a
                    nerve does (its requests are left unanswered)
  --mdns-port N     the full node's mDNS port (default 45353, never the LAN's 5353)
  --agent TEXT      the agent text identify announces (default: the application's),
                    e.g. a nerve's "...|hostname=<host>|api_port=<port>"
  --help            this text

Commands (stdin, one JSON object per line, at most 16 MiB; a longer line is skipped
with an error event):
  {"cmd":"listen","addr":"/ip4/127.0.0.1/tcp/0"}
  {"cmd":"dial","addr":"/ip4/127.0.0.1/tcp/4001/p2p/<peer>"}
  {"cmd":"echo_serve","protocol":"/x/echo/1"}     echo every stream on that protocol
  {"cmd":"stream_send","peer":"<peer>","protocol":"/x/echo/1","bytes":N}
        open a stream, send N pseudo-random bytes, close for writing, read the echo
  {"cmd":"ping","peer":"<peer>"}      one ping on /qrbl3/ping/1.0.0 (20 s limit)
  {"cmd":"identify","peer":"<peer>"}  the peer's info from its last identify message
  {"cmd":"sync_request","peer":"<peer>","group_id":"<text>","after_ts":N}
        one history-sync request; the answer comes as sync_response or sync_failure
  {"cmd":"sync_answer","name":"<text>","description":"<text>","messages_hex":"<hex>",
   "likes_hex":"<hex>","reports_hex":"<hex>","total_messages":N,"truncated":B}
        the answer to every later inbound history-sync request (none set: the
        request is left unanswered, which the requester sees as an omission)
  {"cmd":"dir_answer","groups_hex":"<hex>"}
        with --full-node: the answer to every later inbound directory-sync
        request on /qrbl3/dir-sync/1.0.0 (none set: left unanswered)
  {"cmd":"identify_push","peer":"<peer>"}  send our current identify info unasked
  {"cmd":"close","peer":"<peer>"}                 close every connection to the peer
  {"cmd":"quit"}
Command groups of their own:
@groups@

Events (stdout, one JSON object per line):
  {"event":"peer_id","peer":"<our id>"}                            at start
  {"event":"listening","addr":"<listen address>/p2p/<our id>"}
  {"event":"connected","peer":"<id>","addr":"<remote address>"}
  {"event":"disconnected","peer":"<id>","cause":"<text or None>"}
  {"event":"stream_result","peer":"<id>","protocol":"<id>","bytes_sent":N,
   "bytes_echoed":M,"sha256_match":true,"millis":T}
  {"event":"identified","peer":"<id>","agent_version":"<text>","pushed":B}
                                                   each identify message received
  {"event":"ping","peer":"<id>","rtt_ms":N}                        answer to ping
  {"event":"ping_failure","peer":"<id>","failure":"Unsupported"|"Timeout"|"Other(<e>)"}
  {"event":"identify","peer":"<id>","protocol_version":"<text>","agent_version":"<text>",
   "listen_addrs":["<addr>",...],"protocols":["<id>",...],"observed_addr":"<addr>"|null}
                                                                   answer to identify
  {"event":"sync_request","peer":"<id>","group_id":"<text>","after_ts":N}   inbound
  {"event":"sync_response_sent","peer":"<id>"}
  {"event":"sync_inbound_failure","peer":"<id>","failure":"<kind>"}
  {"event":"sync_response","peer":"<id>","name":...,"description":...,"messages_hex":...,
   "likes_hex":...,"reports_hex":...,"total_messages":N,"truncated":B}   answer received
  {"event":"sync_failure","peer":"<id>","failure":"<kind>"}            no answer
  {"event":"dir_request","peer":"<id>","after_ts":N}          inbound directory sync
  {"event":"dir_response_sent","peer":"<id>"}
  {"event":"error","text":"<what failed>"}

Dialling 127.0.0.1 needs VIVUZUROZU_ALLOW_LOOPBACK in the environment.
P2P_PROBE_LOG="<filter>" (as QUORBELLE_LOG, e.g. "libp2p=debug") writes the
node's log lines to stderr.
)help";

// Log lines on stderr, for following a failing interop run.
class StderrSink final : public quorbelle::log::LineSink {
 public:
  // The line is written by length, as a string_view need not end in a zero byte, and the newline
  // is added here.
  void write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  }
  void flush() override { std::fflush(stderr); }
};

// Installs the stderr log when P2P_PROBE_LOG names a filter.
void install_debug_log() {
  // An unset variable and an empty one mean the same: no logger is installed and the node's log
  // lines go nowhere on stderr.
  const char* filter = std::getenv("P2P_PROBE_LOG");
  if (filter == nullptr || *filter == '\0') return;
  auto logger = std::make_unique<quorbelle::log::Logger>(quorbelle::log::Filter::parse_lenient(filter),
                                                         std::make_unique<StderrSink>(), 128'000);
  (void)quorbelle::log::install(std::move(logger));
}

// dump() without an indent gives a single line, and newlines inside strings are escaped, so one
// event stays one line. The flush matters because stdout is fully buffered when it is a pipe:
// without it the reading process would wait for events that sit in the buffer.
void emit(const json& event) {
  std::string line = event.dump();
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void emit_error(const std::string& text) { emit({{"event", "error"}, {"text", text}}); }

// Room for a publish well past gossip's 1 MiB message bound in base64, so that
// such a publish reaches gossip and is refused there.
constexpr std::size_t kMaxCommandLine = 16u << 20;

// Deterministic bytes for stream_send (xorshift), hashed as they are produced.
struct PatternSource {
  // The state must not be zero, since xorshift never leaves zero. Each PatternSource starts from
  // this same value, so two transfers of the same length send the same bytes.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  // Each step yields 8 bytes, lowest byte first. A buffer of 10 bytes takes two steps and uses 2
  // bytes of the second; the other 6 are lost. The pattern is therefore independent of how it is
  // cut into chunks only while every chunk but the last is a multiple of 8 long.
  void fill(quorbelle::Bytes& out) {
    for (std::size_t i = 0; i < out.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      for (std::size_t j = 0; j < 8 && i + j < out.size(); ++j) out[i + j] = static_cast<std::uint8_t>(state >> (8 * j));
    }
  }
};

// Ties one swarm to stdin and stdout through two endless loops: run_commands reads and carries out
// commands, run_events reports what the swarm does. Most commands only start something, and its
// outcome comes later, from the event loop or from a spawned task. Both loops and those tasks use
// the members without a lock and through this object, so main spawns the loops on the swarm's
// executor and keeps the Probe alive until io.run() returns.
class Probe {
 public:
  // kad is null unless Kademlia is present, and dir keeps its null default outside the full node.
  // The gossip and Kademlia helpers are handed emit, so their events share the one output path.
  Probe(asio::io_context& io, std::shared_ptr<p2p::Swarm> swarm, std::shared_ptr<SyncBehaviour> sync,
        std::shared_ptr<p2p::identify::Behaviour> identify, std::shared_ptr<p2p::gossipsub::Behaviour> gossip,
        std::shared_ptr<p2p::kad::Behaviour> kad, std::shared_ptr<DirBehaviour> dir = nullptr)
      : io_(io),
        swarm_(std::move(swarm)),
        sync_(std::move(sync)),
        dir_(std::move(dir)),
        identify_(std::move(identify)),
        gossip_(std::move(gossip), [](const json& event) { emit(event); }),
        kad_(std::move(kad), [](const json& event) { emit(event); }) {}

  // Turns swarm events into JSON lines one at a time, in the order next_event gives them. Event
  // kinds without a branch here are dropped silently.
  Task<void> run_events() {
    for (;;) {
      auto event = co_await swarm_->next_event();
      // Checked after the wait, not before it: run_commands sets the flag and then shuts the swarm
      // down, so an event that arrives during the shutdown is not reported.
      if (quit_) co_return;
      if (auto* e = std::get_if<p2p::NewListenAddr>(&event)) {
        auto full = e->address.with_p2p(swarm_->local_peer_id());
        // If our own peer id cannot be appended to the address, the bare address is reported
        // instead of nothing.
        emit({{"event", "listening"}, {"addr", full ? full->to_string() : e->address.to_string()}});
      } else if (auto* c = std::get_if<p2p::ConnectionEstablished>(&event)) {
        emit({{"event", "connected"},
              {"peer", c->peer.to_string()},
              {"addr", c->endpoint.remote_address().to_string()},
              {"num_established", c->num_established}});
      } else if (auto* d = std::get_if<p2p::ConnectionClosed>(&event)) {
        // What a peer told us is kept while we are connected to it, not for every
        // peer ever met.
        if (d->num_established == 0) identified_.erase(d->peer.to_string());
        // num_established is the number of connections still open to this peer, so with two
        // connections the first close reports 1 and keeps the identify info, and the second
        // reports 0 and drops it.
        emit({{"event", "disconnected"},
              {"peer", d->peer.to_string()},
              {"cause", p2p::optional_text(d->cause)},
              {"num_established", d->num_established}});
      } else if (auto* in = std::get_if<p2p::IncomingConnectionError>(&event)) {
        emit_error("incoming connection from " + in->send_back_addr.to_string() + " failed: " + in->error.message());
      } else if (auto* out = std::get_if<p2p::OutgoingConnectionError>(&event)) {
        // A dial command that was accepted fails here, later; one refused at once is reported by
        // handle() with the same prefix.
        emit_error("dial failed: " + out->error.to_string());
      } else if (auto* le = std::get_if<p2p::ListenerError>(&event)) {
        emit_error("listener error: " + le->error.message());
      } else if (auto* be = std::get_if<p2p::BehaviourEvent>(&event)) {
        on_behaviour_event(*be);
      }
    }
  }

  Task<void> run_commands() {
    // The stream_descriptor owns the descriptor it is given and closes it at the end, so it gets a
    // duplicate and stdin itself stays open.
    asio::posix::stream_descriptor input(io_, ::dup(STDIN_FILENO));
    // A line past the bound is skipped to its end and answered with an error
    // event; only the end of the input (or quit) ends the probe.
    std::string line;
    // True while the rest of a dropped line is being skipped, which can span many reads.
    bool overlong = false;
    std::vector<char> chunk(64 * 1024);
    bool open = true;
    while (open) {
      auto [ec, n] = co_await input.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      // The end of the input arrives as an error code too, so both end the loop. A last line
      // without a newline is never run.
      if (ec) break;
      std::string_view got(chunk.data(), n);
      while (!got.empty()) {
        // One read can hold part of a line, one line or many. With no newline left, end is npos
        // and substr takes all that remains.
        const std::size_t end = got.find('\n');
        const std::string_view piece = got.substr(0, end);
        // The bound is 16 << 20 = 16,777,216 bytes without the newline: a line of exactly that
        // length passes, one byte more is dropped. The check comes before the append, so the
        // buffer never holds more than the bound.
        if (!overlong && line.size() + piece.size() > kMaxCommandLine) {
          overlong = true;
          line.clear();
          // clear() alone would keep the capacity, up to 16 MiB, for the rest of the run.
          line.shrink_to_fit();
        }
        if (!overlong) line.append(piece);
        // The partial line stays in the buffer, and the next read continues it.
        if (end == std::string_view::npos) break;
        got.remove_prefix(end + 1);
        // The error is sent once, when the newline of the long line is finally found; the commands
        // after it in the same chunk still run.
        if (overlong) {
          emit_error("command line longer than " + std::to_string(kMaxCommandLine) + " bytes");
          overlong = false;
          continue;
        }
        line.push_back('\n');
        // A moved-from string has an unspecified value, so it is cleared before the next line is
        // collected in it.
        std::string taken = std::move(line);
        line.clear();
        // Quit also discards whatever follows it in this chunk.
        if (!handle(taken)) {
          open = false;
          break;
        }
      }
    }
    // The flag is set before the shutdown so that run_events, when woken by it, returns without
    // reporting. Stopping the io_context then makes io.run() in main return, even with pings or
    // transfers unfinished.
    quit_ = true;
    swarm_->shutdown();
    io_.stop();
  }

 private:
  static std::string hex(const quorbelle::Bytes& bytes) { return quorbelle::to_hex(bytes); }

  // Covers both directions of history sync: requests from peers with the fate of our answers, and
  // the answers or failures of our own requests. Since sync_request only sends, its result is
  // reported here.
  void on_sync_event(const SyncBehaviour::Event& event) {
    if (const auto* m = std::get_if<SyncBehaviour::Message>(&event)) {
      if (const auto* in = std::get_if<SyncBehaviour::InboundRequest>(&m->message)) {
        emit({{"event", "sync_request"},
              {"peer", m->peer.to_string()},
              {"group_id", in->request.group_id},
              {"after_ts", in->request.after_ts}});
        // The event goes out before the answer, so the reader sees sync_request ahead of
        // sync_response_sent. The stored answer is kept and serves later requests as well.
        if (sync_answer_) (void)sync_->send_response(in->channel, *sync_answer_);
      } else if (const auto* out = std::get_if<SyncBehaviour::OutboundResponse>(&m->message)) {
        const auto& r = out->response;
        emit({{"event", "sync_response"},
              {"peer", m->peer.to_string()},
              {"name", r.name},
              {"description", r.description},
              {"messages_hex", hex(r.messages)},
              {"likes_hex", hex(r.likes)},
              {"reports_hex", hex(r.reports)},
              {"total_messages", r.total_messages},
              {"truncated", r.truncated}});
      }
    } else if (const auto* of = std::get_if<SyncBehaviour::OutboundFailureEvent>(&event)) {
      emit({{"event", "sync_failure"}, {"peer", of->peer.to_string()}, {"failure", of->error.to_string()}});
    } else if (const auto* inf = std::get_if<SyncBehaviour::InboundFailureEvent>(&event)) {
      emit({{"event", "sync_inbound_failure"}, {"peer", inf->peer.to_string()}, {"failure", inf->error.to_string()}});
    } else if (const auto* sent = std::get_if<SyncBehaviour::ResponseSent>(&event)) {
      emit({{"event", "sync_response_sent"}, {"peer", sent->peer.to_string()}});
    }
  }

  // Handles the answering side only, as no command of this class sends a directory request;
  // responses and failures are passed over.
  void on_dir_event(const DirBehaviour::Event& event) {
    if (const auto* m = std::get_if<DirBehaviour::Message>(&event)) {
      if (const auto* in = std::get_if<DirBehaviour::InboundRequest>(&m->message)) {
        emit({{"event", "dir_request"}, {"peer", m->peer.to_string()}, {"after_ts", in->request.after_ts}});
        if (dir_answer_) (void)dir_->send_response(in->channel, *dir_answer_);
      }
    } else if (const auto* sent = std::get_if<DirBehaviour::ResponseSent>(&event)) {
      emit({{"event", "dir_response_sent"}, {"peer", sent->peer.to_string()}});
    }
  }

  // Offers the event to the gossip and Kademlia helpers first; true from either means it is dealt
  // with. What is left is sorted by the behaviour's name, which has to match the name the
  // behaviour was registered under, such as "history_sync" in main.
  void on_behaviour_event(const p2p::BehaviourEvent& event) {
    if (gossip_.on_event(event)) return;
    if (kad_.on_event(event)) return;
    if (dir_ && event.behaviour == "dir_sync") {
      // The pointer form of any_cast gives null for another type instead of throwing, so an
      // unexpected payload is ignored.
      if (const auto* e = std::any_cast<DirBehaviour::Event>(&event.event)) on_dir_event(*e);
      return;
    }
    if (event.behaviour == "history_sync") {
      if (const auto* e = std::any_cast<SyncBehaviour::Event>(&event.event)) on_sync_event(*e);
      return;
    }
    if (event.behaviour != "identify") return;
    const auto* id_event = std::any_cast<p2p::identify::Event>(&event.event);
    if (id_event == nullptr) return;
    // Both pointers refer into the event, so they are valid only during this call; the info is
    // copied when it is stored.
    const p2p::PeerId* peer = nullptr;
    const p2p::identify::Info* info = nullptr;
    bool pushed_info = false;
    if (const auto* r = std::get_if<p2p::identify::Received>(id_event)) {
      peer = &r->peer_id;
      info = &r->info;
    } else if (const auto* pushed = std::get_if<p2p::identify::Pushed>(id_event)) {
      peer = &pushed->peer_id;
      info = &pushed->info;
      pushed_info = true;
    } else if (const auto* err = std::get_if<p2p::identify::IdentifyError>(id_event)) {
      // Text only: info kept from an earlier identify message of this peer stays as it was.
      emit_error("identify with " + err->peer_id.to_string() + ": " + err->error.message());
      return;
    } else {
      return;
    }
    // An answer that comes in after the peer's last connection closed is not kept.
    if (swarm_->is_connected(*peer)) identified_[peer->to_string()] = *info;
    // Sent even if the info was not kept, so an identified event is no promise that a later
    // identify command finds something.
    emit({{"event", "identified"}, {"peer", peer->to_string()}, {"agent_version", info->agent_version}, {"pushed", pushed_info}});
  }

  // Answers from the last stored message and sends nothing to the peer. To have fresher data, the
  // peer must identify itself again or push.
  void report_identify(const p2p::PeerId& peer) {
    auto found = identified_.find(peer.to_string());
    if (found == identified_.end()) return emit_error("identify: nothing received from " + peer.to_string());
    const auto& info = found->second;
    json listen = json::array();
    for (const auto& a : info.listen_addrs) listen.push_back(a.to_string());
    json protocols = json::array();
    for (const auto& p : info.protocols) protocols.push_back(p);
    // observed_addr is always present in the event, as JSON null if the peer reported none, so a
    // reader need not test for the key.
    emit({{"event", "identify"},
          {"peer", peer.to_string()},
          {"protocol_version", info.protocol_version},
          {"agent_version", info.agent_version},
          {"listen_addrs", listen},
          {"protocols", protocols},
          {"observed_addr", info.observed_addr ? json(info.observed_addr->to_string()) : json(nullptr)}});
  }

  // Opens a stream of its own for a single round trip, apart from the ping behaviour the swarm may
  // run. There is no time limit in here; ping() wraps the whole call in one.
  Task<p2p::Result<std::chrono::steady_clock::duration>> ping_once(p2p::PeerId peer) {
    // Two proposals of the one id: a refusal is then seen as such, not as a reset.
    std::vector<std::string> proposals{p2p::ping::kProtocol, p2p::ping::kProtocol};
    auto negotiated = co_await swarm_->open_stream(peer, std::move(proposals));
    if (!negotiated) co_return negotiated.error();
    auto& stream = *negotiated->stream;
    std::array<std::uint8_t, p2p::ping::kPingSize> payload{};
    // Static, so the generator is seeded once per process and later pings go on from its state; a
    // fresh payload shows that the echo belongs to this ping.
    static std::mt19937_64 rng{std::random_device{}()};
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    // Started after the negotiation, so the reported time covers the payload's way out and back
    // but not the opening of the stream.
    auto started = std::chrono::steady_clock::now();
    auto written = co_await stream.write_all(quorbelle::ByteView(payload.data(), payload.size()));
    if (!written) co_return written.error();
    std::array<std::uint8_t, p2p::ping::kPingSize> echo{};
    auto read = co_await quorbelle::io::read_exact(stream, echo);
    if (!read) co_return read.error();
    // Taken before the comparison and the close, so neither adds to the round trip.
    auto rtt = std::chrono::steady_clock::now() - started;
    // A full-length but different answer counts as a failure, and ping() reports it as
    // "Other(...)".
    if (echo != payload) co_return quorbelle::Error(quorbelle::ErrorCode::kInvalidData, "ping payload mismatch");
    (void)co_await stream.close_write();
    co_return rtt;
  }

  // The 20 seconds cover opening the stream, the negotiation and the echo together. Exactly one
  // event comes out: ping on success, ping_failure otherwise.
  Task<void> ping(p2p::PeerId peer) {
    auto result = co_await quorbelle::runtime::timeout(quorbelle::runtime::system_clock(), std::chrono::seconds(20),
                                                       ping_once(peer));
    if (result) {
      // Measured in microseconds and divided as a double to keep the fraction: 1234 µs is reported
      // as 1.234, where a cast to milliseconds would give 1.
      auto micros = std::chrono::duration_cast<std::chrono::microseconds>(*result).count();
      emit({{"event", "ping"}, {"peer", peer.to_string()}, {"rtt_ms", static_cast<double>(micros) / 1000.0}});
      co_return;
    }
    const auto& e = result.error();
    std::string failure;
    // Readers match on these exact texts, which the help lists; the error's own wording appears
    // only inside "Other(...)".
    if (e.code() == quorbelle::ErrorCode::kUnsupported) {
      failure = "Unsupported";
    } else if (e.code() == quorbelle::ErrorCode::kTimeout) {
      failure = "Timeout";
    } else {
      failure = "Other(" + e.to_string() + ")";
    }
    emit({{"event", "ping_failure"}, {"peer", peer.to_string()}, {"failure", failure}});
  }

  // Returns false on quit.
  bool handle(const std::string& line) {
    // The third argument turns exceptions off, so broken JSON comes back as a discarded value and
    // is answered with an error event, and the probe goes on.
    auto command = json::parse(line, nullptr, false);
    if (command.is_discarded() || !command.is_object() || !command.contains("cmd") || !command["cmd"].is_string()) {
      emit_error("bad command: " + line);
      return true;
    }
    // A missing key gives an empty string, so a command without its address or peer goes through
    // the same parser as a wrong one.
    auto text = [&](const char* key) { return command.value(key, std::string()); };
    std::string cmd = command["cmd"];
    if (cmd == "quit") return false;
    if (cmd == "listen") {
      auto addr = p2p::Multiaddr::from_string(text("addr"));
      // The comma operator sends the error and then returns true, so a bad argument ends this
      // command but not the command loop. The other commands use the same form.
      if (!addr) return emit_error("listen: " + addr.error().message()), true;
      // Success is silent here. The address, with the real port in place of 0, is reported by
      // run_events once the swarm announces it.
      auto id = swarm_->listen_on(*addr);
      if (!id) emit_error("listen: " + id.error().message());
    } else if (cmd == "dial") {
      auto addr = p2p::Multiaddr::from_string(text("addr"));
      if (!addr) return emit_error("dial: " + addr.error().message()), true;
      auto id = swarm_->dial(p2p::DialOpts::address(*addr));
      if (!id) emit_error("dial failed: " + id.error().to_string());
    } else if (cmd == "echo_serve") {
      // Each echo_serve adds one more behaviour to the swarm, for a single protocol; there is no
      // command to remove it.
      swarm_->add_behaviour(std::make_shared<p2p::EchoBehaviour>(std::vector<std::string>{text("protocol")}));
    } else if (cmd == "stream_send") {
      auto peer = p2p::PeerId::from_text(text("peer"));
      if (!peer) return emit_error("stream_send: " + peer.error().message()), true;
      // Without "bytes" nothing is sent: the stream is opened and closed for writing, and a
      // stream_result still follows.
      std::uint64_t bytes = command.value("bytes", std::uint64_t{0});
      // Spawned rather than awaited, so the loop keeps reading commands during a long transfer.
      // Several transfers can run at once, and their results may come in any order.
      swarm_->spawn(stream_send(*peer, text("protocol"), bytes));
    } else if (cmd == "ping") {
      auto peer = p2p::PeerId::from_text(text("peer"));
      if (!peer) return emit_error("ping: " + peer.error().message()), true;
      swarm_->spawn(ping(*peer));
    } else if (cmd == "identify") {
      auto peer = p2p::PeerId::from_text(text("peer"));
      if (!peer) return emit_error("identify: " + peer.error().message()), true;
      report_identify(*peer);
    } else if (cmd == "identify_push") {
      auto peer = p2p::PeerId::from_text(text("peer"));
      if (!peer) return emit_error("identify_push: " + peer.error().message()), true;
      identify_->push({*peer});
    } else if (cmd == "sync_request") {
      auto peer = p2p::PeerId::from_text(text("peer"));
      if (!peer) return emit_error("sync_request: " + peer.error().message()), true;
      quorbelle::wire::SyncRequest request{text("group_id"), command.value("after_ts", std::uint64_t{0})};
      (void)sync_->send_request(*peer, std::move(request));
    } else if (cmd == "sync_answer") {
      // Filled in a local variable and stored only at the end, so bad hex in one of the three
      // fields leaves the earlier answer in force.
      quorbelle::wire::SyncResponse answer;
      answer.name = text("name");
      answer.description = text("description");
      // Pairs each key with the field it fills, so the three share one decoding and one error text
      // that names the key.
      for (auto [key, out] : {std::pair{"messages_hex", &answer.messages}, std::pair{"likes_hex", &answer.likes},
                              std::pair{"reports_hex", &answer.reports}}) {
        auto bytes = quorbelle::from_hex(text(key));
        if (!bytes) return emit_error(std::string("sync_answer: ") + key + ": " + bytes.error().message()), true;
        *out = std::move(*bytes);
      }
      answer.total_messages = command.value("total_messages", std::uint64_t{0});
      answer.truncated = command.value("truncated", false);
      sync_answer_ = std::move(answer);
    } else if (cmd == "dir_answer") {
      // Tested before the hex is decoded, so a node without directory sync says so, whatever the
      // argument holds.
      if (!dir_) return emit_error("dir_answer: this node has no directory sync (needs --full-node)"), true;
      auto bytes = quorbelle::from_hex(text("groups_hex"));
      if (!bytes) return emit_error("dir_answer: groups_hex: " + bytes.error().message()), true;
      dir_answer_ = quorbelle::wire::DirSyncResponse{std::move(*bytes)};
    } else if (cmd == "close") {
      auto peer = p2p::PeerId::from_text(text("peer"));
      if (!peer) return emit_error("close: " + peer.error().message()), true;
      // Reports only that there was nothing to close; the closing itself shows up as a
      // disconnected event for each connection.
      if (!swarm_->disconnect_peer_id(*peer)) emit_error("close: not connected to " + peer->to_string());
    } else if (p2p::tools::handle_swarm_stats(command, *swarm_, emit)) {
    } else if (kad_.handle(cmd, command)) {
    } else if (!gossip_.handle(cmd, command)) {
      // The helpers above are tried in turn as conditions, swarm statistics, then Kademlia, then
      // gossip, and each returns true if it took the command. That is why their branches are empty
      // and this line is reached only if all three declined.
      emit_error("unknown command: " + cmd);
    }
    return true;
  }

  // The writing half of stream_send, spawned as a task of its own. It is static and shares the
  // stream, the hash and the status through shared pointers, so it stays valid if stream_send
  // returns first. The status is written only on failure.
  static Task<void> send_pattern(std::shared_ptr<quorbelle::io::AsyncStream> stream, std::uint64_t bytes,
                                 std::shared_ptr<quorbelle::Sha256> hash, std::shared_ptr<quorbelle::Status> status) {
    PatternSource source;
    quorbelle::Bytes chunk(256 * 1024);
    std::uint64_t left = bytes;
    while (left > 0) {
      // Only the last chunk can be shorter: 600,000 bytes go out as 262,144, 262,144 and 75,712.
      // The full chunk is a multiple of 8, as PatternSource needs for an unbroken pattern.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      chunk.resize(n);
      source.fill(chunk);
      // Hashed before the write, so after a failed write the hash covers bytes that may not have
      // left; the failure status is what tells.
      hash->update(chunk);
      auto written = co_await stream->write_all(chunk);
      if (!written) {
        *status = written.error();
        co_return;
      }
      left -= n;
    }
    // Closes our direction only. The echoing side learns from it that no more data comes and can
    // end its own, which is what lets the reading loop in stream_send finish.
    auto closed = co_await stream->close_write();
    if (!closed) *status = closed.error();
  }

  // Sends and reads at the same time. Writing everything first could block for good on a large
  // transfer: the peer stops reading once its echo is not taken, and then our writes stop too.
  Task<void> stream_send(p2p::PeerId peer, std::string protocol, std::uint64_t bytes) {
    // Started before the stream is opened, so millis includes the negotiation, unlike the ping
    // time.
    auto start = std::chrono::steady_clock::now();
    // The protocol name is copied into the list because the result event needs it again at the
    // end.
    std::vector<std::string> protocols{protocol};
    auto negotiated = co_await swarm_->open_stream(peer, std::move(protocols));
    if (!negotiated) {
      emit_error("stream_send: " + negotiated.error().message());
      co_return;
    }
    // Turned into shared ownership, as this coroutine reads from the stream while send_pattern
    // writes to it.
    std::shared_ptr<quorbelle::io::AsyncStream> stream(std::move(negotiated->stream));
    auto sent_hash = std::make_shared<quorbelle::Sha256>();
    auto send_status = std::make_shared<quorbelle::Status>();
    swarm_->spawn(send_pattern(stream, bytes, sent_hash, send_status));
    quorbelle::Sha256 echoed_hash;
    std::uint64_t echoed = 0;
    quorbelle::Bytes buf(256 * 1024);
    std::optional<quorbelle::Error> failure;
    for (;;) {
      auto n = co_await stream->read_some(buf);
      if (!n) {
        failure = n.error();
        break;
      }
      // A read of zero bytes is the regular end of the echo; an error leaves the loop through the
      // branch above with failure set.
      if (*n == 0) break;
      // Only the first *n bytes are new; the rest of the buffer holds old data.
      echoed_hash.update(quorbelle::ByteView(buf.data(), *n));
      echoed += *n;
    }
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // A read failure is named before a write failure, and just one of them is reported. The
    // stream_result below is sent in either case, so a failed transfer gives two events.
    if (failure || !*send_status) {
      emit_error("stream_send: " + (failure ? failure->message() : send_status->error().message()));
    }
    // The counts are compared first, so the digests are finished only if the lengths agree. A
    // short echo is therefore a mismatch without looking at the hashes.
    bool match = echoed == bytes && echoed_hash.finish() == sent_hash->finish();
    emit({{"event", "stream_result"},
          {"peer", peer.to_string()},
          {"protocol", protocol},
          {"bytes_sent", bytes},
          {"bytes_echoed", echoed},
          {"sha256_match", match},
          {"millis", millis.count()}});
  }

  // A reference, so the io_context in main has to outlive the Probe.
  asio::io_context& io_;
  std::shared_ptr<p2p::Swarm> swarm_;
  // Set once, by run_commands, and read by run_events after each wait.
  bool quit_ = false;
  // The latest identify info by the peer's id as text, limited to peers we are connected to:
  // entries are added by on_behaviour_event and removed when the last connection closes.
  std::map<std::string, p2p::identify::Info> identified_;
  std::shared_ptr<SyncBehaviour> sync_;
  // Empty until the first sync_answer command; until then inbound requests are reported but not
  // answered.
  std::optional<quorbelle::wire::SyncResponse> sync_answer_;
  // Null outside the full node, and tested before each use.
  std::shared_ptr<DirBehaviour> dir_;
  std::optional<quorbelle::wire::DirSyncResponse> dir_answer_;
  std::shared_ptr<p2p::identify::Behaviour> identify_;
  p2p::tools::GossipCommands gossip_;
  p2p::tools::KadCommands kad_;
};

}  // namespace

// Reads the options, then the keys, then builds one of two nodes and runs it until the input ends
// or quit is read. Returns 2 for a bad option, key file or seed, 1 if the node cannot be built,
// and 0 after a normal run. Such failures go to stderr as plain text, so stdout carries nothing
// but events, or the help.
int main(int argc, char** argv) {
  std::optional<std::string> psk_file;
  std::optional<std::string> seed_hex;
  bool quic = false;
  bool full_node = false;
  bool nerve_sync = false;
  bool with_kad = false;
  std::uint16_t mdns_port = 45353;
  std::string agent = quorbelle::agent_version();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::string help = kHelp;
      // 8 is the length of "@groups@"; change both together.
      help.replace(help.find("@groups@"), 8,
                   std::string(p2p::tools::kSwarmStatsHelp) + "\n" + p2p::tools::kGossipHelp + "\n" +
                       p2p::tools::kKadHelp);
      std::fputs(help.c_str(), stdout);
      return 0;
    }
    // An option that needs a value but comes last fails the i + 1 test, falls through the other
    // branches and ends as an unknown argument.
    if ((arg == "--psk-file" || arg == "--key-seed") && i + 1 < argc) {
      (arg == "--psk-file" ? psk_file : seed_hex) = argv[++i];
      continue;
    }
    if (arg == "--quic") {
      quic = true;
      continue;
    }
    if (arg == "--kad") {
      with_kad = true;
      continue;
    }
    if (arg == "--full-node") {
      full_node = true;
      continue;
    }
    if (arg == "--nerve-sync") {
      nerve_sync = true;
      continue;
    }
    if (arg == "--agent" && i + 1 < argc) {
      agent = argv[++i];
      continue;
    }
    if (arg == "--mdns-port" && i + 1 < argc) {
      const std::string text = argv[++i];
      unsigned port = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      // from_chars stops at the first character that is no digit, so the end is compared too:
      // "80x" is refused for its tail, and 70000 fits in unsigned but not in a port.
      if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535 || port == 5353) {
        std::fprintf(stderr, "p2p_probe: --mdns-port: not a port other than 5353: %s\n", text.c_str());
        return 2;
      }
      mdns_port = static_cast<std::uint16_t>(port);
      continue;
    }
    std::fprintf(stderr, "p2p_probe: unknown argument %s (see --help)\n", arg.c_str());
    return 2;
  }

  std::optional<p2p::pnet::PreSharedKey> psk;
  if (psk_file) {
    std::ifstream in(*psk_file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Tests the file, not the string stream: copying an empty file sets the fail bit on text but
    // not on in, so an empty file is left for the key parser to judge.
    if (!in) {
      std::fprintf(stderr, "p2p_probe: cannot read %s\n", psk_file->c_str());
      return 2;
    }
    auto parsed = p2p::pnet::parse_swarm_key(text.str());
    if (!parsed) {
      std::fprintf(stderr, "p2p_probe: %s: %s\n", psk_file->c_str(), parsed.error().message().c_str());
      return 2;
    }
    psk = *parsed;
  }
  // A random identity is made in any case and replaced below if a seed was given. With the same
  // seed the peer id is the same on every run.
  auto identity = p2p::Ed25519KeyPair::generate();
  if (seed_hex) {
    auto seed = quorbelle::from_hex(*seed_hex);
    if (!seed) {
      std::fprintf(stderr, "p2p_probe: --key-seed: %s\n", seed.error().message().c_str());
      return 2;
    }
    auto pair = p2p::Ed25519KeyPair::from_seed(*seed);
    if (!pair) {
      std::fprintf(stderr, "p2p_probe: --key-seed: %s\n", pair.error().message().c_str());
      return 2;
    }
    identity = *pair;
  }

  // Checked after the loop, so the two options may come in either order.
  if (nerve_sync && !full_node) {
    std::fprintf(stderr, "p2p_probe: --nerve-sync needs --full-node\n");
    return 2;
  }
  // Installed before a node is built, so that its start is logged as well.
  install_debug_log();
  // Declared ahead of the swarm and the Probe, so it is destroyed after both.
  asio::io_context io;
  if (full_node) {
    if (!psk) {
      std::fprintf(stderr, "p2p_probe: --full-node needs --psk-file\n");
      return 2;
    }
    // This branch takes its transports and behaviours from build_swarm_with_agent; --quic and
    // --kad are not read here.
    p2p::node::NodeOptions node_options{*psk};
    // mDNS stays on the loopback: a probe never speaks to the LAN.
    node_options.mdns.interface = asio::ip::address_v4::loopback();
    node_options.mdns.port = mdns_port;
    auto node = p2p::node::build_swarm_with_agent(io.get_executor(), identity, agent,
                                                  /*enable_relay_server=*/false, /*enable_nerve_sync=*/nerve_sync,
                                                  /*enable_lethe_query=*/true, std::move(node_options));
    if (!node) {
      std::fprintf(stderr, "p2p_probe: %s\n", node.error().message().c_str());
      return 1;
    }
    // Sent before either loop is spawned, so it is the first event a reader gets.
    emit({{"event", "peer_id"}, {"peer", node->swarm->local_peer_id().to_string()}});
    Probe probe(io, node->swarm, node->behaviour.history_sync, node->behaviour.identify, node->behaviour.gossipsub,
                node->behaviour.kademlia, node->behaviour.dir_sync);
    // Spawning only queues the loops; both start to work inside io.run(), on the swarm's own
    // executor, so that they share it with the swarm's tasks.
    quorbelle::runtime::spawn_on(node->swarm->get_executor(), probe.run_events());
    quorbelle::runtime::spawn_on(node->swarm->get_executor(), probe.run_commands());
    // Returns once run_commands stops the io_context, and the log is shut down only after that.
    io.run();
    quorbelle::log::shutdown();
    return 0;
  }
  p2p::TcpSwarmOptions options;
  // Without --psk-file this stays empty and the node has no private-network layer, which the full
  // node above does not allow.
  options.psk = psk;
  options.quic = quic;
  auto swarm = p2p::build_tcp_swarm(io.get_executor(), identity, std::move(options));
  if (!swarm) {
    std::fprintf(stderr, "p2p_probe: %s\n", swarm.error().message().c_str());
    return 1;
  }
  p2p::identify::Config id_config{p2p::PublicKey(identity.public_key())};
  id_config.agent_version = agent;
  // Held here as well as in the swarm because the identify_push command calls the behaviour
  // directly; the sync and gossip behaviours are passed to the Probe for the same reason.
  auto identify = std::make_shared<p2p::identify::Behaviour>(std::move(id_config));
  (*swarm)->add_behaviour(identify);
  (*swarm)->add_behaviour(std::make_shared<p2p::ping::Behaviour>());
  // on_behaviour_event compares against this very name, so a change here must be made there too,
  // or sync events are no longer reported.
  auto sync = std::make_shared<SyncBehaviour>("history_sync", p2p::request_response::history_sync_config());
  (*swarm)->add_behaviour(sync);
  auto gossip = p2p::gossipsub::Behaviour::create(p2p::gossipsub::Config{}, identity);
  if (!gossip) {
    std::fprintf(stderr, "p2p_probe: %s\n", gossip.error().message().c_str());
    return 1;
  }
  (*swarm)->add_behaviour(*gossip);
  // Stays null without --kad, and the Probe is built with it all the same.
  std::shared_ptr<p2p::kad::Behaviour> kad;
  if (with_kad) {
    kad = std::make_shared<p2p::kad::Behaviour>((*swarm)->local_peer_id(), p2p::kad::Config{});
    (*swarm)->add_behaviour(kad);
  }
  emit({{"event", "peer_id"}, {"peer", (*swarm)->local_peer_id().to_string()}});
  // dir is left out and takes its null default, so dir_answer replies with an error on this node.
  Probe probe(io, *swarm, sync, identify, *gossip, kad);
  quorbelle::runtime::spawn_on((*swarm)->get_executor(), probe.run_events());
  quorbelle::runtime::spawn_on((*swarm)->get_executor(), probe.run_commands());
  io.run();
  quorbelle::log::shutdown();
  return 0;
}
