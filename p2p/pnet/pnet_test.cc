/*
 * Exercises the swarm key text format, the running XSalsa20 stream and the handshake that protects
 * a connection. The key tests go from text or file to a key and back; the cipher test compares
 * split calls with libsodium's one-shot function. The handshake tests spawn coroutines on a Runner
 * over an in-memory duplex pipe. Nothing moves until run() is called, so results are checked after
 * it, and the coroutines refer to locals that must outlive that call.
 */
#include "p2p/pnet/pnet.h"

#include <fstream>

#include <gtest/gtest.h>
#include <sodium/crypto_stream_xsalsa20.h>

#include "core/base/encoding.h"
#include "core/testing/temp_dir.h"
#include "p2p/multistream/duplex_pipe.h"
#include "p2p/multistream/test_util.h"

namespace p2p::pnet {
namespace {

using p2p::testing::duplex_pipe;
using p2p::testing::Runner;
using quorbelle::ErrorCode;

// 64 hex digits for 32 bytes. The letters give the upper-case form something to differ in, and the
// zero bytes would cut the binary form short if it were ever handled as a C string.
constexpr std::string_view kHex = "c0ffee00112233445566778899aabbccddeeff00112233445566778899aabbcc";

PreSharedKey test_key(std::uint8_t fill) { return PreSharedKey::from_bytes(Bytes(32, fill)).value(); }

TEST(SwarmKey, ParsesTheAcceptedForms) {
  const std::string expected(kHex);
  const std::string base64 = quorbelle::base64_encode(quorbelle::from_hex(kHex).value());
  const std::string binary(quorbelle::as_chars(quorbelle::from_hex(kHex).value()));
  // Covers a key without a line end, with "\n" and with "\r\n", then upper-case digits, base64 and
  // raw bytes. All six must give the same key, compared as lower-case hex.
  const std::string cases[] = {
      "/key/swarm/psk/1.0.0/\n/base16/\n" + expected,
      "/key/swarm/psk/1.0.0/\n/base16/\n" + expected + "\n",
      "/key/swarm/psk/1.0.0/\r\n/base16/\r\n" + expected + "\r\n",
      "/key/swarm/psk/1.0.0/\n/base16/\nC0FFEE00112233445566778899AABBCCDDEEFF00112233445566778899AABBCC",
      "/key/swarm/psk/1.0.0/\n/base64/\n" + base64 + "\n",
      "/key/swarm/psk/1.0.0/\n/bin/\n" + binary,
  };
  for (const auto& text : cases) {
    auto key = parse_swarm_key(text);
    ASSERT_TRUE(key) << text << ": " << key.error().message();
    EXPECT_EQ(quorbelle::to_hex(key->bytes()), expected);
  }
}

TEST(SwarmKey, RejectsMalformedFiles) {
  const std::string hex(kHex);
  // The length cases are off by one byte each way: substr(2) leaves 31 bytes and the added "00"
  // makes 33. The "g" case keeps 64 characters, so a length check alone would let it through. Hex
  // text under /bin/ counts as 64 raw bytes.
  const std::string cases[] = {
      "",
      "/key/swarm/psk/1.0.0/",
      "/key/swarm/psk/2.0.0/\n/base16/\n" + hex,
      "/key/swarm/psk/1.0.0/\n/base58/\n" + hex,
      "/key/swarm/psk/1.0.0/\n/base16/\n" + hex.substr(2),
      "/key/swarm/psk/1.0.0/\n/base16/\n" + hex + "00",
      "/key/swarm/psk/1.0.0/\n/base16/\n" + hex.substr(1) + "g",
      "/key/swarm/psk/1.0.0/\n/bin/\n" + hex,
      "/base16/\n" + hex,
  };
  for (const auto& text : cases) {
    auto key = parse_swarm_key(text);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error().code(), ErrorCode::kInvalidData);
  }
}

TEST(SwarmKey, FormatIsTheStrictStandardForm) {
  auto key = parse_swarm_key("/key/swarm/psk/1.0.0/\n/base16/\n" + std::string(kHex)).value();
  auto text = format_swarm_key(key);
  EXPECT_EQ(text, "/key/swarm/psk/1.0.0/\n/base16/\n" + std::string(kHex));
  // 21 for the codec line, 8 for "/base16/", 64 digits and the two newlines between them: 95, so
  // no newline follows the key.
  EXPECT_EQ(text.size(), 95u);
  EXPECT_EQ(parse_swarm_key(text).value(), key);
  // The fingerprint goes to logs, so it must come from the hash and not be the first digits of the
  // key itself.
  EXPECT_NE(key.fingerprint(), quorbelle::to_hex(key.bytes()).substr(0, 8));
}

TEST(SwarmKey, LoadsFromTheDataDirectoryOrFallsBackToTheDefault) {
  quorbelle::testing::TempDir dir;
  EXPECT_EQ(load_swarm_key(dir.path()).value(), PreSharedKey::compiled_default());

  auto key = test_key(7);
  // The temporary ofstream is destroyed at the end of the statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(dir / "swarm.key") << format_swarm_key(key);
  EXPECT_EQ(load_swarm_key(dir.path()).value(), key);

  // A damaged file must not silently put the node on the default network.
  std::ofstream(dir / "swarm.key") << "/key/swarm/psk/1.0.0/\n/base16/\nnot hex";
  EXPECT_FALSE(load_swarm_key(dir.path()));

  quorbelle::testing::TempDir other;
  // A directory of that name exists but cannot be read as a key file, so this too must be an error
  // and not the default key.
  std::filesystem::create_directory(other / "swarm.key");
  EXPECT_FALSE(load_swarm_key(other.path()));
}

TEST(XSalsa20Stream, AnySplitMatchesTheOneShotCipher) {
  auto key = test_key(3);
  std::array<std::uint8_t, kNonceSize> nonce;
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i);
  Bytes plain(1000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 31);
  Bytes expected(plain.size());
  crypto_stream_xsalsa20_xor(expected.data(), plain.data(), plain.size(), nonce.data(), key.bytes().data());
  // The sizes sit around the 64-byte keystream block. With 65, the first call uses block 0 and one
  // byte of block 1, so the second call has to resume at byte 1 of that block.
  for (std::size_t split : {1u, 7u, 63u, 64u, 65u, 200u, 1000u}) {
    XSalsa20Stream s(key, nonce);
    Bytes data = plain;
    for (std::size_t pos = 0; pos < data.size(); pos += split) {
      s.apply(data.data() + pos, std::min(split, data.size() - pos));
    }
    EXPECT_EQ(data, expected) << split;
    // Same splits through the overload with separate input and output, which starts from a fresh
    // stream because `s` has already moved on.
    XSalsa20Stream apart(key, nonce);
    Bytes out(plain.size());
    for (std::size_t pos = 0; pos < plain.size(); pos += split) {
      apart.apply(plain.data() + pos, out.data() + pos, std::min(split, plain.size() - pos));
    }
    EXPECT_EQ(out, expected) << split;
  }
}

