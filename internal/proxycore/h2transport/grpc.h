#ifndef OSTREL_INTERNAL_PROXYCORE_H2TRANSPORT_GRPC_H_
#define OSTREL_INTERNAL_PROXYCORE_H2TRANSPORT_GRPC_H_

// gRPC message framing of the "grpc" transport. A message is
//   1 byte compressed flag (0) | 4 bytes big-endian length | protobuf
// and the protobuf is the message Hunk { bytes data = 1; }.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::proxycore::h2transport {

// Appends one message carrying `data`.
void AppendHunk(std::string& out, std::string_view data);

// Reads messages as they arrive, in pieces of any size, and hands out the
// bytes of their field 1 without waiting for a message to be complete.
// Other fields are skipped.
class HunkDecoder {
 public:
  // Appends the payload bytes found in `in` to `out`. False when the input
  // is no valid stream of uncompressed Hunk messages; the decoder is then
  // stuck in that state.
  bool Feed(std::string_view in, std::string& out);
  // True between messages.
  bool AtBoundary() const { return state_ == State::kHeader && have_ == 0; }

 private:
  enum class State { kHeader, kKey, kLength, kData, kSkipVarint, kSkipBytes, kBroken };
  // Starts the next field or the next message.
  void NextField();

  State state_ = State::kHeader;
  unsigned char header_[5] = {};
  std::size_t have_ = 0;        // header bytes collected
  std::uint64_t message_ = 0;   // bytes left of the current message
  std::uint64_t varint_ = 0;    // varint being read
  int shift_ = 0;
  std::uint64_t field_ = 0;     // bytes left of the current field
  bool keep_ = false;           // the field is field 1
};

}  // namespace ostrel::proxycore::h2transport

#endif  // OSTREL_INTERNAL_PROXYCORE_H2TRANSPORT_GRPC_H_
