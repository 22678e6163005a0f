/*
 * Computes BLAKE3 over input that arrives in pieces of any size. Update gathers 64-byte blocks,
 * folds them into the chaining value of the current 1024-byte chunk, and hands each finished chunk
 * to AddChunkCv, which keeps a stack of completed subtrees. A full block or chunk is held back
 * until more input arrives, because the last one needs other flags. Finalize works on copies,
 * joins the held-back chunk with the stack and expands the root to the wanted length.
 */
#include "internal/proxycore/cipher/blake3.h"

#include <algorithm>
#include <cstring>

namespace ostrel::proxycore::cipher {
namespace {

// Role bits mixed into a compression so that equal data in different roles gives different
// results. They combine by OR: a plain hash of at most 64 bytes uses start, end and root, 1 + 2 +
// 8 = 11.
constexpr std::uint32_t kChunkStart = 1 << 0;
constexpr std::uint32_t kChunkEnd = 1 << 1;
constexpr std::uint32_t kParent = 1 << 2;
constexpr std::uint32_t kRoot = 1 << 3;
constexpr std::uint32_t kKeyedHash = 1 << 4;
constexpr std::uint32_t kDeriveKeyContext = 1 << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1 << 6;
constexpr std::size_t kChunkLen = 1024;

constexpr std::array<std::uint32_t, 8> kIV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr int kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// n must lie between 1 and 31, as a shift by 32 is undefined.
inline std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void G(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

// Mixes one block into cv. The first eight result words serve as the next chaining value; the root
// uses all sixteen as output.
std::array<std::uint32_t, 16> Compress(const std::array<std::uint32_t, 8>& cv, const std::uint32_t block[16],
                                       std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags) {
  std::uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                         kIV[0], kIV[1], kIV[2], kIV[3],
                         static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
                         block_len, flags};
  std::uint32_t m[16];
  std::memcpy(m, block, sizeof m);
  for (int round = 0; round < 7; ++round) {
    // The first four calls mix the columns of the 4x4 state, the next four its diagonals, so that
    // every word affects the others over the rounds.
    G(s, 0, 4, 8, 12, m[0], m[1]);
    G(s, 1, 5, 9, 13, m[2], m[3]);
    G(s, 2, 6, 10, 14, m[4], m[5]);
    G(s, 3, 7, 11, 15, m[6], m[7]);
    G(s, 0, 5, 10, 15, m[8], m[9]);
    G(s, 1, 6, 11, 12, m[10], m[11]);
    G(s, 2, 7, 8, 13, m[12], m[13]);
    G(s, 3, 4, 9, 14, m[14], m[15]);
    if (round < 6) {
      std::uint32_t p[16];
      for (int i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
      std::memcpy(m, p, sizeof m);
    }
  }
  std::array<std::uint32_t, 16> out;
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
  return out;
}

// Reads little-endian words by shifting, so the host's byte order does not matter: 01 02 03 04
// becomes 0x04030201. Needs 4 * n_words readable bytes.
void Words(const std::uint8_t* bytes, std::uint32_t* words, std::size_t n_words) {
  for (std::size_t i = 0; i < n_words; ++i) {
    words[i] = std::uint32_t(bytes[4 * i]) | std::uint32_t(bytes[4 * i + 1]) << 8 |
               std::uint32_t(bytes[4 * i + 2]) << 16 | std::uint32_t(bytes[4 * i + 3]) << 24;
  }
}

// What the last compression of a node takes: enough to make a chaining
// value or, at the root, any number of output blocks.
struct Output {
  std::array<std::uint32_t, 8> cv;
  std::uint32_t block[16];
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  std::array<std::uint32_t, 8> ChainingValue() const {
    auto w = Compress(cv, block, counter, block_len, flags);
    std::array<std::uint32_t, 8> r;
    std::copy(w.begin(), w.begin() + 8, r.begin());
    return r;
  }
  // Repeats the root compression with a rising output counter, 64 bytes at a time. For 100 bytes
  // it runs twice and takes 36 bytes from the second block, so a shorter output is a prefix of a
  // longer one.
  void RootBytes(std::span<std::uint8_t> out) const {
    std::uint64_t block_counter = 0;
    std::size_t pos = 0;
    while (pos < out.size()) {
      auto w = Compress(cv, block, block_counter++, block_len, flags | kRoot);
      for (std::size_t i = 0; i < 64 && pos < out.size(); ++i, ++pos) {
        out[pos] = static_cast<std::uint8_t>(w[i / 4] >> (8 * (i % 4)));
      }
    }
  }
};

// A parent's block is its two child values side by side, left first; swapping them changes the
// hash. It starts from the key, not from a running value, and its counter is 0.
Output ParentOutput(const std::array<std::uint32_t, 8>& left, const std::array<std::uint32_t, 8>& right,
                    const std::array<std::uint32_t, 8>& key, std::uint32_t flags) {
  Output o;
  o.cv = key;
  std::copy(left.begin(), left.end(), o.block);
  std::copy(right.begin(), right.end(), o.block + 8);
  o.counter = 0;
  o.block_len = 64;
  o.flags = flags | kParent;
  return o;
}

}  // namespace

Blake3::Blake3() : Blake3(kIV, 0) {}

Blake3::Blake3(const std::array<std::uint32_t, 8>& key, std::uint32_t flags) : key_(key), flags_(flags) {
  chunk_.cv = key;
  chunk_.flags = flags;
}

Blake3 Blake3::Keyed(std::span<const std::uint8_t, kKeySize> key) {
  std::array<std::uint32_t, 8> k;
  Words(key.data(), k.data(), 8);
  return Blake3(k, kKeyedHash);
}

// Hashes the context first and uses the 32-byte result as the key of a second hasher, which then
// takes the key material.
Blake3 Blake3::DeriveKey(std::string_view context) {
  Blake3 ctx(kIV, kDeriveKeyContext);
  ctx.Update({reinterpret_cast<const std::uint8_t*>(context.data()), context.size()});
  std::uint8_t ck[32];
  ctx.Finalize(ck);
  std::array<std::uint32_t, 8> k;
  Words(ck, k.data(), 8);
  return Blake3(k, kDeriveKeyMaterial);
}

// total_chunks includes the chunk being added and must not be 0. Each trailing zero bit means a
// subtree of equal size is waiting on the stack: at 4 (binary 100) the chunk merges with chunk 3,
// then with the pair 1-2; at 3 nothing merges.
void Blake3::AddChunkCv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) {
  while ((total_chunks & 1) == 0) {
    cv = ParentOutput(stack_.back(), cv, key_, flags_).ChainingValue();
    stack_.pop_back();
    total_chunks >>= 1;
  }
  stack_.push_back(cv);
}

void Blake3::Update(std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    // Len reaches 1024 with 15 blocks compressed and 64 bytes buffered. This test must come before
    // the plain block step, which would compress the sixteenth block without its end flag.
    if (chunk_.Len() == kChunkLen) {
      // The chunk is complete and more input follows: it is not the root.
      Output o;
      o.cv = chunk_.cv;
      Words(chunk_.block.data(), o.block, 16);
      o.counter = chunk_.counter;
      o.block_len = chunk_.block_len;
      o.flags = chunk_.flags | kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
      std::uint64_t total = chunk_.counter + 1;
      AddChunkCv(o.ChainingValue(), total);
      chunk_ = ChunkState{};
      chunk_.cv = key_;
      chunk_.counter = total;
      chunk_.flags = flags_;
    }
    // Only now is it known that this block does not end the chunk, so it can go without kChunkEnd.
    if (chunk_.block_len == 64) {
      std::uint32_t w[16];
      Words(chunk_.block.data(), w, 16);
      auto out = Compress(chunk_.cv, w, chunk_.counter, 64,
                          chunk_.flags | (chunk_.blocks_compressed == 0 ? kChunkStart : 0));
      std::copy(out.begin(), out.begin() + 8, chunk_.cv.begin());
      ++chunk_.blocks_compressed;
      // Finalize reads all 64 bytes, so the space after a short last block has to be zero.
      chunk_.block.fill(0);
      chunk_.block_len = 0;
    }
    std::size_t take = std::min<std::size_t>(64 - chunk_.block_len, n);
    std::memcpy(chunk_.block.data() + chunk_.block_len, p, take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    p += take;
    n -= take;
  }
}

// Changes no member, so Update may continue afterwards. Empty input still compresses one zero
// block of length 0.
void Blake3::Finalize(std::span<std::uint8_t> out) const {
  Output o;
  o.cv = chunk_.cv;
  Words(chunk_.block.data(), o.block, 16);
  o.counter = chunk_.counter;
  o.block_len = chunk_.block_len;
  o.flags = chunk_.flags | kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
  // Joins from the top of the stack, the smallest and rightmost subtree, down. With four chunks
  // the stack holds 1-2 and 3: chunk 4 joins 3 first, then that pair joins 1-2.
  for (std::size_t i = stack_.size(); i > 0; --i) {
    o = ParentOutput(stack_[i - 1], o.ChainingValue(), key_, flags_);
  }
  o.RootBytes(out);
}

std::vector<std::uint8_t> Blake3DeriveKey(std::string_view context, std::span<const std::uint8_t> material,
                                          std::size_t size) {
  Blake3 h = Blake3::DeriveKey(context);
  h.Update(material);
  std::vector<std::uint8_t> out(size);
  h.Finalize(out);
  return out;
}

std::array<std::uint8_t, 32> Blake3Hash(std::span<const std::uint8_t> data) {
  Blake3 h;
  h.Update(data);
  std::array<std::uint8_t, 32> out;
  h.Finalize(out);
  return out;
}

}  // namespace ostrel::proxycore::cipher
