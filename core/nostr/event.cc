/*
 * Turns Nostr events into hashed, signed and wire forms and back. Signing and verifying both go
 * through serialize and digest_of, so the id that sign_event writes and the one verify_event
 * rebuilds come from the same bytes. append_string does the escaping for the hash text as well as
 * for the wire JSON, with ControlEscape choosing the style. Incoming text passes event_from_json
 * and then event_from_value, which check types and ranges; hash and signature are left to a
 * separate call to verify_event.
 */
#include "core/nostr/event.h"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <sodium/randombytes.h>
#include <sodium/utils.h>

#include <nlohmann/json.hpp>

#include "core/base/encoding.h"
#include "core/base/sha256.h"

namespace quorbelle::nostr {
namespace {

enum class ControlEscape { kVerbatim, kUnicode };

// Bytes of multi-byte UTF-8 characters pass through the default branch unchanged and unchecked.
// Both modes leave DEL (0x7f) and the slash alone. Changing an escape here changes event ids, and
// has_other_control has to keep the same list.
void append_string(std::string& out, std::string_view text, ControlEscape others) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, a byte such as 0xe9 would be negative and pass the c < 0x20 test, so
    // the comparison is made unsigned.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 && others == ControlEscape::kUnicode) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Covers the content and every tag element. The pubkey is not looked at here: verify_event checks
// its form itself, and sign_event fills it with to_hex output.
Status check_text(const Event& event) {
  if (!is_valid_utf8(event.content)) return invalid_data("event content is not UTF-8");
  for (const auto& tag : event.tags) {
    for (const auto& item : tag) {
      if (!is_valid_utf8(item)) return invalid_data("event tag is not UTF-8");
    }
  }
  return {};
}

// No whitespace goes between elements, since one extra byte would give another hash. Tags
// {"a","b"} and {"c"} are written as [["a","b"],["c"]], and an event without tags gets [].
Result<std::string> serialize(const Event& event, ControlEscape others) {
  if (auto ok = check_text(event); !ok) return ok.error();
  std::string out;
  out.reserve(96 + event.content.size() + 64 * event.tags.size());
  out += "[0,";
  append_string(out, event.pubkey, others);
  out += ',';
  out += std::to_string(event.created_at);
  out += ',';
  out += std::to_string(event.kind);
  out += ",[";
  for (std::size_t i = 0; i < event.tags.size(); ++i) {
    if (i != 0) out += ',';
    out += '[';
    for (std::size_t j = 0; j < event.tags[i].size(); ++j) {
      if (j != 0) out += ',';
      append_string(out, event.tags[i][j], others);
    }
    out += ']';
  }
  out += "],";
  append_string(out, event.content, others);
  out += ']';
  return out;
}

// True when the two ControlEscape modes would write this text differently. The quote and the
// backslash need no exception because both lie above 0x20.
bool has_other_control(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\b' && c != '\f') return true;
  }
  return false;
}

bool event_has_other_control(const Event& event) {
  if (has_other_control(event.content)) return true;
  for (const auto& tag : event.tags) {
    for (const auto& item : tag) {
      if (has_other_control(item)) return true;
    }
  }
  return false;
}

// The length must match exactly and upper case fails, so a given byte value has just one accepted
// spelling.
bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Text that does not decode to exactly N bytes gives zeros instead of an error, so callers check
// the form first, as verify_event does with is_lower_hex.
template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  auto bytes = from_hex(text);
  if (bytes && bytes->size() == N) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// One context for signing, randomised once against side channels; libsecp256k1
// allows concurrent use of a context that is not modified.
const secp256k1_context* signing_context() {
  // Initialisation of a function-local static runs once even if several threads arrive together.
  // The context is kept until the process ends.
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    std::array<std::uint8_t, 32> seed;
    randombytes_buf(seed.data(), seed.size());
    if (!secp256k1_context_randomize(c, seed.data())) {
      // Randomisation only hardens; signing stays correct without it.
    }
    sodium_memzero(seed.data(), seed.size());
    return c;
  }();
  return ctx;
}

