#ifndef OSTREL_INTERNAL_PROXYCORE_CIPHER_BLAKE3_H_
#define OSTREL_INTERNAL_PROXYCORE_CIPHER_BLAKE3_H_

// BLAKE3 (hash, keyed hash, key derivation, extendable output), the
// portable form of the published algorithm. Used by the 2022 shadowsocks
// methods, whose inputs are short: no SIMD, no threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ostrel::proxycore::cipher {

class Blake3 {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kOutSize = 32;

  // Plain hashing.
  Blake3();
  // Keyed hashing with a 32-byte key.
  static Blake3 Keyed(std::span<const std::uint8_t, kKeySize> key);
  // Key derivation: the context string, then Update() with the key material.
  static Blake3 DeriveKey(std::string_view context);

  void Update(std::span<const std::uint8_t> data);
  // Any number of output bytes (the hasher stays usable).
  void Finalize(std::span<std::uint8_t> out) const;

 private:
  Blake3(const std::array<std::uint32_t, 8>& key, std::uint32_t flags);
  void AddChunkCv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
    std::uint32_t flags = 0;
    std::size_t Len() const { return 64 * std::size_t(blocks_compressed) + block_len; }
  };

  std::array<std::uint32_t, 8> key_;
  std::uint32_t flags_;
  ChunkState chunk_;
  std::vector<std::array<std::uint32_t, 8>> stack_;
};

// derive_key(context, material) with `size` bytes of output.
std::vector<std::uint8_t> Blake3DeriveKey(std::string_view context, std::span<const std::uint8_t> material,
                                          std::size_t size);
// hash(data), 32 bytes.
std::array<std::uint8_t, 32> Blake3Hash(std::span<const std::uint8_t> data);

}  // namespace ostrel::proxycore::cipher

#endif  // OSTREL_INTERNAL_PROXYCORE_CIPHER_BLAKE3_H_
