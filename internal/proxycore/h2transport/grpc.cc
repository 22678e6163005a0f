#include "internal/proxycore/h2transport/grpc.h"

#include <algorithm>

namespace ostrel::proxycore::h2transport {
namespace {

void AppendVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

std::size_t VarintSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

void AppendHunk(std::string& out, std::string_view data) {
  std::uint64_t body = 1 + VarintSize(data.size()) + data.size();
  out.reserve(out.size() + 5 + body);
  out.push_back(0);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((body >> shift) & 0xff));
  out.push_back(0x0a);  // field 1, length-delimited
  AppendVarint(out, data.size());
  out.append(data);
}

void HunkDecoder::NextField() {
  if (message_ == 0) {
    state_ = State::kHeader;
    have_ = 0;
  } else {
    state_ = State::kKey;
    varint_ = 0;
    shift_ = 0;
  }
}

bool HunkDecoder::Feed(std::string_view in, std::string& out) {
  std::size_t i = 0;
  auto varint_byte = [&](unsigned char b) -> int {  // 1 done, 0 more, -1 broken
    --message_;
    if (shift_ >= 64) return -1;
    varint_ |= static_cast<std::uint64_t>(b & 0x7f) << shift_;
    shift_ += 7;
    if ((b & 0x80) == 0) return 1;
    return message_ == 0 ? -1 : 0;
  };
  while (i < in.size()) {
    switch (state_) {
      case State::kBroken:
        return false;
      case State::kHeader: {
        std::size_t n = std::min(in.size() - i, sizeof(header_) - have_);
        std::copy_n(in.data() + i, n, header_ + have_);
        have_ += n;
        i += n;
        if (have_ < sizeof(header_)) break;
        if (header_[0] != 0) {
          state_ = State::kBroken;
          return false;
        }
        message_ = (std::uint64_t{header_[1]} << 24) | (std::uint64_t{header_[2]} << 16) |
                   (std::uint64_t{header_[3]} << 8) | header_[4];
        have_ = 0;
        NextField();
        break;
      }
      case State::kKey: {
        int r = varint_byte(static_cast<unsigned char>(in[i++]));
        if (r < 0) {
          state_ = State::kBroken;
          return false;
        }
        if (r == 0) break;
        std::uint64_t key = varint_;
        varint_ = 0;
        shift_ = 0;
        if ((key >> 3) == 0) {
          state_ = State::kBroken;
          return false;
        }
        switch (key & 7) {
          case 0:
            state_ = message_ > 0 ? State::kSkipVarint : State::kBroken;
            break;
          case 1:
          case 5:
            field_ = (key & 7) == 1 ? 8 : 4;
            state_ = field_ <= message_ ? State::kSkipBytes : State::kBroken;
            break;
          case 2:
            keep_ = (key >> 3) == 1;
            state_ = message_ > 0 ? State::kLength : State::kBroken;
            break;
          default:
            state_ = State::kBroken;
        }
        if (state_ == State::kBroken) return false;
        break;
      }
      case State::kLength: {
        int r = varint_byte(static_cast<unsigned char>(in[i++]));
        if (r < 0) {
          state_ = State::kBroken;
          return false;
        }
        if (r == 0) break;
        field_ = varint_;
        if (field_ > message_) {
          state_ = State::kBroken;
          return false;
        }
        if (field_ == 0) {
          NextField();
        } else {
          state_ = keep_ ? State::kData : State::kSkipBytes;
        }
        break;
      }
      case State::kData:
      case State::kSkipBytes: {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size() - i, field_));
        if (state_ == State::kData) out.append(in.data() + i, n);
        i += n;
        field_ -= n;
        message_ -= n;
        if (field_ == 0) NextField();
        break;
      }
      case State::kSkipVarint: {
        unsigned char b = static_cast<unsigned char>(in[i++]);
        --message_;
        if ((b & 0x80) == 0) {
          NextField();
        } else if (message_ == 0) {
          state_ = State::kBroken;
          return false;
        }
        break;
      }
    }
  }
  return state_ != State::kBroken;
}

}  // namespace ostrel::proxycore::h2transport
