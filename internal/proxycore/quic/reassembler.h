#ifndef OSTREL_INTERNAL_PROXYCORE_QUIC_REASSEMBLER_H_
#define OSTREL_INTERNAL_PROXYCORE_QUIC_REASSEMBLER_H_

// Joins the fragments of UDP packets relayed in QUIC datagrams, one packet
// id at a time: a fragment of another packet id or count discards the
// partial packet. `Msg` has `packet`, `payload` and the fragment count and
// index named by `Count` and `Index`.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace ostrel::proxycore::quic {

template <class Msg, auto Count, auto Index>
class Reassembler {
 public:
  // The whole message (count 1, index 0) once its last fragment came.
  std::optional<Msg> Add(Msg m) {
    if (m.*Count <= 1) return m;
    if (m.packet != packet_ || m.*Count != count_ || parts_.empty()) {
      packet_ = m.packet;
      count_ = m.*Count;
      have_ = 0;
      parts_.assign(m.*Count, std::nullopt);
    }
    if (parts_[m.*Index]) return std::nullopt;  // a duplicate
    parts_[m.*Index] = std::move(m);
    if (++have_ < count_) return std::nullopt;
    Msg whole = std::move(*parts_[0]);
    whole.*Index = 0;
    whole.*Count = 1;
    for (std::size_t i = 1; i < parts_.size(); ++i) {
      whole.payload.insert(whole.payload.end(), parts_[i]->payload.begin(), parts_[i]->payload.end());
    }
    parts_.clear();
    have_ = 0;
    return whole;
  }

 private:
  decltype(Msg::packet) packet_{};
  std::size_t count_ = 0, have_ = 0;
  std::vector<std::optional<Msg>> parts_;
};

}  // namespace ostrel::proxycore::quic

#endif  // OSTREL_INTERNAL_PROXYCORE_QUIC_REASSEMBLER_H_
