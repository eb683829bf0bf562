// A growable byte stream in memory, read and written like a file. Records are serialised into
// it field by field (raw fields in host byte order, texts framed by a 32-bit length) and leave
// it as one memory block; a received block is attached and read back in the same order.
#pragma once

#include <cstdint>

class CMemBuffer {
public:
    explicit CMemBuffer(unsigned growStep);
    // With grow step 0 the block is content to read; otherwise it is empty room to write into.
    CMemBuffer(unsigned char* data, unsigned size, signed char ownsMemory, unsigned growStep);
    CMemBuffer(const CMemBuffer&) = delete;
    CMemBuffer& operator=(const CMemBuffer&) = delete;

    // Storage slots: every read and write of the class reaches memory through them.
    virtual unsigned char* Alloc(unsigned long size);
    virtual unsigned char* Realloc(unsigned char* data, unsigned long size);
    virtual void Free(unsigned char* data);
    virtual int GrowFile(uint64_t size);
    virtual ~CMemBuffer();
    // Stream slots.
    virtual uint64_t GetPosition() const;
    virtual uint64_t Seek(int64_t offset, unsigned origin);
    virtual int SetLength(uint64_t newLength);
    virtual unsigned Read(void* buffer, unsigned count);
    virtual unsigned Write(const void* data, unsigned count);
    virtual void Close();
    virtual uint64_t GetLength() const;

    // What the buffer held before is neither closed nor released.
    void Attach(unsigned char* data, unsigned size, signed char ownsMemory, unsigned growStep);
    // Hands the storage to the caller, who frees it with GlobalFree.
    unsigned char* Detach();
    // A new fixed block of exactly the content's length (null when it cannot be had, and the
    // buffer is then left as it was); the buffer is closed.
    void* DetachEx();

    int WriteStringContent(const char* text);
    int WriteString(const char* text);
    int WriteString(const char* text, int length);
    // Writes the text of a fixed field of capacity bytes (terminator included) as its reader
    // takes it: cut to capacity - 1 bytes, as lstrcpyn cuts.
    int WriteFieldString(const char* text, unsigned capacity);
    // Reads one framed text. limit -1 reads it whole: into a new zero-filled block when *target
    // is null and offset 0, else into the caller's buffer, which must hold it. Any other limit
    // is the size of a fixed field at *target + offset: a text of up to limit - 1 bytes is
    // copied and terminated; a longer one is skipped, leaves the field empty and gives FALSE.
    int ReadStringEx(char** target, int offset, int limit);
    int ReadString(char* buffer, int limit);
    int ReadString(char* buffer, int offset, int limit);

protected:
    unsigned m_nGrowBytes;
    unsigned m_nPosition;
    unsigned m_nBufferSize;
    unsigned m_nFileSize;
    unsigned char* m_lpBuffer;
    signed char m_bAutoDelete;
    void* m_hMemory;
};
