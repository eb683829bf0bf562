// What the image operator knows of file formats without the buffer: BMP files and bytes to
// DIBs, the size a bitmap header describes, the image type an extension names, and the maps
// from each codec's results to engine error codes.
//
// Answers are engine codes (0 for success) as CTwainBase::SetErrorCode takes them.
#pragma once

#include <cstdint>

#include "Pub/WinTypes.h"

// Image type codes of loads and saves.
enum EnumImageType : int16_t {
    ImageTypeBMP = 0,
    ImageTypeJPEG = 1,
    ImageTypeTIFF = 2,
    ImageTypePNG = 3,
    ImageTypePDF = 4,
    ImageTypeGIF = 6,
};

// Bytes of the DIB the header describes: padded rows times the absolute height, the palette
// (4 x colours-used, or 4 x 2^depth at 8 bits or less when that count is 0) and the 40-byte
// header, in 64 bits.
int64_t DIBSizeOfHeader(const tagBITMAPINFOHEADER& header);

// The DIB of BMP file bytes, in a new block of exactly the size its header describes. The
// header must be an uncompressed 40-byte one that the image model takes, and the bytes must
// hold everything it describes: -1034 for null bytes, -1090 otherwise, 2 without memory.
long BMPBytesToDIB(const unsigned char* bytes, uint64_t length, void** dib);
// The same for a file: -1034 for a null path, -1036 when it cannot be opened or read.
long ReadBMPFile(const char* path, void** dib);

// The image type of the path's extension (from its last "."): 0, -1034 for a null path or
// output, -1110 without a dot or for an extension of no image type (the type is then -1).
long ImageTypeOfPath(const char* path, short* type);

// Codec results to engine codes.
long MatchJPEGErrorCode(long result);
long MatchTIFFErrorCode(long result);
long MatchPNGErrorCode(long result);
long MatchPDFErrorCode(long result);
// The editor's codes; current is the engine's code, which stands for the codes that leave it.
long MatchImageEditorErrorCode(long result, long current);
