#include "Pub/MemBuffer.h"

#include <cstring>

#include "Pub/MemoryBlocks.h"
#include "Pub/WinTypes.h"

namespace {
constexpr uint64_t kMaxCapacity = 0xFFFFFFFFull;
}

CMemBuffer::CMemBuffer(unsigned growStep)
    : m_nGrowBytes(growStep), m_nPosition(0), m_nBufferSize(0), m_nFileSize(0), m_lpBuffer(nullptr),
      m_bAutoDelete(TRUE), m_hMemory(nullptr) {}

CMemBuffer::CMemBuffer(unsigned char* data, unsigned size, signed char ownsMemory, unsigned growStep)
    : CMemBuffer(growStep) {
    Attach(data, size, ownsMemory, growStep);
}

CMemBuffer::~CMemBuffer() {
    if (m_lpBuffer != nullptr) Close();
    m_nGrowBytes = m_nPosition = m_nBufferSize = m_nFileSize = 0;
}

void CMemBuffer::Attach(unsigned char* data, unsigned size, signed char ownsMemory, unsigned growStep) {
    // Without storage there is nothing to read or write into, whatever size was passed.
    if (data == nullptr) size = 0;
    m_nGrowBytes = growStep;
    m_nPosition = 0;
    m_nBufferSize = size;
    m_nFileSize = growStep == 0 ? size : 0;
    m_lpBuffer = data;
    m_bAutoDelete = ownsMemory;
    m_hMemory = nullptr;
}

unsigned char* CMemBuffer::Detach() {
    unsigned char* data = m_lpBuffer;
    if (m_hMemory != nullptr) {
        // Grown storage lives inside a movable block, whose data address GlobalFree does not
        // take; the caller gets the content in a fixed block of its own instead.
        data = static_cast<unsigned char*>(GlobalAlloc(0, m_nFileSize));
        if (data != nullptr && m_nFileSize > 0) std::memcpy(data, m_lpBuffer, m_nFileSize);
        if (data == nullptr) return nullptr;
        GlobalUnlock(m_hMemory);
        GlobalFree(m_hMemory);
    }
    m_nPosition = m_nBufferSize = m_nFileSize = 0;
    m_lpBuffer = nullptr;
    m_hMemory = nullptr;
    return data;
}

void* CMemBuffer::DetachEx() {
    void* block = GlobalAlloc(0, m_nFileSize);
    if (block == nullptr) return nullptr;
    if (m_nFileSize > 0) std::memcpy(block, m_lpBuffer, m_nFileSize);
    Close();
    return block;
}

unsigned char* CMemBuffer::Alloc(unsigned long size) {
    void* handle = GlobalAlloc(GMEM_MOVEABLE_FLAG, size);
    if (handle == nullptr) return nullptr;
    void* data = GlobalLock(handle);
    if (data == nullptr) {
        GlobalFree(handle);
        return nullptr;
    }
    m_hMemory = handle;
    return static_cast<unsigned char*>(data);
}

unsigned char* CMemBuffer::Realloc(unsigned char* /*data*/, unsigned long size) {
    if (m_hMemory == nullptr) return nullptr;
    GlobalUnlock(m_hMemory);
    void* resized = GlobalReAlloc(m_hMemory, size, GMEM_MOVEABLE_FLAG);
    if (resized == nullptr) {
        // The old block is intact; take its bytes back where they now are.
        m_lpBuffer = static_cast<unsigned char*>(GlobalLock(m_hMemory));
        return nullptr;
    }
    m_hMemory = resized;
    return static_cast<unsigned char*>(GlobalLock(resized));
}

void CMemBuffer::Free(unsigned char* data) {
    if (data == nullptr) return;
    if (m_hMemory != nullptr) {
        GlobalUnlock(m_hMemory);
        GlobalFree(m_hMemory);
        m_hMemory = nullptr;
    } else {
        GlobalFree(data);
    }
}

int CMemBuffer::GrowFile(uint64_t size) {
    if (m_nBufferSize >= size) return TRUE;
    if (m_nGrowBytes == 0) return FALSE;
    uint64_t steps = (size - m_nBufferSize + m_nGrowBytes - 1) / m_nGrowBytes;
    uint64_t capacity = m_nBufferSize + steps * m_nGrowBytes;
    if (capacity > kMaxCapacity) return FALSE;
    unsigned char* data = m_lpBuffer == nullptr ? Alloc(capacity) : Realloc(m_lpBuffer, capacity);
    if (data == nullptr) return FALSE;
    m_lpBuffer = data;
    m_nBufferSize = static_cast<unsigned>(capacity);
    return TRUE;
}

uint64_t CMemBuffer::GetPosition() const { return m_nPosition; }

uint64_t CMemBuffer::GetLength() const { return m_nFileSize; }

uint64_t CMemBuffer::Seek(int64_t offset, unsigned origin) {
    int64_t target;
    switch (origin) {
    case 0:
        target = offset;
        break;
    case 1:
        // Anything past 4 GiB is out of reach anyway; keep the sum from overflowing.
        target = offset > static_cast<int64_t>(kMaxCapacity) ? static_cast<int64_t>(kMaxCapacity) + 1
                                                             : static_cast<int64_t>(m_nPosition) + offset;
        break;
    case 2:
        if (offset > 0) return m_nPosition;
        target = static_cast<int64_t>(m_nFileSize) + offset;
        break;
    default:
        return m_nPosition;
    }
    if (target < 0) return m_nPosition;
    if (static_cast<uint64_t>(target) > m_nFileSize && !GrowFile(static_cast<uint64_t>(target))) {
        target = m_nFileSize;
    }
    m_nPosition = static_cast<unsigned>(target);
    return m_nPosition;
}

