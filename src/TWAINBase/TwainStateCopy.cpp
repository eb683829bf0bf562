// The engine state copy between the service side and its scanning worker: a header that the
// broker writes and checks, then the fields of one direction in a fixed order and width.
//
// Each direction's field list is written once, as a walk over the engine that a stream policy
// drives: one policy counts the bytes, one writes them, one checks a received block without
// touching the engine, and one takes a checked block into the engine. Writer and reader can
// then never disagree on the order, and a load commits only what the check has passed, so a
// refused block leaves the engine as it was. The policies work on one run of memory that the
// stream hands out whole, so the 1,000-item lists and the source list cost no stream call per
// item; a copy is about 300 KB and goes both ways with every forwarded call.
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "Broker/Broker.h"
#include "BrevantaService/KSConfig.h"
#include "BrevantaService/KSLog.h"
#include "Pub/MemBuffer.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/WinTypes.h"
#include "TWAINBase/TwainBase.h"
#include "TWAINBase/TwainStateCopyPacking.h"

namespace {

constexpr unsigned kCopyGrowStep = 0x80000;
// The header is written first on its own, since its module path is known only once written.
constexpr unsigned kHeaderGrowStep = 0x1000;

// A memory stream that also hands out runs of its storage, to be filled or read in place.
class CCopyStream : public CMemBuffer {
public:
    using CMemBuffer::CMemBuffer;

    // count bytes of room at the position, taken as written; null when the room is not there.
    unsigned char* TakeRoom(unsigned count) {
        uint64_t end = static_cast<uint64_t>(m_nPosition) + count;
        if (end > m_nBufferSize && !GrowFile(end)) return nullptr;
        unsigned char* room = m_lpBuffer + m_nPosition;
        m_nPosition = static_cast<unsigned>(end);
        if (m_nPosition > m_nFileSize) m_nFileSize = m_nPosition;
        return room;
    }
    // Everything after the position, taken as read.
    const unsigned char* TakeRest(unsigned* count) {
        *count = m_nPosition < m_nFileSize ? m_nFileSize - m_nPosition : 0;
        const unsigned char* rest = m_lpBuffer + m_nPosition;
        m_nPosition += *count;
        return rest;
    }
};

// The bytes of a block field: the block's own size, or the engine's count of it when the
// engine keeps one (never more than the block holds). A block that cannot be locked counts as
// empty. Unlock afterwards.
struct SBlockSpan {
    void* handle;
    const unsigned char* bytes;
    int32_t length;

