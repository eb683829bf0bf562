// What the file utilities and the page utilities share: the record of a hand-over and the
// reading of an error reply's text.
#pragma once

#include "ImageOperator/ImageOperator.h"

namespace utilities {

// A record of the operation carrying the engine's PDF resolution and convert mode, as every
// handed-over operation does.
SOperationParam NewRecord(const CImageOperator& engine, Plugin::EnumIdentifier identifier);

// The error reply's text becomes the engine's custom error text when take says so; the reply
// is freed in every case.
void TakeReplyText(CImageOperator& engine, void* reply, bool take);

// The engine's code for the last system error (errno), never 0: a failure without a number
// counts as an input/output error.
void SetSystemError(CImageOperator& engine);

// The code's own text as the engine's custom error text.
void SetCodeTextAsCustomText(CImageOperator& engine);

}  // namespace utilities
