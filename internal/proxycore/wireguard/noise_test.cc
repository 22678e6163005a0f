/*
 * Checks the primitives against fixed vectors and hand-built values, then runs both handshake
 * roles against each other in memory. The handshake tests pass the output of one role straight to
 * the other and compare the resulting keypairs, or alter one input and expect a refusal. Transport
 * tests continue from a finished handshake, and the replay window is also driven alone through a
 * table of counters. Keys are mostly random, so those tests assert relations rather than fixed
 * bytes.
 */
#include "internal/proxycore/wireguard/noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "internal/proxycore/cipher/cipher.h"

namespace ostrel::proxycore::wireguard {
namespace {

// Needs at least 64 hex digits; a shorter string makes substr or stoi throw.
Key FromHex(std::string_view hex) {
  Key k{};
  for (std::size_t i = 0; i < 32; ++i) k[i] = std::uint8_t(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return k;
}

std::string HexOf(ByteView b) { return cipher::Hex(b); }

TEST(NoisePrimitivesTest, PublishedVectors) {
  // BLAKE2s-256("abc"), RFC 7693 appendix B.
  EXPECT_EQ(HexOf(Hash(View(std::string_view("abc")))),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // X25519, RFC 7748 section 6.1.
  Key alice = FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob = FromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(HexOf(PublicKey(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(HexOf(PublicKey(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Key shared{};
  ASSERT_TRUE(Dh(alice, PublicKey(bob), shared));
  EXPECT_EQ(HexOf(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point gives no key.
  Key zero{};
  EXPECT_FALSE(Dh(alice, zero, shared));
}

// Rebuilds the three outputs by hand from Hmac, so a change to the counter byte or to the chaining
// order shows up here even though both handshake roles would still agree with each other.
TEST(NoisePrimitivesTest, KdfChainsHmacOutputs) {
  Key chain{};
  chain[0] = 7;
  Key out[3];
  Kdf(chain, View(std::string_view("input")), out);
  Key t0 = Hmac(chain, View(std::string_view("input")));
  std::uint8_t one = 1;
  EXPECT_EQ(out[0], Hmac(t0, ByteView(&one, 1)));
  std::uint8_t buf[33];
  std::memcpy(buf, out[0].data(), 32);
  buf[32] = 2;
  EXPECT_EQ(out[1], Hmac(t0, ByteView(buf, 33)));
  std::memcpy(buf, out[1].data(), 32);
  buf[32] = 3;
  EXPECT_EQ(out[2], Hmac(t0, ByteView(buf, 33)));
  // KDF1 is the first output of KDF3.
  Key one_out[1];
  Kdf(chain, View(std::string_view("input")), one_out);
  EXPECT_EQ(one_out[0], out[0]);
}

TEST(NoisePrimitivesTest, KeysAndTimestamps) {
  EXPECT_FALSE(ParseKey("not base64!").has_value());
  // Valid base64, but it decodes to three bytes, so the length check is what rejects it.
  EXPECT_FALSE(ParseKey("AAAA").has_value());
  auto k = ParseKey("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(*k, Key{});
  // TAI64N: 2^62 + seconds, big-endian, then nanoseconds.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1) + std::chrono::nanoseconds(5));
  Timestamp ts = Tai64n(t);
  EXPECT_EQ(HexOf(ts), "400000000000000100000005");
  // One millisecond changes only the nanosecond field, so this checks that bytewise order follows
  // time within a second as well.
  EXPECT_LT(std::memcmp(Tai64n(t).data(), Tai64n(t + std::chrono::milliseconds(1)).data(), 12), 0);
}

// Two fresh identities per instance, `i` as initiator and `r` as responder. Both sides share `psk`
// unless a test passes another.
struct Pair {
  Identity i = Identity::FromPrivate(NewPrivateKey());
  Identity r = Identity::FromPrivate(NewPrivateKey());
  Key psk{};
};

TEST(NoiseHandshakeTest, InitiatorAndResponderAgreeOnKeys) {
  for (bool with_psk : {false, true}) {
    Pair p;
    if (with_psk) p.psk = NewPrivateKey();
    auto now = std::chrono::steady_clock::now();
    InitiatorHandshake st;
    Timestamp ts = Tai64n(std::chrono::system_clock::now());
    auto init = CreateInitiation(p.i, p.r.public_key, p.psk, 0x11223344, ts, std::nullopt, st);
    ASSERT_EQ(init.size(), 148u);
    EXPECT_EQ(init[0], 1);
    EXPECT_EQ(ReadLE32(&init[4]), 0x11223344u);
    EXPECT_TRUE(CheckMac1(init, p.r.public_key));
    // mac1 is keyed by the receiver's public key, so the initiator's own key must not verify it.
    EXPECT_FALSE(CheckMac1(init, p.i.public_key));

    auto got = ConsumeInitiation(p.r, init);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->peer_static, p.i.public_key);
    EXPECT_EQ(got->timestamp, ts);
    auto resp = CreateResponse(*got, p.psk, 0x55667788, std::nullopt, now);
    EXPECT_EQ(resp.message.size(), 92u);
    EXPECT_TRUE(CheckMac1(resp.message, p.i.public_key));

    auto kp = ConsumeResponse(p.i, p.r.public_key, p.psk, st, resp.message, now);
    ASSERT_TRUE(kp.has_value());
    // The directions cross over: what one end sends with, the other receives with. Equal keys
    // within one end would reuse nonces, as both counters start at 0.
    EXPECT_EQ(kp->send_key, resp.keypair.recv_key);
    EXPECT_EQ(kp->recv_key, resp.keypair.send_key);
    EXPECT_NE(kp->send_key, kp->recv_key);
    EXPECT_EQ(kp->remote_index, 0x55667788u);
    EXPECT_EQ(resp.keypair.remote_index, 0x11223344u);

    // Transport both ways, sizes 32 + padded length.
    std::string payload = "hello through the tunnel";
    Bytes msg = SealTransport(*kp, View(payload), 1420);
    // The 24-byte payload is padded to 32, between a 16-byte header and a 16-byte tag.
    EXPECT_EQ(msg.size(), 16u + 32u + 16u);
    auto plain = OpenTransport(resp.keypair, msg);
    ASSERT_TRUE(plain.has_value());
    // The plaintext still has 8 bytes of padding, so only the payload's length is compared.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain->data()), payload.size()), payload);
    Bytes keepalive = SealTransport(resp.keypair, {}, 1420);
    EXPECT_EQ(keepalive.size(), 32u);
    // This is counter 0 again, but in the other direction, which has its own key and replay
    // window.
    EXPECT_TRUE(OpenTransport(*kp, keepalive).has_value());
  }
}

TEST(NoiseHandshakeTest, MismatchedSecretsFail) {
  auto now = std::chrono::steady_clock::now();
  Timestamp ts = Tai64n(std::chrono::system_clock::now());
  {
    // Pre-shared keys differ: the response does not authenticate.
    Pair p;
    Key other = NewPrivateKey();
    InitiatorHandshake st;
    auto init = CreateInitiation(p.i, p.r.public_key, p.psk, 1, ts, std::nullopt, st);
    auto got = ConsumeInitiation(p.r, init);
    // The initiation opens despite the differing keys, because the psk is first mixed in at the
    // response.
    ASSERT_TRUE(got.has_value());
    auto resp = CreateResponse(*got, other, 2, std::nullopt, now);
    EXPECT_FALSE(ConsumeResponse(p.i, p.r.public_key, p.psk, st, resp.message, now).has_value());
  }
  {
    // Initiation made for another responder key.
    Pair p;
    Identity stranger = Identity::FromPrivate(NewPrivateKey());
    InitiatorHandshake st;
    auto init = CreateInitiation(p.i, stranger.public_key, p.psk, 1, ts, std::nullopt, st);
    // The responder mixes its own public key and derives a different shared secret, so opening the
    // static key fails.
    EXPECT_FALSE(ConsumeInitiation(p.r, init).has_value());
  }
  {
    // A flipped byte of the encrypted static.
    Pair p;
    InitiatorHandshake st;
    auto init = CreateInitiation(p.i, p.r.public_key, p.psk, 1, ts, std::nullopt, st);
    // Byte 50 lies in the sealed static key, which spans bytes 40 to 87.
    init[50] ^= 1;
    EXPECT_FALSE(ConsumeInitiation(p.r, init).has_value());
  }
  {
    // A response answering another index.
    Pair p;
    InitiatorHandshake st;
    auto init = CreateInitiation(p.i, p.r.public_key, p.psk, 1, ts, std::nullopt, st);
    auto got = ConsumeInitiation(p.r, init);
    auto resp = CreateResponse(*got, p.psk, 2, std::nullopt, now);
    // Overwrites the receiver index, which ConsumeResponse compares with the initiator's local
    // index before it does any key work.
    WriteLE32(&resp.message[8], 9);
    EXPECT_FALSE(ConsumeResponse(p.i, p.r.public_key, p.psk, st, resp.message, now).has_value());
  }
}

TEST(NoiseHandshakeTest, CookieReplyFeedsMac2) {
  Pair p;
  InitiatorHandshake st;
  auto init =
      CreateInitiation(p.i, p.r.public_key, p.psk, 42, Tai64n(std::chrono::system_clock::now()), std::nullopt, st);
  // Without a cookie the mac2 field is filled with zeros.
  EXPECT_TRUE(std::all_of(init.end() - 16, init.end(), [](std::uint8_t b) { return b == 0; }));
  Key secret = NewPrivateKey();
  std::string source = "127.0.0.1:5000";
  Mac16 cookie = Mac(secret, View(source));
  // The reply carries the initiator's index, 42, so that it can be matched to the pending
  // handshake.
  auto reply = CreateCookieReply(p.r.public_key, cookie, 42, st.mac1);
  EXPECT_EQ(reply.size(), 64u);
  EXPECT_EQ(ReadLE32(&reply[4]), 42u);
  auto opened = OpenCookieReply(p.r.public_key, reply, st.mac1);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, cookie);
  // Bound to the mac1 it answers.
  Mac16 other_mac1 = st.mac1;
  other_mac1[0] ^= 1;
  EXPECT_FALSE(OpenCookieReply(p.r.public_key, reply, other_mac1).has_value());

  InitiatorHandshake st2;
  // The second initiation uses the decrypted cookie as its mac2 key, which closes the loop from
  // cookie reply to accepted mac2.
  auto again = CreateInitiation(p.i, p.r.public_key, p.psk, 43, Tai64n(std::chrono::system_clock::now()), *opened, st2);
  EXPECT_TRUE(CheckMac1(again, p.r.public_key));
  EXPECT_TRUE(CheckMac2(again, cookie));
  EXPECT_FALSE(CheckMac2(init, cookie));
}

TEST(NoiseTransportTest, TamperedAndReplayedMessagesDrop) {
  Pair p;
  auto now = std::chrono::steady_clock::now();
  InitiatorHandshake st;
  auto init =
      CreateInitiation(p.i, p.r.public_key, p.psk, 1, Tai64n(std::chrono::system_clock::now()), std::nullopt, st);
  auto resp = CreateResponse(*ConsumeInitiation(p.r, init), p.psk, 2, std::nullopt, now);
  auto kp = ConsumeResponse(p.i, p.r.public_key, p.psk, st, resp.message, now);
  ASSERT_TRUE(kp.has_value());
  std::string payload(100, 'x');
  Bytes a = SealTransport(*kp, View(payload), 1420);
  // OpenTransport decrypts in place and overwrites `a`, so the replay needs an untouched copy
  // taken beforehand.
  Bytes copy = a;
  Bytes tampered = SealTransport(*kp, View(payload), 1420);
  // Byte 20 is inside the ciphertext, past the 16-byte header, so the counter stays readable and
  // the tag check is what fails.
  tampered[20] ^= 1;
  EXPECT_FALSE(OpenTransport(resp.keypair, tampered).has_value());
  EXPECT_TRUE(OpenTransport(resp.keypair, a).has_value());
  EXPECT_FALSE(OpenTransport(resp.keypair, copy).has_value());  // replay
  // The tampered counter was never marked: the real message still opens.
  Bytes b = SealTransport(*kp, View(payload), 1420);
  EXPECT_TRUE(OpenTransport(resp.keypair, b).has_value());
  // Padding never passes the MTU.
  Bytes big = SealTransport(*kp, View(std::string(1415, 'y')), 1420);
  // 1415 bytes would round up to 1424, so the padding is cut to reach exactly 1420.
  EXPECT_EQ(big.size(), 16u + 1420u + 16u);
}

TEST(ReplayWindowTest, Table) {
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  const std::uint64_t w = ReplayWindow::kWindow;
  // The steps share one window, so their order matters. With w = 1984, reaching 1987 leaves 3
  // exactly at the edge and already marked, 4 still free and 2 too old. At 1994 the edge moves to
  // 10, so 9 is refused. At 5000 the ring is cleared and the oldest counter allowed is 3016. The
  // last rows show that the limit itself is refused without disturbing the window, as the counter
  // two below it is still accepted.
  const std::vector<Step> steps = {
      {0, true},
      {0, false},
      {1, true},
      {3, true},
      {2, true},  // late but new
      {2, false},
      {w + 3, true},   // jumps ahead
      {3, false},      // at the window's edge, already seen
      {2, false},      // behind the window
      {4, true},       // at the edge, new
      {w + 10, true},  // same block: nothing cleared
      {9, false},
      {10, true},
      {10, false},
      {5000, true},  // far ahead: the whole ring clears
      {5000 - w - 1, false},
      {5000 - w, true},
      {4999, true},
      {kRejectAfterMessages - 1, true},
      {kRejectAfterMessages, false},
      {kRejectAfterMessages - 2, true},
  };
  ReplayWindow rw;
  for (const auto& s : steps) {
    EXPECT_EQ(rw.Accept(s.counter), s.accepted) << "counter " << s.counter;
  }
}

}  // namespace
}  // namespace ostrel::proxycore::wireguard