    SBlockSpan(void* block, const int32_t* count) : handle(block), bytes(nullptr), length(0) {
        if (block == nullptr) return;
        bytes = static_cast<const unsigned char*>(GlobalLock(block));
        if (bytes == nullptr) return;
        unsigned long size = GlobalSize(block);
        unsigned long wanted = count == nullptr ? size : (*count > 0 ? static_cast<unsigned long>(*count) : 0);
        if (wanted > size) wanted = size;
        length = wanted > 0x7FFFFFFFul ? 0x7FFFFFFF : static_cast<int32_t>(wanted);
    }
    ~SBlockSpan() {
        if (bytes != nullptr) GlobalUnlock(handle);
    }
    SBlockSpan(const SBlockSpan&) = delete;
    SBlockSpan& operator=(const SBlockSpan&) = delete;
};

// Policy: counts the bytes a walk writes.
class CCopySizer {
public:
    static constexpr bool kCommits = false;
    template <class T>
    T Scalar(T& value) {
        m_nBytes += sizeof(T);
        return value;
    }
    template <class T, size_t N>
    void Run(T (&)[N]) {
        m_nBytes += sizeof(T) * N;
    }
    template <size_t N>
    void Text(char (&)[N]) {
        m_nBytes += 4 + N;
    }
    template <class P>
    int32_t Block(P*& handle, int32_t* count = nullptr) {
        SBlockSpan span(handle, count);
        m_nBytes += 4 + static_cast<uint64_t>(span.length);
        return span.length;
    }
    void Require(bool) {}
    uint64_t Bytes() const { return m_nBytes; }

private:
    uint64_t m_nBytes = 0;
};

// Policy: writes into room the sizer has measured, so it cannot run short.
class CCopyWriter {
public:
    static constexpr bool kCommits = false;
    explicit CCopyWriter(unsigned char* room) : m_pAt(room) {}
    template <class T>
    T Scalar(T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        std::memcpy(m_pAt, &value, sizeof(T));
        m_pAt += sizeof(T);
        return value;
    }
    template <class T, size_t N>
    void Run(T (&items)[N]) {
        std::memcpy(m_pAt, items, sizeof items);
        m_pAt += sizeof items;
    }
    // The whole field, terminator and whatever follows it included, as the reader's field is.
    template <size_t N>
    void Text(char (&field)[N]) {
        int32_t length = static_cast<int32_t>(N);
        std::memcpy(m_pAt, &length, 4);
        std::memcpy(m_pAt + 4, field, N);
        m_pAt += 4 + N;
    }
    template <class P>
    int32_t Block(P*& handle, int32_t* count = nullptr) {
        SBlockSpan span(handle, count);
        std::memcpy(m_pAt, &span.length, 4);
        if (span.length > 0) std::memcpy(m_pAt + 4, span.bytes, static_cast<size_t>(span.length));
        m_pAt += 4 + static_cast<size_t>(span.length);
        return span.length;
    }
    void Require(bool) {}
    const unsigned char* At() const { return m_pAt; }

private:
    unsigned char* m_pAt;
};

// Policy: checks a received body without touching the engine: every fixed text has the length
// of its field, every block fits in what is left, every bound holds, and the body ends with
// the block. It keeps where each block's bytes lie for the commit.
class CCopyChecker {
public:
    static constexpr bool kCommits = false;
    struct SBlockView {
        const unsigned char* bytes;
        int32_t length;
    };

    CCopyChecker(const unsigned char* at, unsigned size) : m_pAt(at), m_nLeft(size) { m_Blocks.reserve(12); }

    template <class T>
    T Scalar(T&) {
        T value{};
        if (const unsigned char* at = Take(sizeof(T))) std::memcpy(&value, at, sizeof(T));
        return value;
    }
    template <class T, size_t N>
    void Run(T (&)[N]) {
        Take(sizeof(T) * N);
    }
    template <size_t N>
    void Text(char (&)[N]) {
        int32_t length = ReadLength();
        Require(length == static_cast<int32_t>(N));
        Take(N);
    }
    template <class P>
    int32_t Block(P*&, int32_t* = nullptr) {
        int32_t length = ReadLength();
        Require(length >= 0 && static_cast<uint32_t>(length) <= m_nLeft);
        if (!m_bOk) return 0;
        m_Blocks.push_back(SBlockView{Take(static_cast<unsigned>(length)), length});
        return length;
    }
    void Require(bool condition) {
        if (!condition) m_bOk = false;
    }
    bool Passed() const { return m_bOk && m_nLeft == 0; }
    const std::vector<SBlockView>& Blocks() const { return m_Blocks; }

private:
    const unsigned char* Take(size_t count) {
        if (!m_bOk || count > m_nLeft) {
            m_bOk = false;
            return nullptr;
        }
        const unsigned char* at = m_pAt;
        m_pAt += count;
        m_nLeft -= static_cast<unsigned>(count);
        return at;
    }
    int32_t ReadLength() {
        int32_t length = -1;
        if (const unsigned char* at = Take(4)) std::memcpy(&length, at, 4);
        return length;
    }

