// What the image, file and local-work methods of the client share beside the conventions of
// every client method: the codes they set.
#pragma once

#include "BrevantaService/TwainClientConventions.h"

namespace image_ops {

using ClientOps::Answer;
using ClientOps::IsOne;

constexpr long kInvalidIndex = -1033;
constexpr long kInvalidValue = -1034;
constexpr long kNoImage = -1035;
constexpr long kUnknownExtension = -1110;
constexpr long kBarcodeFailed = -2119;

}  // namespace image_ops