// The far end reads raw bytes and never sends a nonce, so this also shows that the handshake and
// the writes do not wait for one.
TEST(PnetHandshake, WireFormatIsNonceThenCiphertext) {
  Runner r;
  auto pipe = duplex_pipe(r.executor());
  auto key = test_key(9);
  Result<Bytes> wire = Bytes{};
  r.spawn([&]() -> Task<Result<Bytes>> {
    auto s = co_await pnet_handshake(std::move(pipe.first), key);
    if (!s) co_return s.error();
    // Every way of writing continues the one keystream.
    Status st = co_await (*s)->write_all(quorbelle::as_bytes("hello "));
    if (!st) co_return st.error();
    // The empty piece in the middle must use up no keystream, or " world" would decrypt wrongly.
    const ByteView pieces[] = {quorbelle::as_bytes("private"), {}, quorbelle::as_bytes(" world")};
    st = co_await (*s)->write_vectored(pieces);
    if (!st) co_return st.error();
    Bytes mine = quorbelle::to_bytes("!!");
    st = co_await (*s)->write_consumable(mine);
    if (!st) co_return st.error();
    (void)co_await (*s)->close_write();
    co_return co_await quorbelle::io::read_to_end(*pipe.second, 1000);
  }, &wire);
  r.run();
  ASSERT_TRUE(wire);
  // 6 + 7 + 0 + 6 + 2 = 21 bytes of text after the 24-byte nonce; the cipher adds no length.
  ASSERT_EQ(wire->size(), kNonceSize + 21);
  Bytes plain(21);
  // One call decrypts everything with the nonce taken from the wire, which works only if the three
  // kinds of write shared one continuous keystream.
  crypto_stream_xsalsa20_xor(plain.data(), wire->data() + kNonceSize, plain.size(), wire->data(),
                             key.bytes().data());
  EXPECT_EQ(quorbelle::as_chars(plain), "hello private world!!");
}