    const unsigned char* m_pAt;
    unsigned m_nLeft;
    bool m_bOk = true;
    std::vector<SBlockView> m_Blocks;
};

// The new blocks of a checked body, made before anything is committed so that a block that
// cannot be had refuses the load instead of leaving it half done. Those not handed to the
// engine are freed.
class CCopyBlocks {
public:
    explicit CCopyBlocks(const std::vector<CCopyChecker::SBlockView>& views) {
        m_Blocks.reserve(views.size());
        for (const CCopyChecker::SBlockView& view : views) {
            void* block = nullptr;
            if (view.length > 0) {
                block = GlobalAlloc(GMEM_ZEROINIT_FLAG, static_cast<unsigned long>(view.length));
                if (block == nullptr) {
                    m_bComplete = false;
                    return;
                }
                std::memcpy(block, view.bytes, static_cast<size_t>(view.length));
            }
            m_Blocks.push_back(block);
        }
    }
    ~CCopyBlocks() {
        for (size_t k = m_nTaken; k < m_Blocks.size(); ++k)
            if (m_Blocks[k] != nullptr) GlobalFree(m_Blocks[k]);
    }
    CCopyBlocks(const CCopyBlocks&) = delete;
    CCopyBlocks& operator=(const CCopyBlocks&) = delete;

    bool Complete() const { return m_bComplete; }
    void* TakeNext() { return m_Blocks[m_nTaken++]; }

private:
    std::vector<void*> m_Blocks;
    size_t m_nTaken = 0;
    bool m_bComplete = true;
};

// Policy: takes a checked body into the engine. Fixed texts end inside their fields.
class CCopyCommitter {
public:
    static constexpr bool kCommits = true;
    CCopyCommitter(const unsigned char* at, CCopyBlocks& blocks) : m_pAt(at), m_Blocks(blocks) {}