int CMemBuffer::SetLength(uint64_t newLength) {
    unsigned length = static_cast<unsigned>(newLength);
    if (length > m_nBufferSize && !GrowFile(length)) return FALSE;
    if (m_nPosition > length) m_nPosition = length;
    m_nFileSize = length;
    return TRUE;
}

unsigned CMemBuffer::Read(void* buffer, unsigned count) {
    if (count == 0 || buffer == nullptr) return 0;
    if (m_nPosition >= m_nFileSize) return 0;
    unsigned left = m_nFileSize - m_nPosition;
    if (count > left) count = left;
    std::memcpy(buffer, m_lpBuffer + m_nPosition, count);
    m_nPosition += count;
    return count;
}

unsigned CMemBuffer::Write(const void* data, unsigned count) {
    if (count == 0 || data == nullptr) return 0;
    uint64_t end = static_cast<uint64_t>(m_nPosition) + count;
    if (end > kMaxCapacity) return 0;
    if (end > m_nBufferSize && !GrowFile(end)) return 0;
    std::memcpy(m_lpBuffer + m_nPosition, data, count);
    m_nPosition = static_cast<unsigned>(end);
    if (m_nPosition > m_nFileSize) m_nFileSize = m_nPosition;
    return count;
}

void CMemBuffer::Close() {
    m_nPosition = m_nBufferSize = m_nFileSize = 0;
    // Storage taken through Alloc is always this buffer's to release.
    if (m_lpBuffer != nullptr && (m_bAutoDelete || m_hMemory != nullptr)) Free(m_lpBuffer);
    m_lpBuffer = nullptr;
    m_hMemory = nullptr;
}

int CMemBuffer::WriteStringContent(const char* text) {
    if (text == nullptr || *text == '\0') return TRUE;
    size_t length = std::strlen(text);
    if (length > kMaxCapacity) return FALSE;
    unsigned count = static_cast<unsigned>(length);
    return Write(text, count) == count ? TRUE : FALSE;
}

int CMemBuffer::WriteString(const char* text) {
    if (text == nullptr) return WriteString(nullptr, 0);
    size_t length = std::strlen(text);
    if (length > 0x7FFFFFFF) return FALSE;
    return WriteString(text, static_cast<int>(length));
}

int CMemBuffer::WriteString(const char* text, int length) {
    // A negative length has no frame; writing it would only mislead the reader.
    if (length < 0) return FALSE;
    // Room for the whole frame first, so that a text that does not fit leaves no length behind.
    if (text != nullptr && !GrowFile(GetPosition() + 4 + static_cast<uint64_t>(length))) return FALSE;
    int32_t frame = length;
    if (Write(&frame, sizeof(frame)) != sizeof(frame)) return FALSE;
    if (length == 0) return TRUE;
    if (text == nullptr) return FALSE;
    unsigned count = static_cast<unsigned>(length);
    return Write(text, count) == count ? TRUE : FALSE;
}

int CMemBuffer::ReadStringEx(char** target, int offset, int limit) {
    if (target == nullptr) return FALSE;
    int32_t length = 0;
    if (Read(&length, sizeof(length)) != sizeof(length)) return FALSE;
    uint64_t position = GetPosition();
    uint64_t left = GetLength() > position ? GetLength() - position : 0;
    // A length that the rest of the stream cannot hold is refused before anything is allocated
    // or copied; the stream cannot be trusted past it, so it is consumed.
    if (length < 0 || static_cast<uint64_t>(length) > left) {
        Seek(0, 2);
        return FALSE;
    }
    unsigned count = static_cast<unsigned>(length);
    if (limit == -1 && count == 0) return TRUE;
    if (limit == -1 && offset == 0 && *target == nullptr) {
        *target = static_cast<char*>(GlobalAlloc(GMEM_ZEROINIT_FLAG, static_cast<unsigned long>(count) + 1));
    }
    if (*target == nullptr || offset < 0) {
        Seek(count, 1);
        return FALSE;
    }
    if (limit == -1) return Read(*target + offset, count) == count ? TRUE : FALSE;

    // A fixed field of limit bytes holds at most limit - 1 text bytes and its terminator. A
    // longer text is refused rather than cut (a cut path or name would pass for the real
    // one); the field is left empty and the text skipped, so the stream stays in step.
    unsigned room = limit > 0 ? static_cast<unsigned>(limit) - 1 : 0;
    char* field = *target + offset;
    if (count > room) {
        if (limit > 0) field[0] = '\0';
        Seek(count, 1);
        return FALSE;
    }
    unsigned got = Read(field, count);
    if (limit > 0) field[got] = '\0';
    return got == count ? TRUE : FALSE;
}

int CMemBuffer::WriteFieldString(const char* text, unsigned capacity) {
    size_t length = text == nullptr ? 0 : std::strlen(text);
    size_t room = capacity > 0 ? capacity - 1 : 0;
    size_t kept = length < room ? length : room;
    if (kept > 0x7FFFFFFF) return FALSE;
    return WriteString(text, static_cast<int>(kept));
}

int CMemBuffer::ReadString(char* buffer, int limit) { return ReadString(buffer, 0, limit); }

int CMemBuffer::ReadString(char* buffer, int offset, int limit) {
    if (buffer == nullptr) {
        // Nowhere to put the text, and no block to hand back: step over it.
        char* none = nullptr;
        return ReadStringEx(&none, offset, limit == -1 ? 0 : limit);
    }
    return ReadStringEx(&buffer, offset, limit);
}