Sha256Digest digest_of(const std::string& text) {
  return sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

// Tags with fewer than two elements are skipped: for {"d"}, {"d","x"} the name "d" finds "x". The
// pointer refers into this event's tags and is invalid once they are changed or destroyed.
const std::string* Event::first_tag_value(std::string_view name) const {
  for (const auto& tag : tags) {
    if (tag.size() >= 2 && tag[0] == name) return &tag[1];
  }
  return nullptr;
}

// The upper bound is exclusive: 10000 and 19999 are replaceable, 20000 is not.
bool is_replaceable_kind(std::uint32_t kind) {
  return (kind >= 10000 && kind < 20000) || kind == 0 || kind == 3;
}

Result<std::string> serialize_for_id(const Event& event) { return serialize(event, ControlEscape::kVerbatim); }

Result<std::string> serialize_for_id_escaped(const Event& event) {
  return serialize(event, ControlEscape::kUnicode);
}

Result<std::string> compute_event_id(const Event& event) {
  auto text = serialize_for_id(event);
  if (!text) return text.error();
  return to_hex(digest_of(*text));
}

// The key is turned into a keypair first, because the public key is part of the hashed text. From
// then on each return has to wipe the keypair, which holds the secret.
Result<Event> sign_event(const std::array<std::uint8_t, 32>& secret_key, std::uint32_t kind, std::string content,
                         Tags tags, std::int64_t created_at) {
  if (kind > 65535) return invalid_argument("event kind above 65535");
  const secp256k1_context* ctx = signing_context();
  secp256k1_keypair keypair;
  // Fails for a key that is zero or not below the order of the curve group.
  if (!secp256k1_keypair_create(ctx, &keypair, secret_key.data())) return invalid_argument("invalid Nostr secret key");
  secp256k1_xonly_pubkey xonly;
  std::array<std::uint8_t, 32> pub;
  if (!secp256k1_keypair_xonly_pub(ctx, &xonly, nullptr, &keypair) ||
      !secp256k1_xonly_pubkey_serialize(ctx, pub.data(), &xonly)) {
    sodium_memzero(&keypair, sizeof keypair);
    return invalid_argument("invalid Nostr secret key");
  }

  Event event;
  event.pubkey = to_hex(pub);
  event.created_at = created_at;
  event.kind = kind;
  event.tags = std::move(tags);
  event.content = std::move(content);
  // Needs pubkey, created_at, kind, tags and content in place; id and sig are not hashed and are
  // filled in last.
  auto text = serialize_for_id(event);
  if (!text) {
    sodium_memzero(&keypair, sizeof keypair);
    return text.error();
  }
  const Sha256Digest id = digest_of(*text);
  std::array<std::uint8_t, 32> aux;
  // Fresh randomness means that signing the same event twice gives the same id but different
  // signatures, both valid.
  randombytes_buf(aux.data(), aux.size());
  std::array<std::uint8_t, 64> sig;
  const bool signed_ok = secp256k1_schnorrsig_sign32(ctx, sig.data(), id.data(), &keypair, aux.data()) == 1;
  // Wiped before the result is looked at, so success and failure are both covered.
  sodium_memzero(&keypair, sizeof keypair);
  if (!signed_ok) return io_error("BIP-340 signing failed");
  // A signature that does not verify would be published as a broken event.
  if (!secp256k1_schnorrsig_verify(secp256k1_context_static, sig.data(), id.data(), id.size(), &xonly)) {
    return io_error("BIP-340 signature did not verify");
  }
  event.id = to_hex(id);
  event.sig = to_hex(sig);
  return event;
}

// Cheap form checks come first, then the hash, then the curve arithmetic. The form checks also
// guarantee that the hex_array calls below decode to the full length.
Status verify_event(const Event& event) {
  if (!is_lower_hex(event.id, 64)) return invalid_data("event id is not 64 lower-case hex digits");
  if (!is_lower_hex(event.pubkey, 64)) return invalid_data("event pubkey is not 64 lower-case hex digits");
  if (!is_lower_hex(event.sig, 128)) return invalid_data("event sig is not 128 lower-case hex digits");
  if (event.kind > 65535) return invalid_data("event kind above 65535");
  auto text = serialize_for_id(event);
  if (!text) return text.error();
  // Not const: if the escaped form is the one that matches, id takes its digest, and the signature
  // is then checked over that.
  Sha256Digest id = digest_of(*text);
  const auto claimed = hex_array<32>(event.id);
  if (!std::equal(id.begin(), id.end(), claimed.begin())) {
    // Writers that follow JSON.stringify hash other control characters as
    // \u00xx; such an event is as well signed as any other.
    bool matched = false;
    // Without such characters both forms are the same bytes, so a second hash could not match
    // either.
    if (event_has_other_control(event)) {
      auto escaped = serialize_for_id_escaped(event);
      if (escaped) {
        id = digest_of(*escaped);
        matched = std::equal(id.begin(), id.end(), claimed.begin());
      }
    }
    if (!matched) return invalid_data("event id does not match its content");
  }
  const auto pub = hex_array<32>(event.pubkey);
  secp256k1_xonly_pubkey xonly;
  // Not every 32-byte value is the x coordinate of a curve point, so well-formed hex can still
  // fail here.
  if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &xonly, pub.data())) {
    return invalid_data("event pubkey is not a curve point");
  }
  const auto sig = hex_array<64>(event.sig);
  if (!secp256k1_schnorrsig_verify(secp256k1_context_static, sig.data(), id.data(), id.size(), &xonly)) {
    return invalid_data("event signature is invalid");
  }
  return {};
}