    template <class T>
    T Scalar(T& value) {
        std::memcpy(&value, m_pAt, sizeof(T));
        m_pAt += sizeof(T);
        return value;
    }
    template <class T, size_t N>
    void Run(T (&items)[N]) {
        std::memcpy(items, m_pAt, sizeof items);
        m_pAt += sizeof items;
    }
    template <size_t N>
    void Text(char (&field)[N]) {
        std::memcpy(field, m_pAt + 4, N);
        field[N - 1] = '\0';
        m_pAt += 4 + N;
    }
    // A block of length 0 leaves the field with no data, so no earlier transfer's bytes stay.
    template <class P>
    int32_t Block(P*& handle, int32_t* count = nullptr) {
        int32_t length = 0;
        std::memcpy(&length, m_pAt, 4);
        m_pAt += 4 + static_cast<size_t>(length);
        if (handle != nullptr) GlobalFree(handle);
        handle = static_cast<P*>(m_Blocks.TakeNext());
        if (count != nullptr) *count = length;
        return length;
    }
    void Require(bool) {}

private:
    const unsigned char* m_pAt;
    CCopyBlocks& m_Blocks;
};

template <class Io>
void Identity(Io& io, TW_IDENTITY& id) {
    io.Scalar(id.Id);
    io.Scalar(id.Version.MajorNum);
    io.Scalar(id.Version.MinorNum);
    io.Scalar(id.Version.Language);
    io.Scalar(id.Version.Country);
    io.Text(id.Version.Info);
    io.Scalar(id.ProtocolMajor);
    io.Scalar(id.ProtocolMinor);
    io.Scalar(id.SupportedGroups);
    io.Text(id.Manufacturer);
    io.Text(id.ProductFamily);
    io.Text(id.ProductName);
}

template <class Io>
void FileTransfer(Io& io, CTwainBase& e) {
    io.Text(e.m_SetupFileXfer.FileName);
    io.Scalar(e.m_SetupFileXfer.Format);
    io.Scalar(e.m_SetupFileXfer.VRefNum);
}

// The capability negotiation, the same in both directions.
template <class Io>
void CapabilityBlock(Io& io, CTwainBase& e) {
    io.Run(e.m_dItemValues);
    io.Run(e.m_ItemFrames);
    for (auto& item : e.m_szItemStrings) io.Text(item);
    io.Scalar(e.m_dValue);
    io.Text(e.m_szValue);
    io.Scalar(e.m_FrameValue);
    io.Scalar(e.m_Capability.Cap);
    io.Scalar(e.m_Capability.ConType);
    io.Scalar(e.m_nItemType);
    io.Scalar(e.m_Range.itemType);
    io.Scalar(e.m_Range.minValue);
    io.Scalar(e.m_Range.maxValue);
    io.Scalar(e.m_Range.stepSize);
    io.Scalar(e.m_Range.defaultValue);
    io.Scalar(e.m_Range.currentValue);
    io.Scalar(e.m_ArrayHeader.numItems);
    io.Scalar(e.m_ArrayHeader.itemType);
    io.Scalar(e.m_EnumHeader.itemType);
    io.Scalar(e.m_EnumHeader.numItems);
    io.Scalar(e.m_EnumHeader.currentIndex);
    io.Scalar(e.m_EnumHeader.defaultIndex);
    io.Scalar(e.m_nTransferMode);
}

// From the service side to the worker: the page's settings.
template <class Io>
void ServerBody(Io& io, CTwainBase& e) {
    int32_t logSwitch = g_enumLogLevel;
    io.Scalar(logSwitch);
    if constexpr (Io::kCommits) {
        // A value outside 0 to 2 keeps the worker's switch and sets the error; the load goes on.
        e.SetLogLevel(logSwitch >= 0 && logSwitch <= 2 ? static_cast<short>(logSwitch) : -1);
    }
    io.Scalar(e.m_bIfDisableSourceAfterAcquire);
    io.Scalar(e.m_bIfModalUI);
    io.Scalar(e.m_bIfShowUI);
    Identity(io, e.m_AppId);
    Identity(io, e.m_SourceId);
    Identity(io, e.m_DefaultSourceId);
    io.Scalar(e.m_Frame);
    FileTransfer(io, e);
    CapabilityBlock(io, e);
    io.Scalar(e.m_bIfUseTwainDSM);
    io.Block(e.m_hCustomDSData, &e.m_nCustomDSDataLength);
    io.Scalar(e.m_nSourceIndex);
    io.Scalar(e.m_bIfDeleteFileFromTWAINCameraAfterAcquire);
    io.Scalar(e.m_nImageCaptureDriverType);
    int32_t eventMask = e.m_nAcquireEventFire;
    io.Scalar(eventMask);
    if constexpr (Io::kCommits) e.SetAcquireEventFire(eventMask);
}

// From the worker to the service side: the session's state and the last transfer's results.
template <class Io>
void ClientBody(Io& io, CTwainBase& e) {
    io.Scalar(e.m_nPendingXfers);
    Identity(io, e.m_AppId);
    Identity(io, e.m_SourceId);
    Identity(io, e.m_DefaultSourceId);
    io.Scalar(e.m_Frame);
    FileTransfer(io, e);
    io.Scalar(e.m_ImageLayout.frame);
    io.Scalar(e.m_ImageLayout.documentNumber);
    io.Scalar(e.m_ImageLayout.pageNumber);
    io.Scalar(e.m_ImageLayout.frameNumber);
    CTwainBase::tagBLUE_IMAGEINFO& info = e.m_ImageInfo;
    io.Scalar(info.xResolution);
    io.Scalar(info.yResolution);
    io.Scalar(info.imageWidth);
    io.Scalar(info.imageLength);
    io.Scalar(info.samplesPerPixel);
    io.Run(info.bitsPerSample);
    io.Scalar(info.bitsPerPixel);
    io.Scalar(info.planar);
    io.Scalar(info.pixelType);
    io.Scalar(info.compression);
    CapabilityBlock(io, e);
    io.Scalar(e.m_nErrorCode);
    int32_t transferState = e.m_nTransferState.load();
    io.Scalar(transferState);
    if constexpr (Io::kCommits) e.m_nTransferState.store(transferState);
    io.Scalar(e.m_bSourceEnabled);
    int16_t sources = io.Scalar(e.m_nSourceCount);
    io.Require(sources >= 0 && sources <= CTwainBase::kMaxSources);
    for (TW_IDENTITY& source : e.m_SourceList) Identity(io, source);
    io.Scalar(e.m_bSourceManagerOpen);
    io.Scalar(e.m_bSourceOpen);

    // Barcode values and texts are read by barcode index below the count: every list and the
    // text block must hold that many, or be absent.
    int32_t barcodes = io.Scalar(e.m_nBarcodeCount);
    io.Require(barcodes >= 0 && barcodes <= CTwainBase::kMaxBarcodes);
    for (CTwainBase::SBarcodeInfo& list : e.m_BarcodeInfo) {
        int32_t count = io.Scalar(list.m_nCount);
        int32_t bytes = io.Block(list.m_pValues);
        io.Require(count >= 0 && count <= barcodes && static_cast<int64_t>(count) * 4 <= bytes);
    }
    int32_t textBytes = io.Block(e.m_pBarcodeText);
    io.Require(textBytes == 0 || textBytes >= static_cast<int64_t>(barcodes) * CTwainBase::kBarcodeTextSlot);
    if constexpr (Io::kCommits) {
        if (e.m_pBarcodeText != nullptr)
            for (int32_t slot = 0; slot < barcodes; ++slot)
                e.m_pBarcodeText[(static_cast<size_t>(slot) + 1) * CTwainBase::kBarcodeTextSlot - 1] = '\0';
    }
    io.Scalar(e.m_nMagneticDataType);
    io.Block(e.m_hMagneticData);
    io.Block(e.m_hCustomDSData, &e.m_nCustomDSDataLength);
    io.Scalar(e.m_bIfDeleteFileFromTWAINCameraAfterAcquire);
    io.Scalar(e.m_nImageCaptureDriverType);
}

// The header fields that reading a header writes into the broker, kept to be put back when
// the block is refused.
class CBrokerHeaderFields {
public:
    explicit CBrokerHeaderFields(const CBroker& broker)
        : m_hClientWnd(broker.m_hBrokerClientWnd), m_hTwainWnd(broker.m_hTwainWnd), m_bWebcam(broker.m_bWebcam) {
        std::memcpy(m_szBrokerId, broker.m_szBrokerId, sizeof m_szBrokerId);
        std::memcpy(m_szModulePath, broker.m_szModulePath, sizeof m_szModulePath);
    }
    void RestoreTo(CBroker& broker) const {
        std::memcpy(broker.m_szBrokerId, m_szBrokerId, sizeof m_szBrokerId);
        std::memcpy(broker.m_szModulePath, m_szModulePath, sizeof m_szModulePath);
        broker.m_hBrokerClientWnd = m_hClientWnd;
        broker.m_hTwainWnd = m_hTwainWnd;
        broker.m_bWebcam = m_bWebcam;
    }

private:
    char m_szBrokerId[CBroker::kTextField];
    char m_szModulePath[CBroker::kTextField];
    int32_t m_hClientWnd;
    int32_t m_hTwainWnd;
    bool m_bWebcam;
};

// Plain copies up to this length are made in memory a thread keeps; a copy is about 300 KB.
constexpr size_t kKeptPlainCopy = 4u << 20;

// A copy about to be saved: its header, written once, whose length field already holds the
// whole plain copy's length, and the lengths of the copy and its body.
struct SCopyPlan {
    std::vector<unsigned char> header;
    uint64_t total = 0;
    uint64_t body = 0;
};

// Header with the value and webcam byte 0; the body's length from the sizer.
template <class Walk>
bool PlanCopy(CTwainBase& e, int value, Walk walk, SCopyPlan* plan) {
    if (e.m_pBroker == nullptr) return false;
    CMemBuffer header(kHeaderGrowStep);
    if (!e.m_pBroker->WriteCopyHeader(&header, value, 0)) return false;
    auto headerBytes = static_cast<unsigned>(header.GetLength());
    header.Seek(0, 0);

    CCopySizer sizer;
    walk(sizer, e);
    plan->body = sizer.Bytes();
    plan->total = headerBytes + sizer.Bytes();
    if (plan->total > 0xFFFFFFFFu || headerBytes < 8) return false;
    plan->header.resize(headerBytes);
    if (header.Read(plan->header.data(), headerBytes) != headerBytes) return false;
    // What the broker's finishing write puts at the start of a whole plain copy.
    std::memcpy(plan->header.data(), &plan->total, 8);
    return true;
}

// The plain copy in one block of exactly its length.
template <class Walk>
void* WritePlainCopy(CTwainBase& e, const SCopyPlan& plan, Walk walk) {
    // The block is made at its final size, so that handing it out needs no further copy.
    auto* block = static_cast<unsigned char*>(GlobalAlloc(0, static_cast<unsigned long>(plan.total)));
    if (block == nullptr) return nullptr;
    CCopyStream stream(block, static_cast<unsigned>(plan.total), TRUE, kCopyGrowStep);
    auto const headerBytes = static_cast<unsigned>(plan.header.size());
    unsigned char* headerRoom = stream.TakeRoom(headerBytes);
    unsigned char* bodyRoom = stream.TakeRoom(static_cast<unsigned>(plan.body));
    if (headerRoom == nullptr || bodyRoom == nullptr) return nullptr;
    std::memcpy(headerRoom, plan.header.data(), headerBytes);
    CCopyWriter writer(bodyRoom);
    walk(writer, e);
    if (writer.At() != bodyRoom + plan.body || !e.m_pBroker->FinishWrite(&stream)) return nullptr;
    if (stream.GetLength() != plan.total) return nullptr;
    return stream.Detach();
}

// The packed form of the plain copy, which is written into memory the thread keeps for the next
// copy (it stays in the cache and needs no block of its own); the plain copy itself where it
// would not pack, as PackStateCopy answers for it.
template <class Walk>
void* WritePackedCopy(CTwainBase& e, const SCopyPlan& plan, Walk walk) {
    if (!IsStateCopyLengthPacked(plan.total) || plan.total > kKeptPlainCopy) return PackStateCopy(WritePlainCopy(e, plan, walk));
    thread_local std::vector<unsigned char> plain;
    thread_local std::vector<unsigned char> tokens;
    void* block = nullptr;
    try {
        plain.resize(plan.total);
        std::memcpy(plain.data(), plan.header.data(), plan.header.size());
        CCopyWriter writer(plain.data() + plan.header.size());
        walk(writer, e);
        tokens.clear();
        if (PackZeroRuns(plain.data(), plain.size(), PackedTokenLimit(plain.size()), &tokens))
            block = MakePackedStateCopy(plain.size(), tokens);
    } catch (const std::bad_alloc&) {
        block = nullptr;
    }
    if (tokens.capacity() > (1u << 20)) std::vector<unsigned char>().swap(tokens);
    return block != nullptr ? block : WritePlainCopy(e, plan, walk);
}

template <class Walk>
void* SaveCopy(CTwainBase& e, int value, Walk walk, bool packed) {
    SCopyPlan plan;
    if (!PlanCopy(e, value, walk, &plan)) return nullptr;
    return packed ? WritePackedCopy(e, plan, walk) : WritePlainCopy(e, plan, walk);
}

// Checks the header and the whole body, then takes it into the engine; a refused block leaves
// the engine and the broker as they were. A plain copy only: the packed form's mark is no length.
template <class Walk>
bool LoadPlainCopy(CTwainBase& e, void* block, unsigned size, Walk walk) {
    if (block == nullptr || e.m_pBroker == nullptr) return false;
    CCopyStream stream(static_cast<unsigned char*>(block), size, FALSE, 0);
    CBrokerHeaderFields saved(*e.m_pBroker);
    int value = 0;
    signed char cancel = 0;
    // No writer of this system makes a webcam body, and it has no layout here to read.
    if (!e.m_pBroker->ReadCopyHeader(&stream, value, cancel) || e.m_pBroker->m_bWebcam) {
        saved.RestoreTo(*e.m_pBroker);
        return false;
    }
    unsigned bodyBytes = 0;
    const unsigned char* body = stream.TakeRest(&bodyBytes);
    CCopyChecker checker(body, bodyBytes);
    walk(checker, e);
    bool passed = checker.Passed();
    if (!passed && g_enumLogLevel) Log(0, "Engine state copy refused, %u body bytes\r\n", bodyBytes);
    if (passed) {
        CCopyBlocks blocks(checker.Blocks());
        passed = blocks.Complete();
        if (passed) {
            CCopyCommitter committer(body, blocks);
            walk(committer, e);
        }
    }
    if (!passed) saved.RestoreTo(*e.m_pBroker);
    return passed;
}

// A packed copy loads as the plain copy it stands for, made in memory the thread keeps for the
// next one. That memory is kept all zero between copies, so only the literal bytes are written
// into it, and afterwards cleared again: a copy's zeros (nearly all of it) cost nothing here.
template <class Walk>
bool LoadPackedCopy(CTwainBase& e, void* block, unsigned size, Walk walk) {
    if (e.m_pBroker == nullptr) return false;
    thread_local std::vector<SZeroRun> runs;
    thread_local std::vector<unsigned char> zeros;
    uint32_t plainLength = 0;
    bool loaded = ReadPackedStateCopy(block, size, &plainLength, &runs);
    if (!loaded && g_enumLogLevel) Log(0, "Engine state copy refused, %u packed bytes\r\n", size);
    if (loaded && plainLength > kKeptPlainCopy) {
        std::vector<unsigned char> plain;
        loaded = UnpackStateCopy(block, size, &plain) && LoadPlainCopy(e, plain.data(), plainLength, walk);
    } else if (loaded) {
        try {
            // Grown with zeros; cut, it keeps only zeros.
            zeros.resize(plainLength);
        } catch (const std::bad_alloc&) {
            loaded = false;
        }
        if (loaded) {
            CZeroRunLiterals literals(runs, zeros.data());
            loaded = LoadPlainCopy(e, zeros.data(), plainLength, walk);
        }
    }
    if (runs.capacity() > (1u << 16)) std::vector<SZeroRun>().swap(runs);
    return loaded;
}

// Either form of a copy (see TwainStateCopyPacking.h).
template <class Walk>
bool LoadCopy(CTwainBase& e, void* block, unsigned size, Walk walk) {
    if (!IsPackedStateCopy(block, size)) return LoadPlainCopy(e, block, size, walk);
    return LoadPackedCopy(e, block, size, walk);
}

struct SServerWalk {
    template <class Io>
    void operator()(Io& io, CTwainBase& e) const {
        ServerBody(io, e);
    }
};

struct SClientWalk {
    template <class Io>
    void operator()(Io& io, CTwainBase& e) const {
        ClientBody(io, e);
    }
};

} // namespace

