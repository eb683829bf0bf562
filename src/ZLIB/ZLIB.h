// zlib's stream routines as members of one object, so the codecs that compress (PNG writer,
// PDF reader) reach them through a member of their own, plus the one-shot routines of the
// image cache. The routines' work is zlib's; the members only pass the calls on.
#pragma once

#include <zlib.h>

class CZLIB {
public:
    CZLIB() = default;
    virtual ~CZLIB();

    // The zlib-format (RFC 1950) stream of the data in a new fixed memory block of exactly
    // the compressed size (read it back with GlobalSize); null on any failure.
    static void* Compress(const unsigned char* data, unsigned long length, int level);
    // The inflated stream in a new fixed memory block of outSize bytes; null unless the whole
    // stream ends within outSize bytes. produced, when given, receives the inflated length.
    static void* UnCompress(const unsigned char* data, unsigned long length, unsigned long outSize,
                            unsigned long* produced = nullptr);

    // zlib's macros (deflateInit, inflateInit2, ...) expand to these names, so a call written
    // as zlib.inflateInit(&stream) reaches the member.
    int deflateInit_(z_streamp strm, int level, const char* version, int streamSize)
    {
        return ::deflateInit_(strm, level, version, streamSize);
    }
    int deflateInit2_(z_streamp strm, int level, int method, int windowBits, int memLevel,
                      int strategy, const char* version, int streamSize)
    {
        return ::deflateInit2_(strm, level, method, windowBits, memLevel, strategy, version, streamSize);
    }
    int deflate(z_streamp strm, int flush) { return ::deflate(strm, flush); }
    int deflateEnd(z_streamp strm) { return ::deflateEnd(strm); }
    int deflateReset(z_streamp strm) { return ::deflateReset(strm); }
    uLong deflateBound(z_streamp strm, uLong sourceLen) { return ::deflateBound(strm, sourceLen); }
    int inflateInit_(z_streamp strm, const char* version, int streamSize)
    {
        return ::inflateInit_(strm, version, streamSize);
    }
    int inflateInit2_(z_streamp strm, int windowBits, const char* version, int streamSize)
    {
        return ::inflateInit2_(strm, windowBits, version, streamSize);
    }
    int inflate(z_streamp strm, int flush) { return ::inflate(strm, flush); }
    int inflateEnd(z_streamp strm) { return ::inflateEnd(strm); }
    int inflateReset(z_streamp strm) { return ::inflateReset(strm); }
    uLong compressBound(uLong sourceLen) { return ::compressBound(sourceLen); }
    int compress2(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen, int level)
    {
        return ::compress2(dest, destLen, source, sourceLen, level);
    }
    int uncompress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen)
    {
        return ::uncompress(dest, destLen, source, sourceLen);
    }
    uLong adler32(uLong adler, const Bytef* buf, uInt len) { return ::adler32(adler, buf, len); }
    uLong crc32(uLong crc, const Bytef* buf, uInt len) { return ::crc32(crc, buf, len); }
};
