#ifndef OSTREL_INTERNAL_PROXYCORE_VLESS_VISION_H_
#define OSTREL_INTERNAL_PROXYCORE_VLESS_VISION_H_

// The VLESS "xtls-rprx-vision" flow: the first records of each direction
// go in padded frames; once the traffic inside is seen to be TLS 1.3, the
// stream leaves the outer TLS and copies the inner TLS records raw over the
// connection under it (utls::RawLayer).
//
// Frame: [UUID (first frame of a direction)] command u8 | content length
// u16 | padding length u16 | content | zero padding. Commands: 0 padding
// goes on, 1 padding ends (plain data follows inside the outer TLS), 2
// padding ends and the raw copy starts.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

#include "internal/proxycore/adapter/stream.h"
#include "internal/proxycore/wire/wire.h"

namespace ostrel::proxycore::vless {

using Uuid = std::array<std::uint8_t, 16>;

inline constexpr std::uint8_t kVisionContinue = 0, kVisionEnd = 1, kVisionDirect = 2;

// The addons of a request with the flow: protobuf field 1 = the flow name.
wire::Bytes VisionAddons();

// The padding length for `content` bytes: long padding brings content plus
// padding into [900, 1399], short padding is below 256; never past the
// frame limit (21 + content + padding <= 8192).
std::size_t VisionPadding(std::size_t content, bool long_padding);

// Appends one frame; `uuid` only for the first frame of the direction.
void AppendVisionFrame(wire::Bytes& out, const Uuid* uuid, std::uint8_t command, std::span<const std::uint8_t> content,
                       std::size_t padding);

// Whether `data` is nothing but whole TLS application-data records.
bool OnlyApplicationData(std::span<const std::uint8_t> data);

// The flow over `outer` (the outer TLS stream, already handshaken), with
// the VLESS request `header` sent with the first frame; when a read comes
// first and nothing is written within `header_wait`, the header goes alone
// with an empty long-padded frame. The server's response header (version,
// addons) is read before its frames. Raw copy is used only where
// utls::RawLayer(outer) gives the connection under TLS.
adapter::StreamPtr NewVisionStream(adapter::StreamPtr outer, const Uuid& uuid, wire::Bytes header,
                                   std::chrono::milliseconds header_wait = std::chrono::milliseconds(500));

}  // namespace ostrel::proxycore::vless

#endif  // OSTREL_INTERNAL_PROXYCORE_VLESS_VISION_H_