void* CTwainBase::SaveTwainBaseforServer() { return SaveCopy(*this, 0, SServerWalk{}, false); }

void* CTwainBase::SavePackedTwainBaseforServer() { return SaveCopy(*this, 0, SServerWalk{}, true); }

bool CTwainBase::LoadTwainBaseforServer(void* block, unsigned size) {
    SetErrorCode(0);
    if (!LoadCopy(*this, block, size, SServerWalk{})) return false;
    m_bIfScanInThread = 0;
    m_pBroker->SetBrokerProcessType(BrokerProcessDefault);
    return true;
}

namespace {

// The magnetic data goes back once; the next copy carries none unless a transfer brings more.
void* SaveClientCopy(CTwainBase& e, int sequence, bool packed) {
    void* block = SaveCopy(e, sequence, SClientWalk{}, packed);
    if (block != nullptr && e.m_hMagneticData != nullptr) {
        GlobalFree(e.m_hMagneticData);
        e.m_hMagneticData = nullptr;
    }
    return block;
}

} // namespace

void* CTwainBase::SaveTwainBaseforClient(int sequence) { return SaveClientCopy(*this, sequence, false); }

void* CTwainBase::SavePackedTwainBaseforClient(int sequence) { return SaveClientCopy(*this, sequence, true); }

bool CTwainBase::LoadTwainBaseforClient(void* block, unsigned size) {
    return LoadCopy(*this, block, size, SClientWalk{});
}
