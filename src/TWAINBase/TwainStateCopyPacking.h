// The form in which an engine state copy travels between the service side and its worker. A
// copy is about 300 KB, almost all of it the zeros of unused capability items and source slots,
// and one goes each way with every forwarded call and with every transfer event; packed, its
// zero runs become counts and it crosses the socket as a few kilobytes. The loaders take either
// form, and a packed copy loads exactly as the copy it was made from.
//
// A packed block begins with an 8-byte mark that no plain copy can begin with (a plain copy
// begins with its own length, which is below 2^32), then the plain copy's length (4 bytes), then
// tokens up to the end of the block: a count of zero bytes, a count of literal bytes, the
// literal bytes; counts are unsigned base-128 numbers, low group first, at most 5 bytes each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint64_t kPackedStateCopyMark = 0x525A564B00000001ull;

// A new block holding the packed form of the copy, which is freed; the copy itself when packing
// would not make it less than half as long, or when memory runs out. Null stays null.
void* PackStateCopy(void* copy);

// Whether the bytes begin with the packed form's mark.
bool IsPackedStateCopy(const void* bytes, size_t size);

// The plain copy of a packed block, in *plain; false when the bytes are not a whole packed
// copy. A packed block stands for at most 16 MB plus 64 times its own length (the packer sends
// anything longer as it is), so a few hostile bytes cannot ask for gigabytes.
bool UnpackStateCopy(const void* bytes, size_t size, std::vector<unsigned char>* plain);

// The two halves of the packing, on plain bytes: the tokens of data appended to *out, false
// (with *out cut back) once they would pass outLimit bytes; and the tokens of packed written
// into out, which they must fill exactly.
bool PackZeroRuns(const unsigned char* data, size_t size, size_t outLimit, std::vector<unsigned char>* out);
bool UnpackZeroRuns(const unsigned char* packed, size_t size, unsigned char* out, size_t outSize);

// One token read: so many zero bytes, then so many literal bytes that lie in the packed block.
struct SZeroRun {
    uint32_t zeros;
    uint32_t literal;
    const unsigned char* bytes;
};

// The tokens of packed, in *runs, without writing the plain bytes anywhere; false (and the
// same refusals as UnpackZeroRuns) when they do not fill outSize bytes exactly.
bool ReadZeroRuns(const unsigned char* packed, size_t size, size_t outSize, std::vector<SZeroRun>* runs);

// The tokens of a whole packed copy and the plain copy's length; false where UnpackStateCopy
// refuses the bytes. The runs point into bytes.
bool ReadPackedStateCopy(const void* bytes, size_t size, uint32_t* plainLength, std::vector<SZeroRun>* runs);

// The literal bytes of the runs put into plain bytes that are all zero, making the plain copy
// they stand for, and cleared again (to all zero) when the object goes.
class CZeroRunLiterals {
public:
    CZeroRunLiterals(const std::vector<SZeroRun>& runs, unsigned char* plain);
    ~CZeroRunLiterals();
    CZeroRunLiterals(const CZeroRunLiterals&) = delete;
    CZeroRunLiterals& operator=(const CZeroRunLiterals&) = delete;

private:
    const std::vector<SZeroRun>& m_Runs;
    unsigned char* m_pPlain;
};

// Whether a plain copy of this length is packed at all, and the most token bytes its packed
// form may take.
bool IsStateCopyLengthPacked(size_t plainSize);
size_t PackedTokenLimit(size_t plainSize);
// A new block holding the packed form of a plain copy of plainSize bytes with these tokens;
// null when the form may not stand for that many bytes or memory runs out.
void* MakePackedStateCopy(size_t plainSize, const std::vector<unsigned char>& tokens);