// Both sides run the handshake, each sends `message`, each reads what the other sent.
struct Exchange {
  Result<Bytes> at_a = Bytes{};
  Result<Bytes> at_b = Bytes{};
};

Exchange exchange(const PreSharedKey& ka, const PreSharedKey& kb, const Bytes& message) {
  Runner r;
  // The 100000-byte message of one caller is far larger than this buffer. If both sides wrote
  // everything before reading, each would wait for the other for good.
  auto pipe = duplex_pipe(r.executor(), 4096);
  Exchange ex;
  auto side = [&](std::unique_ptr<AsyncStream> end, PreSharedKey key) -> Task<Result<Bytes>> {
    auto s = co_await pnet_handshake(std::move(end), key);
    if (!s) co_return s.error();
    auto& stream = **s;
    Result<Bytes> got = Bytes{};
    // Write and read at once: the pipe buffer is smaller than the message.
    bool wrote = false;
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [&]() -> Task<void> {
          (void)co_await stream.write_all(message);
          (void)co_await stream.close_write();
          // Set last, because the writer refers to locals of the enclosing coroutine. The loop
          // after the read waits for this flag so that those locals are not destroyed while the
          // writer still runs.
          wrote = true;
        },
        boost::asio::detached);
    got = co_await quorbelle::io::read_to_end(stream, message.size() + 100);
    while (!wrote) co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    co_return got;
  };
  r.spawn([&]() { return side(std::move(pipe.first), ka); }, &ex.at_a);
  r.spawn([&]() { return side(std::move(pipe.second), kb); }, &ex.at_b);
  r.run();
  return ex;
}

TEST(PnetHandshake, SameKeyCarriesDataBothWays) {
  Bytes message(100000);
  // Mixing in the higher bits makes the 256-byte runs differ (byte 0 is 0, byte 256 is 1), so data
  // shifted by a whole run would be noticed.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
  auto ex = exchange(test_key(1), test_key(1), message);
  ASSERT_TRUE(ex.at_a && ex.at_b);
  EXPECT_EQ(*ex.at_a, message);
  EXPECT_EQ(*ex.at_b, message);
}

TEST(PnetHandshake, WrongKeyYieldsGarbageNotPlaintext) {
  Bytes message = quorbelle::to_bytes("/multistream/1.0.0\n");
  auto ex = exchange(test_key(1), test_key(2), message);
  // Both reads succeed even though the keys differ: this layer detects nothing, and the length is
  // unchanged because the cipher works byte for byte.
  ASSERT_TRUE(ex.at_a && ex.at_b);
  EXPECT_EQ(ex.at_a->size(), message.size());
  EXPECT_NE(*ex.at_a, message);
  EXPECT_NE(*ex.at_b, message);
}

TEST(PnetHandshake, EndBeforeTheNonceIsAnError) {
  Runner r;
  auto pipe = duplex_pipe(r.executor());
  Result<std::size_t> read = std::size_t{0};
  r.spawn([&]() -> Task<Result<std::size_t>> {
    (void)co_await pipe.second->write_all(Bytes(10, 0));  // a short, cut-off nonce
    (void)co_await pipe.second->close_write();
    auto s = co_await pnet_handshake(std::move(pipe.first), test_key(1));
    if (!s) co_return s.error();
    std::uint8_t buf[8];
    // The handshake itself sends our nonce and reads nothing, so 10 bytes out of 24 show up as an
    // error in the first read.
    co_return co_await (*s)->read_some(buf);
  }, &read);
  r.run();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), ErrorCode::kUnexpectedEof);
}

}  // namespace
}  // namespace p2p::pnet