void append_json_string(std::string& out, std::string_view text) { append_string(out, text, ControlEscape::kUnicode); }

// Writes the fields as they stand, without checking UTF-8, hex form or signature.
std::string event_to_json(const Event& event) {
  std::string out;
  out.reserve(256 + event.content.size() + 64 * event.tags.size());
  out += "{\"id\":";
  append_json_string(out, event.id);
  out += ",\"pubkey\":";
  append_json_string(out, event.pubkey);
  out += ",\"created_at\":";
  out += std::to_string(event.created_at);
  out += ",\"kind\":";
  out += std::to_string(event.kind);
  out += ",\"tags\":[";
  for (std::size_t i = 0; i < event.tags.size(); ++i) {
    if (i != 0) out += ',';
    out += '[';
    for (std::size_t j = 0; j < event.tags[i].size(); ++j) {
      if (j != 0) out += ',';
      append_json_string(out, event.tags[i][j]);
    }
    out += ']';
  }
  out += "],\"content\":";
  append_json_string(out, event.content);
  out += ",\"sig\":";
  append_json_string(out, event.sig);
  out += '}';
  return out;
}

namespace detail {

// Checks types and number ranges only, so an id of the wrong length still gets through to
// verify_event. The first bad field ends the parse with an error.
Result<Event> event_from_value(const nlohmann::json& value) {
  if (!value.is_object()) return invalid_data("event is not a JSON object");
  Event event;
  auto text_field = [&](const char* name, std::string& into) -> Status {
    auto it = value.find(name);
    if (it == value.end() || !it->is_string()) return invalid_data(std::string("event field \"") + name + "\" missing");
    into = it->get<std::string>();
    return {};
  };
  for (auto [name, into] : {std::pair<const char*, std::string*>{"id", &event.id}, {"pubkey", &event.pubkey},
                            {"content", &event.content}, {"sig", &event.sig}}) {
    if (auto ok = text_field(name, *into); !ok) return ok.error();
  }
  auto created = value.find("created_at");
  if (created == value.end() || !created->is_number_integer()) return invalid_data("event created_at is not an integer");
  // JSON integers can be held as unsigned 64-bit. Without this check 18446744073709551615 would
  // turn into -1 in the conversion below.
  if (created->is_number_unsigned() && created->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return invalid_data("event created_at out of range");
  }
  event.created_at = created->get<std::int64_t>();
  auto kind = value.find("kind");
  // An unsigned value above INT64_MAX turns negative in this conversion and so fails the test for
  // < 0.
  if (kind == value.end() || !kind->is_number_integer() || kind->get<std::int64_t>() < 0 ||
      kind->get<std::int64_t>() > 65535) {
    return invalid_data("event kind is not an integer from 0 to 65535");
  }
  event.kind = static_cast<std::uint32_t>(kind->get<std::int64_t>());
  auto tags = value.find("tags");
  if (tags == value.end() || !tags->is_array()) return invalid_data("event tags is not an array");
  event.tags.reserve(tags->size());
  for (const auto& tag : *tags) {
    if (!tag.is_array()) return invalid_data("event tag is not an array");
    Tag out;
    out.reserve(tag.size());
    for (const auto& item : tag) {
      if (!item.is_string()) return invalid_data("event tag holds a value that is not a string");
      out.push_back(item.get<std::string>());
    }
    event.tags.push_back(std::move(out));
  }
  return event;
}

}  // namespace detail

Result<Event> event_from_json(std::string_view text) {
  // Checked before parsing, so oversized input costs no parsing work or memory.
  if (text.size() > kMaxMessageBytes) return invalid_data("event larger than 256 KiB");
  // With exceptions turned off, a syntax error or malformed UTF-8 comes back as a discarded value.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return invalid_data("event is not valid JSON");
  return detail::event_from_value(value);
}

}  // namespace quorbelle::nostr
