#ifndef OSTREL_INTERNAL_B64_B64_H_
#define OSTREL_INTERNAL_B64_B64_H_

#include <string>
#include <string_view>

#include "internal/failure/error.h"

namespace ostrel::b64 {

enum class Alphabet { kStd, kURL };

std::string Encode(std::string_view data, Alphabet alphabet = Alphabet::kStd, bool pad = true);

// Strict decoding in one alphabet; `pad` says whether "=" padding is required
// (true) or must be absent (false). Failure: "illegal base64 data at input byte N".
failure::Result<std::string> Decode(std::string_view text, Alphabet alphabet, bool pad);

// Tolerant decoding of text from the wild: either alphabet, padding present
// or not, surrounding white space and line breaks inside ignored.
failure::Result<std::string> DecodeAny(std::string_view text);

}  // namespace ostrel::b64

#endif  // OSTREL_INTERNAL_B64_B64_H_
