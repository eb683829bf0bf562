// The engine state copy between two engines of this process, one standing for the service side
// and one for its worker: sizes from the layout tables, round trips of random states, an
// independent Python decoder, and a table of refused blocks that must leave the reader as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <utility>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Broker/Broker.h"
#include "BrevantaService/KSLog.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/Util.h"
#include "TWAINBase/TwainBase.h"
#include "TWAINBase/TwainStateCopyPacking.h"
#include "tests/TWAINBase/SessionTestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Sizes taken from the layout tables, not from our writer.
constexpr size_t kIdentity = 4 + (8 + 4 + 34) + 2 + 2 + 4 + 3 * (4 + 34);
constexpr size_t kCapabilityBlock =
    8000 + 1000 * 16 + 1000 * (4 + 256) + 8 + (4 + 256) + 16 + 2 + 2 + 2 + (4 + 5 * 8) + 4 + 2 + 2 + 4 + 4 + 4 + 2;
static_assert(kIdentity == 172 && kCapabilityBlock == 284356);
// Header up to the module path's text, and after it.
constexpr size_t kHeaderBeforePath = 8 + (4 + 36) + (4 + 36) + 4 + 4 + 4;
constexpr size_t kHeaderAfterPath = 1 + 4 + 1;
// Body offsets of the worker's copy.
constexpr size_t kClientCapability = 2 + 3 * kIdentity + 16 + (4 + 256) + 2 + 2 + 28 + 41;
constexpr size_t kClientItemStrings = kClientCapability + 8000 + 16000;
constexpr size_t kClientSourceCount = kClientCapability + kCapabilityBlock + 4 + 4 + 1;
constexpr size_t kClientBarcodes = kClientSourceCount + 2 + 128 * kIdentity + 1 + 1;
// Body offsets of the service side's copy.
constexpr size_t kServerFileName = 4 + 3 + 3 * kIdentity + 16;
constexpr size_t kServerCustomData = kServerFileName + (4 + 256) + 2 + 2 + kCapabilityBlock + 1;

std::string ModulePath() {
    char folder[1024] = {};
    CUtil::GetDllPath(folder);
    return std::string(folder) + "ArvoBrevantaCtrl.dll";
}

size_t HeaderBytes() { return kHeaderBeforePath + ModulePath().size() + kHeaderAfterPath; }

template <class T>
T At(const Bytes& bytes, size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

template <class T>
void Put(Bytes& bytes, size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

void SetTotal(Bytes& bytes) { Put<uint64_t>(bytes, 0, bytes.size()); }

// The bytes of a memory block, which is freed.
Bytes TakeBlock(void* block) {
    if (block == nullptr) return {};
    auto* bytes = static_cast<unsigned char*>(block);
    Bytes copy(bytes, bytes + GlobalSize(block));
    GlobalFree(block);
    return copy;
}

Bytes BlockBytes(const void* block) {
    if (block == nullptr) return {};
    auto* bytes = static_cast<const unsigned char*>(GlobalLock(const_cast<void*>(block)));
    Bytes copy(bytes, bytes + GlobalSize(const_cast<void*>(block)));
    GlobalUnlock(const_cast<void*>(block));
    return copy;
}

void* NewBlock(const Bytes& bytes) {
    void* block = GlobalAlloc(0, bytes.size());
    if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
    return block;
}

class Random {
public:
    explicit Random(unsigned seed) : m_Engine(seed) {}
    template <class T>
    T Value() {
        T value;
        unsigned char* bytes = reinterpret_cast<unsigned char*>(&value);
        for (size_t k = 0; k < sizeof value; ++k) bytes[k] = static_cast<unsigned char>(m_Engine());
        return value;
    }
    int Below(int limit) { return static_cast<int>(m_Engine() % static_cast<unsigned>(limit)); }
    // A text of the field's full length with random bytes after nothing: every byte is printable,
    // the last is the terminator.
    template <size_t N>
    void Text(char (&field)[N]) {
        for (size_t k = 0; k + 1 < N; ++k) field[k] = static_cast<char>('!' + Below(94));
        field[N - 1] = '\0';
    }
    Bytes Run(size_t count) {
        Bytes bytes(count);
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(m_Engine());
        return bytes;
    }

private:
    std::mt19937 m_Engine;
};

struct SFill {
    size_t customBytes = 100 * 1024;
    size_t magneticBytes = 700;
    int barcodes = 6;
};

void FillIdentity(Random& r, TW_IDENTITY& id) {
    id.Id = r.Value<uint32_t>();
    id.Version.MajorNum = r.Value<uint16_t>();
    id.Version.MinorNum = r.Value<uint16_t>();
    id.Version.Language = r.Value<uint16_t>();
    id.Version.Country = r.Value<uint16_t>();
    r.Text(id.Version.Info);
    id.ProtocolMajor = r.Value<uint16_t>();
    id.ProtocolMinor = r.Value<uint16_t>();
    id.SupportedGroups = r.Value<uint32_t>();
    r.Text(id.Manufacturer);
    r.Text(id.ProductFamily);
    r.Text(id.ProductName);
}

CTwainBase::BLUE_FRAME Frame(Random& r) {
    return {r.Value<float>(), r.Value<float>(), r.Value<float>(), r.Value<float>()};
}

void ReplaceBlock(void*& block, const Bytes& bytes) {
    if (block) GlobalFree(block);
    block = bytes.empty() ? nullptr : NewBlock(bytes);
}

// Gives every field that travels in either direction a random value; the same seed gives the
// same state, broker included.
void Fill(CTwainBase& e, unsigned seed, const SFill& fill = {}) {
    Random r(seed);
    e.m_bIfDisableSourceAfterAcquire = r.Value<signed char>();
    e.m_bIfModalUI = r.Value<signed char>();
    e.m_bIfShowUI = r.Value<signed char>();
    FillIdentity(r, e.m_AppId);
    FillIdentity(r, e.m_SourceId);
    FillIdentity(r, e.m_DefaultSourceId);
    e.m_Frame = Frame(r);
    r.Text(e.m_SetupFileXfer.FileName);
    e.m_SetupFileXfer.Format = r.Value<uint16_t>();
    e.m_SetupFileXfer.VRefNum = r.Value<int16_t>();
    for (double& v : e.m_dItemValues) v = r.Value<double>();
    for (auto& f : e.m_ItemFrames) f = Frame(r);
    for (auto& s : e.m_szItemStrings) r.Text(s);
    e.m_dValue = r.Value<double>();
    r.Text(e.m_szValue);
    e.m_FrameValue = Frame(r);
    e.m_Capability.Cap = r.Value<uint16_t>();
    e.m_Capability.ConType = r.Value<uint16_t>();
    e.m_nItemType = r.Value<uint16_t>();
    e.m_Range = {r.Value<int32_t>(), r.Value<double>(), r.Value<double>(), r.Value<double>(), r.Value<double>(),
                 r.Value<double>()};
    e.m_ArrayHeader.numItems = r.Value<int32_t>();
    e.m_ArrayHeader.itemType = r.Value<uint16_t>();
    e.m_EnumHeader.itemType = r.Value<uint16_t>();
    e.m_EnumHeader.numItems = r.Value<int32_t>();
    e.m_EnumHeader.currentIndex = r.Value<int32_t>();
    e.m_EnumHeader.defaultIndex = r.Value<int32_t>();
    e.m_nTransferMode = r.Value<uint16_t>();
    e.m_bIfUseTwainDSM = r.Value<signed char>();
    ReplaceBlock(e.m_hCustomDSData, r.Run(fill.customBytes));
    e.m_nCustomDSDataLength = static_cast<int32_t>(fill.customBytes);
    e.m_nSourceIndex = r.Value<int32_t>();
    e.m_bIfDeleteFileFromTWAINCameraAfterAcquire = r.Value<signed char>();
    e.m_nImageCaptureDriverType = r.Value<int32_t>();
    e.m_nAcquireEventFire = r.Value<int32_t>();

    e.m_nPendingXfers = r.Value<int16_t>();
    e.m_ImageLayout = {Frame(r), r.Value<int32_t>(), r.Value<int32_t>(), r.Value<int32_t>()};
    CTwainBase::tagBLUE_IMAGEINFO& info = e.m_ImageInfo;
    info.xResolution = r.Value<float>();
    info.yResolution = r.Value<float>();
    info.imageWidth = r.Value<int32_t>();
    info.imageLength = r.Value<int32_t>();
    info.samplesPerPixel = r.Value<int16_t>();
    for (int16_t& b : info.bitsPerSample) b = r.Value<int16_t>();
    info.bitsPerPixel = r.Value<int16_t>();
    info.planar = r.Value<uint8_t>();
    info.pixelType = r.Value<int16_t>();
    info.compression = r.Value<int16_t>();
    e.m_nErrorCode = r.Value<int32_t>();
    e.m_nTransferState = r.Value<int32_t>();
    e.m_bSourceEnabled = r.Value<signed char>();
    e.m_nSourceCount = static_cast<int16_t>(r.Below(129));
    for (TW_IDENTITY& id : e.m_SourceList) FillIdentity(r, id);
    e.m_bSourceManagerOpen = r.Value<signed char>();
    e.m_bSourceOpen = r.Value<signed char>();
    e.FreeImageExtInfo();
    e.m_nBarcodeCount = fill.barcodes;
    for (CTwainBase::SBarcodeInfo& list : e.m_BarcodeInfo) {
        list.m_nCount = fill.barcodes > 0 ? 1 + r.Below(fill.barcodes) : 0;
        void* block = nullptr;
        if (fill.barcodes > 0) ReplaceBlock(block, r.Run(4u * static_cast<unsigned>(fill.barcodes)));
        list.m_pValues = static_cast<int32_t*>(block);
    }
    if (fill.barcodes > 0) {
        Bytes text(static_cast<size_t>(fill.barcodes) * CTwainBase::kBarcodeTextSlot, 0);
        for (int k = 0; k < fill.barcodes; ++k)
            std::snprintf(reinterpret_cast<char*>(text.data()) + k * CTwainBase::kBarcodeTextSlot, 64,
                          "BARCODE-%d-%u", k, seed);
        void* block = nullptr;
        ReplaceBlock(block, text);
        e.m_pBarcodeText = static_cast<char*>(block);
    }
    e.m_nMagneticDataType = r.Value<int16_t>();
    ReplaceBlock(e.m_hMagneticData, r.Run(fill.magneticBytes));

    CBroker& b = *e.m_pBroker;
    // A UUID text of the broker's own form, 36 characters.
    std::snprintf(b.m_szBrokerId, sizeof b.m_szBrokerId, "%08x-0000-4000-8000-%012u", seed, seed);
    std::snprintf(b.m_szModulePath, sizeof b.m_szModulePath, "/module/of/%u", seed);
    b.m_hBrokerClientWnd = r.Value<int32_t>();
    b.m_hTwainWnd = r.Value<int32_t>();
    b.m_bWebcam = false;
}

std::unique_ptr<CTwainBase> MakeEngine() {
    auto engine = std::make_unique<CTwainBase>();
    engine->m_pBroker->Init(engine.get(), nullptr, nullptr);
    return engine;
}

std::unique_ptr<CTwainBase> MakeEngine(unsigned seed, const SFill& fill = {}) {
    auto engine = MakeEngine();
    Fill(*engine, seed, fill);
    return engine;
}

#define EXPECT_SAME_BYTES(a, b) EXPECT_EQ(std::memcmp(&(a), &(b), sizeof(a)), 0) << #a

void ExpectSameIdentity(const TW_IDENTITY& a, const TW_IDENTITY& b) {
    EXPECT_EQ(a.Id, b.Id);
    EXPECT_EQ(a.Version.MajorNum, b.Version.MajorNum);
    EXPECT_EQ(a.Version.MinorNum, b.Version.MinorNum);
    EXPECT_EQ(a.Version.Language, b.Version.Language);
    EXPECT_EQ(a.Version.Country, b.Version.Country);
    EXPECT_SAME_BYTES(a.Version.Info, b.Version.Info);
    EXPECT_EQ(a.ProtocolMajor, b.ProtocolMajor);
    EXPECT_EQ(a.ProtocolMinor, b.ProtocolMinor);
    EXPECT_EQ(a.SupportedGroups, b.SupportedGroups);
    EXPECT_SAME_BYTES(a.Manufacturer, b.Manufacturer);
    EXPECT_SAME_BYTES(a.ProductFamily, b.ProductFamily);
    EXPECT_SAME_BYTES(a.ProductName, b.ProductName);
}

void ExpectSameCapabilities(const CTwainBase& a, const CTwainBase& b) {
    EXPECT_SAME_BYTES(a.m_dItemValues, b.m_dItemValues);
    EXPECT_SAME_BYTES(a.m_ItemFrames, b.m_ItemFrames);
    EXPECT_SAME_BYTES(a.m_szItemStrings, b.m_szItemStrings);
    EXPECT_SAME_BYTES(a.m_dValue, b.m_dValue);
    EXPECT_SAME_BYTES(a.m_szValue, b.m_szValue);
    EXPECT_SAME_BYTES(a.m_FrameValue, b.m_FrameValue);
    EXPECT_EQ(a.m_Capability.Cap, b.m_Capability.Cap);
    EXPECT_EQ(a.m_Capability.ConType, b.m_Capability.ConType);
    EXPECT_EQ(a.m_nItemType, b.m_nItemType);
    EXPECT_EQ(a.m_Range.itemType, b.m_Range.itemType);
    EXPECT_SAME_BYTES(a.m_Range.minValue, b.m_Range.minValue);
    EXPECT_SAME_BYTES(a.m_Range.maxValue, b.m_Range.maxValue);
    EXPECT_SAME_BYTES(a.m_Range.stepSize, b.m_Range.stepSize);
    EXPECT_SAME_BYTES(a.m_Range.defaultValue, b.m_Range.defaultValue);
    EXPECT_SAME_BYTES(a.m_Range.currentValue, b.m_Range.currentValue);
    EXPECT_EQ(a.m_ArrayHeader.numItems, b.m_ArrayHeader.numItems);
    EXPECT_EQ(a.m_ArrayHeader.itemType, b.m_ArrayHeader.itemType);
    EXPECT_EQ(a.m_EnumHeader.itemType, b.m_EnumHeader.itemType);
    EXPECT_EQ(a.m_EnumHeader.numItems, b.m_EnumHeader.numItems);
    EXPECT_EQ(a.m_EnumHeader.currentIndex, b.m_EnumHeader.currentIndex);
    EXPECT_EQ(a.m_EnumHeader.defaultIndex, b.m_EnumHeader.defaultIndex);
    EXPECT_EQ(a.m_nTransferMode, b.m_nTransferMode);
}

void ExpectSameCommon(const CTwainBase& a, const CTwainBase& b) {
    ExpectSameIdentity(a.m_AppId, b.m_AppId);
    ExpectSameIdentity(a.m_SourceId, b.m_SourceId);
    ExpectSameIdentity(a.m_DefaultSourceId, b.m_DefaultSourceId);
    EXPECT_SAME_BYTES(a.m_Frame, b.m_Frame);
    EXPECT_SAME_BYTES(a.m_SetupFileXfer.FileName, b.m_SetupFileXfer.FileName);
    EXPECT_EQ(a.m_SetupFileXfer.Format, b.m_SetupFileXfer.Format);
    EXPECT_EQ(a.m_SetupFileXfer.VRefNum, b.m_SetupFileXfer.VRefNum);
    ExpectSameCapabilities(a, b);
    EXPECT_EQ(BlockBytes(a.m_hCustomDSData), BlockBytes(b.m_hCustomDSData));
    EXPECT_EQ(a.m_nCustomDSDataLength, b.m_nCustomDSDataLength);
    EXPECT_EQ(a.m_bIfDeleteFileFromTWAINCameraAfterAcquire, b.m_bIfDeleteFileFromTWAINCameraAfterAcquire);
    EXPECT_EQ(a.m_nImageCaptureDriverType, b.m_nImageCaptureDriverType);
}

// The fields of the service side's copy.
void ExpectSameServerFields(const CTwainBase& a, const CTwainBase& b) {
    ExpectSameCommon(a, b);
    EXPECT_EQ(a.m_bIfDisableSourceAfterAcquire, b.m_bIfDisableSourceAfterAcquire);
    EXPECT_EQ(a.m_bIfModalUI, b.m_bIfModalUI);
    EXPECT_EQ(a.m_bIfShowUI, b.m_bIfShowUI);
    EXPECT_EQ(a.m_bIfUseTwainDSM, b.m_bIfUseTwainDSM);
    EXPECT_EQ(a.m_nSourceIndex, b.m_nSourceIndex);
    EXPECT_EQ(a.m_nAcquireEventFire, b.m_nAcquireEventFire);
}

// The fields of the worker's copy; the magnetic data as the writer had it before it let go.
void ExpectSameClientFields(const CTwainBase& a, const CTwainBase& b, const Bytes& magnetic) {
    ExpectSameCommon(a, b);
    EXPECT_EQ(a.m_nPendingXfers, b.m_nPendingXfers);
    EXPECT_SAME_BYTES(a.m_ImageLayout.frame, b.m_ImageLayout.frame);
    EXPECT_EQ(a.m_ImageLayout.documentNumber, b.m_ImageLayout.documentNumber);
    EXPECT_EQ(a.m_ImageLayout.pageNumber, b.m_ImageLayout.pageNumber);
    EXPECT_EQ(a.m_ImageLayout.frameNumber, b.m_ImageLayout.frameNumber);
    const auto& x = a.m_ImageInfo;
    const auto& y = b.m_ImageInfo;
    EXPECT_SAME_BYTES(x.xResolution, y.xResolution);
    EXPECT_SAME_BYTES(x.yResolution, y.yResolution);
    EXPECT_EQ(x.imageWidth, y.imageWidth);
    EXPECT_EQ(x.imageLength, y.imageLength);
    EXPECT_EQ(x.samplesPerPixel, y.samplesPerPixel);
    EXPECT_SAME_BYTES(x.bitsPerSample, y.bitsPerSample);
    EXPECT_EQ(x.bitsPerPixel, y.bitsPerPixel);
    EXPECT_EQ(x.planar, y.planar);
    EXPECT_EQ(x.pixelType, y.pixelType);
    EXPECT_EQ(x.compression, y.compression);
    EXPECT_EQ(a.m_nErrorCode, b.m_nErrorCode);
    EXPECT_EQ(a.m_nTransferState.load(), b.m_nTransferState.load());
    EXPECT_EQ(a.m_bSourceEnabled, b.m_bSourceEnabled);
    EXPECT_EQ(a.m_nSourceCount, b.m_nSourceCount);
    for (int k = 0; k < CTwainBase::kMaxSources; ++k) ExpectSameIdentity(a.m_SourceList[k], b.m_SourceList[k]);
    EXPECT_EQ(a.m_bSourceManagerOpen, b.m_bSourceManagerOpen);
    EXPECT_EQ(a.m_bSourceOpen, b.m_bSourceOpen);
    EXPECT_EQ(a.m_nBarcodeCount, b.m_nBarcodeCount);
    for (int k = 0; k < CTwainBase::kBarcodeLists; ++k) {
        EXPECT_EQ(a.m_BarcodeInfo[k].m_nCount, b.m_BarcodeInfo[k].m_nCount) << k;
        EXPECT_EQ(BlockBytes(a.m_BarcodeInfo[k].m_pValues), BlockBytes(b.m_BarcodeInfo[k].m_pValues)) << k;
    }
    EXPECT_EQ(BlockBytes(a.m_pBarcodeText), BlockBytes(b.m_pBarcodeText));
    EXPECT_EQ(a.m_nMagneticDataType, b.m_nMagneticDataType);
    EXPECT_EQ(BlockBytes(b.m_hMagneticData), magnetic);
}

void ExpectSameBroker(const CBroker& a, const CBroker& b) {
    EXPECT_STREQ(a.m_szBrokerId, b.m_szBrokerId);
    EXPECT_STREQ(a.m_szModulePath, b.m_szModulePath);
    EXPECT_EQ(a.m_hBrokerClientWnd, b.m_hBrokerClientWnd);
    EXPECT_EQ(a.m_hTwainWnd, b.m_hTwainWnd);
    EXPECT_EQ(a.m_bWebcam, b.m_bWebcam);
    EXPECT_EQ(a.m_enumProcessType, b.m_enumProcessType);
}

// Everything a load may touch, against an engine filled alike that was never loaded.
void ExpectUnchanged(const CTwainBase& engine, const CTwainBase& twin) {
    ExpectSameServerFields(engine, twin);
    ExpectSameClientFields(twin, engine, BlockBytes(twin.m_hMagneticData));
    ExpectSameBroker(*engine.m_pBroker, *twin.m_pBroker);
    EXPECT_EQ(engine.m_bIfScanInThread, twin.m_bIfScanInThread);
}

// Keeps the process's log switch across a test that loads the service side's copy.
class StateCopy : public ::testing::Test {
protected:
    // Log lines go to a file of the test's own.
    LogCapture m_Log;

    // A block as the service side writes it, with a given log switch.
    Bytes ServerBlock(CTwainBase& e, int logSwitch = 1) {
        int saved = g_enumLogLevel;
        g_enumLogLevel = logSwitch;
        void* block = e.SaveTwainBaseforServer();
        g_enumLogLevel = saved;
        EXPECT_NE(block, nullptr);
        return TakeBlock(block);
    }
};

std::map<std::string, std::string> Decode(const char* direction, const Bytes& bytes) {
    SessionTempFolder folder;
    std::string path = folder / "copy.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    std::string command = std::string("/usr/bin/python3 " KV_SOURCE_DIR "/tests/TWAINBase/state_copy_decode.py ") +
                          direction + " " + path;
    std::map<std::string, std::string> fields;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return fields;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        size_t eq = text.find('=');
        if (eq != std::string::npos) fields[text.substr(0, eq)] = text.substr(eq + 1);
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return fields;
}

std::string Str(const char* text) { return std::string(text); }

} // namespace

TEST_F(StateCopy, ServiceBlockHasTheTablesSizeAndHeader) {
    for (size_t custom : {size_t{0}, size_t{1}, size_t{100 * 1024}}) {
        auto service = MakeEngine(1, SFill{custom, 0, 0});
        Bytes bytes = ServerBlock(*service);
        EXPECT_EQ(bytes.size(), 285283 + ModulePath().size() + custom) << custom;
        EXPECT_EQ(At<uint64_t>(bytes, 0), bytes.size());
        // The value field comes last but one in the header: 0 from the service side.
        EXPECT_EQ(At<int32_t>(bytes, HeaderBytes() - 5), 0);
        EXPECT_EQ(At<uint8_t>(bytes, HeaderBytes() - 1), 0);
    }
}

TEST_F(StateCopy, WorkerBlockHasTheTablesSizeAndItsSequence) {
    struct {
        SFill fill;
    } cases[] = {{{0, 0, 0}}, {{1, 1, 1}}, {{100 * 1024, 700, 6}}, {{5, 0, 9}}};
    for (const auto& c : cases) {
        auto worker = MakeEngine(2, c.fill);
        size_t blocks = c.fill.customBytes + c.fill.magneticBytes +
                        static_cast<size_t>(c.fill.barcodes) * (6 * 4 + CTwainBase::kBarcodeTextSlot);
        Bytes bytes = TakeBlock(worker->SaveTwainBaseforClient(4711));
        EXPECT_EQ(bytes.size(), 307429 + ModulePath().size() + blocks) << c.fill.barcodes;
        EXPECT_EQ(At<uint64_t>(bytes, 0), bytes.size());
        EXPECT_EQ(At<int32_t>(bytes, HeaderBytes() - 5), 4711);
        // The writer lets its magnetic data go once it is on its way.
        EXPECT_EQ(worker->m_hMagneticData, nullptr);
    }
}

TEST_F(StateCopy, AnEngineWithoutItsBrokerInitialisedWritesNothing) {
    CTwainBase engine;
    EXPECT_EQ(engine.SaveTwainBaseforServer(), nullptr);
    EXPECT_EQ(engine.SaveTwainBaseforClient(1), nullptr);
}

TEST_F(StateCopy, IndependentDecoderReadsTheServiceBlock) {
    auto service = MakeEngine(3, SFill{1, 0, 0});
    service->m_Capability.Cap = 0x1101;
    service->m_Capability.ConType = 4;
    service->m_nTransferMode = 2;
    service->m_nAcquireEventFire = 2;
    service->m_nSourceIndex = 7;
    Bytes bytes = ServerBlock(*service, 2);
    auto f = Decode("server", bytes);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f["end"], std::to_string(bytes.size()));
    EXPECT_EQ(f["total"], std::to_string(bytes.size()));
    EXPECT_EQ(f["marker"], CBroker::kCopyMarker);
    EXPECT_EQ(f["module_path"], ModulePath());
    EXPECT_EQ(f["broker_id"], Str(service->m_pBroker->m_szBrokerId));
    EXPECT_EQ(f["value"], "0");
    EXPECT_EQ(f["webcam"], "0");
    EXPECT_EQ(f["identity_bytes"], "172");
    EXPECT_EQ(f["cap_block_bytes"], "284356");
    EXPECT_EQ(f["log_switch"], "2");
    EXPECT_EQ(f["app_manufacturer"], Str(service->m_AppId.Manufacturer));
    EXPECT_EQ(f["app_family"], Str(service->m_AppId.ProductFamily));
    EXPECT_EQ(f["app_product"], Str(service->m_AppId.ProductName));
    EXPECT_EQ(f["source_product"], Str(service->m_SourceId.ProductName));
    EXPECT_EQ(f["default_product"], Str(service->m_DefaultSourceId.ProductName));
    EXPECT_EQ(f["file_name"], Str(service->m_SetupFileXfer.FileName));
    EXPECT_EQ(f["file_format"], std::to_string(service->m_SetupFileXfer.Format));
    EXPECT_EQ(f["cap_id"], "4353");
    EXPECT_EQ(f["con_type"], "4");
    EXPECT_EQ(f["transfer_mode"], "2");
    EXPECT_EQ(f["cap_value_string"], Str(service->m_szValue));
    EXPECT_EQ(f["enum_current"], std::to_string(service->m_EnumHeader.currentIndex));
    EXPECT_EQ(f["custom_bytes"], "1");
    EXPECT_EQ(f["source_index"], "7");
    EXPECT_EQ(f["driver_type"], std::to_string(service->m_nImageCaptureDriverType));
    EXPECT_EQ(f["event_mask"], "2");
}

TEST_F(StateCopy, IndependentDecoderReadsTheWorkerBlock) {
    auto worker = MakeEngine(4, SFill{3, 11, 6});
    worker->m_nSourceCount = 37;
    worker->m_nErrorCode = -1031;
    worker->m_nTransferState = 2;
    worker->m_nPendingXfers = 5;
    worker->m_Capability.Cap = 0x0103;
    worker->m_nTransferMode = 1;
    worker->m_ImageInfo.bitsPerPixel = 24;
    worker->m_ImageInfo.planar = 1;
    worker->m_ImageInfo.pixelType = 2;
    worker->m_ImageInfo.compression = 6;
    std::string last = worker->m_SourceList[127].ProductName;
    int32_t first = worker->m_BarcodeInfo[5].m_pValues[0];
    Bytes bytes = TakeBlock(worker->SaveTwainBaseforClient(99));
    auto f = Decode("client", bytes);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f["end"], std::to_string(bytes.size()));
    EXPECT_EQ(f["value"], "99");
    EXPECT_EQ(f["cancel"], "1");
    EXPECT_EQ(f["identity_bytes"], "172");
    EXPECT_EQ(f["cap_block_bytes"], "284356");
    EXPECT_EQ(f["pending"], "5");
    EXPECT_EQ(f["app_product"], Str(worker->m_AppId.ProductName));
    EXPECT_EQ(f["cap_id"], "259");
    EXPECT_EQ(f["transfer_mode"], "1");
    EXPECT_EQ(f["bits_per_pixel"], "24");
    EXPECT_EQ(f["planar"], "1");
    EXPECT_EQ(f["pixel_type"], "2");
    EXPECT_EQ(f["compression"], "6");
    EXPECT_EQ(f["error_code"], "-1031");
    EXPECT_EQ(f["transfer_state"], "2");
    EXPECT_EQ(f["source_count"], "37");
    EXPECT_EQ(f["list0_product"], Str(worker->m_SourceList[0].ProductName));
    EXPECT_EQ(f["list127_product"], last);
    EXPECT_EQ(f["barcode_count"], "6");
    EXPECT_EQ(f["list5_count"], std::to_string(worker->m_BarcodeInfo[5].m_nCount));
    EXPECT_EQ(f["list5_first"], std::to_string(first));
    EXPECT_EQ(f["barcode_text_bytes"], "6144");
    EXPECT_EQ(f["barcode_text0"], "BARCODE-0-4");
    EXPECT_EQ(f["magnetic_type"], std::to_string(static_cast<uint16_t>(worker->m_nMagneticDataType)));
    EXPECT_EQ(f["magnetic_bytes"], "11");
    EXPECT_EQ(f["custom_bytes"], "3");
}

TEST_F(StateCopy, ServiceSettingsLoadEqualInTheWorker) {
    for (size_t custom : {size_t{0}, size_t{1}, size_t{100 * 1024}}) {
        auto service = MakeEngine(10 + static_cast<unsigned>(custom), SFill{custom, 0, 0});
        auto worker = MakeEngine(20);
        worker->m_bIfScanInThread = 1;
        worker->m_pBroker->SetBrokerProcessType(BrokerProcessDisabled);
        Bytes bytes = ServerBlock(*service, 2);
        g_enumLogLevel = 0;
        ASSERT_TRUE(worker->LoadTwainBaseforServer(bytes.data(), static_cast<unsigned>(bytes.size()))) << custom;
        ExpectSameServerFields(*service, *worker);
        EXPECT_EQ(g_enumLogLevel, 2);
        EXPECT_EQ(worker->m_nErrorCode, 0);
        EXPECT_EQ(worker->m_bIfScanInThread, 0);
        EXPECT_EQ(worker->m_pBroker->m_enumProcessType, BrokerProcessDefault);
        EXPECT_STREQ(worker->m_pBroker->m_szBrokerId, service->m_pBroker->m_szBrokerId);
        EXPECT_STREQ(worker->m_pBroker->m_szModulePath, ModulePath().c_str());
        EXPECT_EQ(worker->m_pBroker->m_hBrokerClientWnd, service->m_pBroker->m_hBrokerClientWnd);
        // Length 0 leaves the worker with no data, not with its earlier block.
        if (custom == 0) {
            EXPECT_EQ(worker->m_hCustomDSData, nullptr);
        }
    }
}

TEST_F(StateCopy, WorkerStateLoadsEqualOnTheServiceSide) {
    const SFill fills[] = {{0, 0, 0}, {1, 1, 1}, {100 * 1024, 4096, 6}, {7, 3, 40}};
    unsigned seed = 30;
    for (const SFill& fill : fills) {
        auto worker = MakeEngine(seed++, fill);
        auto service = MakeEngine(seed++);
        Bytes magnetic = BlockBytes(worker->m_hMagneticData);
        Bytes bytes = TakeBlock(worker->SaveTwainBaseforClient(3));
        service->m_nErrorCode = 0;
        ASSERT_TRUE(service->LoadTwainBaseforClient(bytes.data(), static_cast<unsigned>(bytes.size())));
        ExpectSameClientFields(*worker, *service, magnetic);
        if (fill.magneticBytes == 0) {
            EXPECT_EQ(service->m_hMagneticData, nullptr);
        }
        if (fill.barcodes == 0) {
            EXPECT_EQ(service->m_pBarcodeText, nullptr);
        }
        EXPECT_STREQ(service->m_pBroker->m_szBrokerId, worker->m_pBroker->m_szBrokerId);
    }
}

TEST_F(StateCopy, ReaderLeavesTheBlockItReadsToItsOwner) {
    auto worker = MakeEngine(40);
    auto service = MakeEngine(41);
    void* block = worker->SaveTwainBaseforClient(1);
    ASSERT_NE(block, nullptr);
    unsigned size = static_cast<unsigned>(GlobalSize(block));
    ASSERT_TRUE(service->LoadTwainBaseforClient(block, size));
    EXPECT_EQ(GlobalSize(block), size);
    ASSERT_TRUE(service->LoadTwainBaseforClient(block, size));
    GlobalFree(block);
}

TEST_F(StateCopy, LogSwitchOutsideItsRangeIsRefusedButTheLoadGoesOn) {
    auto service = MakeEngine(50);
    const int values[] = {3, -1, 65537, 0x7FFFFFFF};
    for (int value : values) {
        auto worker = MakeEngine(51);
        Bytes bytes = ServerBlock(*service);
        Put<int32_t>(bytes, HeaderBytes(), value);
        g_enumLogLevel = 1;
        ASSERT_TRUE(worker->LoadTwainBaseforServer(bytes.data(), static_cast<unsigned>(bytes.size()))) << value;
        EXPECT_EQ(worker->m_nErrorCode, -1034) << value;
        EXPECT_EQ(g_enumLogLevel, 1) << value;
        ExpectSameServerFields(*service, *worker);
    }
}

TEST_F(StateCopy, AcquireEventMaskReachesTheWorker) {
    for (int mask : {-1, 2}) {
        auto service = MakeEngine(52);
        service->m_nAcquireEventFire = mask;
        auto worker = MakeEngine(53);
        Bytes bytes = ServerBlock(*service);
        ASSERT_TRUE(worker->LoadTwainBaseforServer(bytes.data(), static_cast<unsigned>(bytes.size())));
        EXPECT_EQ(worker->m_nAcquireEventFire, mask);
    }
}

TEST_F(StateCopy, FixedTextsEndInsideTheirFields) {
    auto service = MakeEngine(54);
    std::memset(service->m_AppId.ProductName, 'x', sizeof service->m_AppId.ProductName);
    std::memset(service->m_szItemStrings[999], 'y', 256);
    auto worker = MakeEngine(55, SFill{0, 0, 2});
    std::memset(worker->m_pBarcodeText, 'z', 2 * CTwainBase::kBarcodeTextSlot);
    Bytes toWorker = ServerBlock(*service);
    Bytes toService = TakeBlock(worker->SaveTwainBaseforClient(1));
    auto reader = MakeEngine(56);
    ASSERT_TRUE(reader->LoadTwainBaseforServer(toWorker.data(), static_cast<unsigned>(toWorker.size())));
    EXPECT_EQ(std::strlen(reader->m_AppId.ProductName), 33u);
    EXPECT_EQ(std::strlen(reader->m_szItemStrings[999]), 255u);
    ASSERT_TRUE(reader->LoadTwainBaseforClient(toService.data(), static_cast<unsigned>(toService.size())));
    EXPECT_EQ(std::strlen(reader->m_pBarcodeText), 1023u);
    EXPECT_EQ(std::strlen(reader->m_pBarcodeText + CTwainBase::kBarcodeTextSlot), 1023u);
}

TEST_F(StateCopy, WebcamByteIsAnsweredButNotLoaded) {
    auto worker = MakeEngine(60);
    Bytes bytes = TakeBlock(worker->SaveTwainBaseforClient(1));
    EXPECT_FALSE(CheckIfWebcam(bytes.data(), static_cast<unsigned>(bytes.size())));
    Put<uint8_t>(bytes, HeaderBytes() - 1, 1);
    EXPECT_TRUE(CheckIfWebcam(bytes.data(), static_cast<unsigned>(bytes.size())));
    auto service = MakeEngine(61);
    auto twin = MakeEngine(61);
    EXPECT_FALSE(service->LoadTwainBaseforClient(bytes.data(), static_cast<unsigned>(bytes.size())));
    ExpectUnchanged(*service, *twin);
    Put<uint64_t>(bytes, 0, 5);
    EXPECT_FALSE(CheckIfWebcam(bytes.data(), static_cast<unsigned>(bytes.size())));
    EXPECT_FALSE(CheckIfWebcam(nullptr, 0));
}

namespace {

enum class Direction { ToWorker, ToService };

struct SRefusal {
    const char* name;
    Direction direction;
    // Spoils a good block; the total length is written again afterwards unless keepTotal.
    void (*spoil)(Bytes&);
    bool keepTotal;
    // The few rows at a bound's edge that must still load show that the others hit their field.
    bool loads = false;
};

size_t ClientBody(size_t offset) { return HeaderBytes() + offset; }
size_t ServerBody(size_t offset) { return HeaderBytes() + offset; }
// The worker's barcode section: count, then six entries of value and block of 4 × 6 bytes.
size_t BarcodeEntry(int list) { return ClientBody(kClientBarcodes) + 4 + static_cast<size_t>(list) * (4 + 4 + 24); }

const SRefusal kRefusals[] = {
    {"total length one more than the bytes", Direction::ToService,
     [](Bytes& b) { Put<uint64_t>(b, 0, b.size() + 1); }, true},
    {"total length one less than the bytes", Direction::ToWorker,
     [](Bytes& b) { Put<uint64_t>(b, 0, b.size() - 1); }, true},
    {"marker in another letter case", Direction::ToService, [](Bytes& b) { b[8 + 4 + 15] ^= 0x20; }, false},
    {"marker with another digit", Direction::ToWorker, [](Bytes& b) { b[8 + 4 + 0] = 'C'; }, false},
    {"marker one character short", Direction::ToService, [](Bytes& b) { Put<int32_t>(b, 8, 35); }, false},
    {"identity text framed one short", Direction::ToWorker,
     [](Bytes& b) { Put<int32_t>(b, ServerBody(7 + 58), 33); }, false},
    {"identity text framed one long", Direction::ToService,
     [](Bytes& b) { Put<int32_t>(b, ClientBody(2 + 134), 35); }, false},
    {"last item string framed as 0", Direction::ToService,
     [](Bytes& b) { Put<int32_t>(b, ClientBody(kClientItemStrings + 999 * 260), 0); }, false},
    {"file name framed as 255", Direction::ToWorker,
     [](Bytes& b) { Put<int32_t>(b, ServerBody(kServerFileName), 255); }, false},
    {"custom data of negative length", Direction::ToWorker,
     [](Bytes& b) { Put<int32_t>(b, ServerBody(kServerCustomData), -1); }, false},
    {"custom data longer than the block", Direction::ToWorker,
     [](Bytes& b) { Put<int32_t>(b, ServerBody(kServerCustomData), 0x7FFFFFFF); }, false},
    {"barcode values longer than what is left", Direction::ToService,
     [](Bytes& b) { Put<int32_t>(b, BarcodeEntry(2) + 4, 1 << 30); }, false},
    {"129 sources", Direction::ToService, [](Bytes& b) { Put<uint16_t>(b, ClientBody(kClientSourceCount), 129); },
     false},
    {"65535 sources", Direction::ToService,
     [](Bytes& b) { Put<uint16_t>(b, ClientBody(kClientSourceCount), 0xFFFF); }, false},
    {"1001 barcodes", Direction::ToService, [](Bytes& b) { Put<int32_t>(b, ClientBody(kClientBarcodes), 1001); },
     false},
    {"negative barcode count", Direction::ToService,
     [](Bytes& b) { Put<int32_t>(b, ClientBody(kClientBarcodes), -1); }, false},
    {"seven barcodes in blocks made for six", Direction::ToService,
     [](Bytes& b) { Put<int32_t>(b, ClientBody(kClientBarcodes), 7); }, false},
    {"a list counting more values than its block", Direction::ToService,
     [](Bytes& b) { Put<int32_t>(b, BarcodeEntry(4), 7); }, false},
    {"a negative list count", Direction::ToService, [](Bytes& b) { Put<int32_t>(b, BarcodeEntry(0), -1); },
     false},
    {"a byte after the body", Direction::ToWorker, [](Bytes& b) { b.push_back(0); }, false},
    {"a byte after the worker's body", Direction::ToService, [](Bytes& b) { b.push_back(0); }, false},
    {"webcam body", Direction::ToWorker, [](Bytes& b) { b[HeaderBytes() - 1] = 1; }, false},
    {"128 sources", Direction::ToService, [](Bytes& b) { Put<uint16_t>(b, ClientBody(kClientSourceCount), 128); },
     false, true},
    {"no sources", Direction::ToService, [](Bytes& b) { Put<uint16_t>(b, ClientBody(kClientSourceCount), 0); },
     false, true},
    {"a list counting every barcode", Direction::ToService, [](Bytes& b) { Put<int32_t>(b, BarcodeEntry(4), 6); },
     false, true},
};

} // namespace

TEST_F(StateCopy, RefusedBlocksLeaveTheReaderAsItWas) {
    auto service = MakeEngine(70, SFill{16, 0, 0});
    auto worker = MakeEngine(71, SFill{8, 20, 6});
    Bytes toWorker = ServerBlock(*service);
    Bytes toService = TakeBlock(worker->SaveTwainBaseforClient(9));
    for (const SRefusal& r : kRefusals) {
        SCOPED_TRACE(r.name);
        Bytes bytes = r.direction == Direction::ToWorker ? toWorker : toService;
        r.spoil(bytes);
        if (!r.keepTotal) SetTotal(bytes);
        auto reader = MakeEngine(72);
        auto twin = MakeEngine(72);
        reader->m_bIfScanInThread = twin->m_bIfScanInThread = 1;
        // The service side's loader clears the error code before it looks at the block.
        reader->m_nErrorCode = twin->m_nErrorCode = 0;
        int logSwitch = g_enumLogLevel;
        bool loaded = r.direction == Direction::ToWorker
                          ? reader->LoadTwainBaseforServer(bytes.data(), static_cast<unsigned>(bytes.size()))
                          : reader->LoadTwainBaseforClient(bytes.data(), static_cast<unsigned>(bytes.size()));
        if (r.loads) {
            EXPECT_TRUE(loaded);
            continue;
        }
        EXPECT_FALSE(loaded);
        EXPECT_EQ(g_enumLogLevel, logSwitch);
        ExpectUnchanged(*reader, *twin);
    }
}

// Every cut of a good block, its length field rewritten to match, is refused by the reader
// that comes after the length check. The cuts are shared out over several tests so that they
// run side by side.
class StateCopyCut : public StateCopy, public ::testing::WithParamInterface<int> {};

constexpr int kCutShares = 8;

TEST_P(StateCopyCut, EveryCutIsRefused) {
    auto service = MakeEngine(80, SFill{16, 0, 0});
    auto worker = MakeEngine(81, SFill{8, 20, 3});
    const Bytes blocks[] = {ServerBlock(*service), TakeBlock(worker->SaveTwainBaseforClient(9))};
    auto reader = MakeEngine(82);
    auto twin = MakeEngine(82);
    reader->m_nErrorCode = twin->m_nErrorCode = 0;
    // Some 600,000 refusals: without their log lines.
    g_enumLogLevel = 0;
    for (int direction = 0; direction < 2; ++direction) {
        Bytes bytes = blocks[direction];
        size_t size = bytes.size();
        size_t share = (size + kCutShares - 1) / kCutShares;
        size_t from = share * static_cast<size_t>(GetParam());
        size_t to = std::min(size, from + share);
        int refused = 0;
        for (size_t cut = from; cut < to; ++cut) {
            if (cut >= 8) Put<uint64_t>(bytes, 0, cut);
            bool loaded = direction == 0 ? reader->LoadTwainBaseforServer(bytes.data(), static_cast<unsigned>(cut))
                                         : reader->LoadTwainBaseforClient(bytes.data(), static_cast<unsigned>(cut));
            if (loaded) {
                ADD_FAILURE() << "cut at " << cut << " of " << size << " loaded";
            } else {
                ++refused;
            }
        }
        EXPECT_EQ(refused, static_cast<int>(to - from));
    }
    ExpectUnchanged(*reader, *twin);
}

INSTANTIATE_TEST_SUITE_P(Shares, StateCopyCut, ::testing::Range(0, kCutShares));

// ---- the packed form in which copies cross the socket ----

namespace {

// Bytes with a zero run of each given length before each of the given literals.
Bytes Runs(std::initializer_list<std::pair<size_t, Bytes>> parts, size_t trailingZeros = 0) {
    Bytes bytes;
    for (const auto& [zeros, literal] : parts) {
        bytes.insert(bytes.end(), zeros, 0);
        bytes.insert(bytes.end(), literal.begin(), literal.end());
    }
    bytes.insert(bytes.end(), trailingZeros, 0);
    return bytes;
}

Bytes Packed(const Bytes& plain) {
    Bytes tokens;
    EXPECT_TRUE(PackZeroRuns(plain.data(), plain.size(), plain.size() + 64, &tokens));
    return tokens;
}

// A session's state: random settings, but only a few capability items and sources in use.
void MakeSparse(CTwainBase& e) {
    std::memset(e.m_dItemValues, 0, sizeof e.m_dItemValues);
    std::memset(e.m_ItemFrames, 0, sizeof e.m_ItemFrames);
    std::memset(e.m_szItemStrings, 0, sizeof e.m_szItemStrings);
    e.m_dItemValues[1] = 300;
    std::strcpy(e.m_szItemStrings[2], "Automatic Document Feeder");
    for (int k = 3; k < CTwainBase::kMaxSources; ++k) std::memset(&e.m_SourceList[k], 0, sizeof e.m_SourceList[k]);
}

}  // namespace

TEST(ZeroRuns, EveryKindOfRunComesBackAsItWas) {
    Random r(5);
    Bytes sparse(70000, 0);
    for (int k = 0; k < 300; ++k) sparse[static_cast<size_t>(r.Below(70000))] = static_cast<unsigned char>(1 + r.Below(255));
    const std::pair<const char*, Bytes> cases[] = {
        {"nothing", {}},
        {"zeros only", Bytes(10000, 0)},
        {"one zero", Bytes(1, 0)},
        {"no zeros", r.Run(1000)},
        {"short gaps stay in the literal", Runs({{0, {1}}, {7, {2}}, {1, {3}}, {7, {4}}})},
        {"a run of eight ends it", Runs({{0, {1}}, {8, {2}}}, 8)},
        {"a run at the start and the end", Runs({{20000, {9, 9, 9}}}, 30000)},
        {"the last byte alone", Runs({{65535, {7}}})},
        {"zeros of a long count", Runs({{(1u << 21) + 3, {5}}})},
        {"sparse", sparse},
    };
    for (const auto& [name, plain] : cases) {
        SCOPED_TRACE(name);
        Bytes tokens = Packed(plain);
        Bytes back(plain.size(), 0xAA);
        EXPECT_TRUE(UnpackZeroRuns(tokens.data(), tokens.size(), back.data(), back.size()));
        EXPECT_EQ(back, plain);
        if (!plain.empty()) {
            // A limit the tokens pass leaves what was there before.
            Bytes before = {1, 2, 3};
            EXPECT_FALSE(PackZeroRuns(plain.data(), plain.size(), tokens.size() - 1, &before));
            EXPECT_EQ(before, (Bytes{1, 2, 3}));
        }
    }
    EXPECT_LT(Packed(Bytes(10000, 0)).size(), 4u);
    EXPECT_LT(Packed(sparse).size(), 3000u);
}

TEST(ZeroRuns, TokensThatDoNotFillTheirPlaceExactlyAreRefused) {
    const Bytes plain = Runs({{10, {1, 2, 3}}}, 4);  // 17 bytes: tokens 0a 03 01 02 03 04 00
    ASSERT_EQ(Packed(plain), (Bytes{10, 3, 1, 2, 3, 4, 0}));
    const std::pair<const char*, Bytes> cases[] = {
        {"one byte short", {10, 3, 1, 2, 3, 3, 0}},
        {"one byte over", {10, 3, 1, 2, 3, 5, 0}},
        {"literal count past the end", {10, 9, 1, 2, 3}},
        {"the literal count missing", {10}},
        {"a count never ending", {0x80, 0x80, 0x80}},
        {"a count of six groups", {0x81, 0x80, 0x80, 0x80, 0x80, 0x00, 0}},
        {"a count past 32 bits", {0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0}},
        {"more tokens after the place is full", {10, 3, 1, 2, 3, 4, 0, 0, 0}},
    };
    for (const auto& [name, tokens] : cases) {
        Bytes out(plain.size());
        EXPECT_FALSE(UnpackZeroRuns(tokens.data(), tokens.size(), out.data(), out.size())) << name;
    }
}

TEST_F(StateCopy, PackedCopiesLoadAsThePlainCopiesTheyWereMadeFrom) {
    const SFill fills[] = {{0, 0, 0}, {100 * 1024, 700, 6}};
    unsigned seed = 90;
    for (const SFill& fill : fills) {
        for (int direction = 0; direction < 2; ++direction) {
            SCOPED_TRACE(direction == 0 ? "to the worker" : "to the service side");
            auto writer = MakeEngine(seed++, fill);
            MakeSparse(*writer);
            Bytes plain = direction == 0 ? ServerBlock(*writer) : TakeBlock(writer->SaveTwainBaseforClient(7));
            Bytes packed = TakeBlock(PackStateCopy(NewBlock(plain)));
            EXPECT_TRUE(IsPackedStateCopy(packed.data(), packed.size()));
            EXPECT_LT(packed.size(), plain.size() / 2);
            Bytes unpacked;
            ASSERT_TRUE(UnpackStateCopy(packed.data(), packed.size(), &unpacked));
            EXPECT_EQ(unpacked, plain);

            auto fromPlain = MakeEngine(seed);
            auto fromPacked = MakeEngine(seed++);
            fromPlain->m_nErrorCode = fromPacked->m_nErrorCode = 0;
            int logSwitch = g_enumLogLevel;
            auto load = [direction](CTwainBase& e, Bytes& bytes) {
                return direction == 0 ? e.LoadTwainBaseforServer(bytes.data(), static_cast<unsigned>(bytes.size()))
                                      : e.LoadTwainBaseforClient(bytes.data(), static_cast<unsigned>(bytes.size()));
            };
            ASSERT_TRUE(load(*fromPlain, plain));
            g_enumLogLevel = logSwitch;
            ASSERT_TRUE(load(*fromPacked, packed));
            ExpectUnchanged(*fromPacked, *fromPlain);
        }
    }
}

TEST_F(StateCopy, CopiesThatDoNotPackGoAsTheyAre) {
    // Every item of a random state is in use.
    auto full = MakeEngine(95);
    void* block = full->SaveTwainBaseforClient(1);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(PackStateCopy(block), block);
    GlobalFree(block);
    void* small = NewBlock(Bytes(4095, 0));
    EXPECT_EQ(PackStateCopy(small), small);
    GlobalFree(small);
    EXPECT_EQ(PackStateCopy(nullptr), nullptr);
}

TEST_F(StateCopy, PackedCopiesThatDoNotReadLeaveTheReaderAsItWas) {
    auto worker = MakeEngine(96, SFill{8, 20, 3});
    MakeSparse(*worker);
    const Bytes good = TakeBlock(PackStateCopy(NewBlock(TakeBlock(worker->SaveTwainBaseforClient(9)))));
    ASSERT_TRUE(IsPackedStateCopy(good.data(), good.size()));
    uint32_t plainLength = 0;
    std::memcpy(&plainLength, good.data() + 8, 4);
    const std::pair<const char*, std::function<void(Bytes&)>> spoils[] = {
        {"the mark alone", [](Bytes& b) { b.resize(8); }},
        {"cut inside the length", [](Bytes& b) { b.resize(10); }},
        {"no tokens", [](Bytes& b) { b.resize(12); }},
        {"cut in the tokens", [](Bytes& b) { b.resize(b.size() / 2); }},
        {"one plain byte more", [plainLength](Bytes& b) { Put<uint32_t>(b, 8, plainLength + 1); }},
        {"one plain byte less", [plainLength](Bytes& b) { Put<uint32_t>(b, 8, plainLength - 1); }},
        {"a plain length no packed copy this short stands for", [](Bytes& b) { Put<uint32_t>(b, 8, 0xFFFFFFF0u); }},
        {"a plain copy that does not read", [](Bytes& b) { b[12] ^= 1; }},
    };
    for (const auto& [name, spoil] : spoils) {
        SCOPED_TRACE(name);
        Bytes bytes = good;
        spoil(bytes);
        auto reader = MakeEngine(97);
        auto twin = MakeEngine(97);
        reader->m_nErrorCode = twin->m_nErrorCode = 0;
        EXPECT_FALSE(reader->LoadTwainBaseforClient(bytes.data(), static_cast<unsigned>(bytes.size())));
        ExpectUnchanged(*reader, *twin);
    }
    auto reader = MakeEngine(97);
    Bytes bytes = good;
    EXPECT_TRUE(reader->LoadTwainBaseforClient(bytes.data(), static_cast<unsigned>(bytes.size())));
}

// ---- copies packed as they are written, and loaded from their packed form ----

namespace {

// The tokens of plain bytes as the form defines them, a byte at a time: zeros up to a byte
// that is not; a literal from there over whole words (counted from its first byte) up to the
// first word of zeros or the end, then back to its last byte that is not zero.
Bytes ReferenceTokens(const Bytes& plain) {
    Bytes tokens;
    auto put = [&tokens](size_t count) {
        for (; count >= 0x80; count >>= 7) tokens.push_back(static_cast<unsigned char>(count | 0x80));
        tokens.push_back(static_cast<unsigned char>(count));
    };
    size_t at = 0;
    while (at < plain.size()) {
        size_t first = at;
        while (first < plain.size() && plain[first] == 0) ++first;
        size_t end = first;
        while (end < plain.size()) {
            bool zeroWord = end + 8 <= plain.size();
            for (size_t k = end; zeroWord && k < end + 8; ++k) zeroWord = plain[k] == 0;
            if (zeroWord) break;
            end = std::min(end + 8, plain.size());
        }
        while (end > first && plain[end - 1] == 0) --end;
        put(first - at);
        put(end - first);
        tokens.insert(tokens.end(), plain.begin() + static_cast<std::ptrdiff_t>(first),
                      plain.begin() + static_cast<std::ptrdiff_t>(end));
        at = end;
    }
    return tokens;
}

// Bytes where about one in `every` is not zero, in clusters of up to 20.
Bytes Scattered(Random& r, size_t size, int every) {
    Bytes bytes(size, 0);
    for (size_t at = 0; at < size; at += static_cast<size_t>(1 + r.Below(2 * every))) {
        size_t const cluster = static_cast<size_t>(1 + r.Below(20));
        for (size_t k = at; k < std::min(size, at + cluster); ++k)
            bytes[k] = static_cast<unsigned char>(r.Below(3) == 0 ? 0 : 1 + r.Below(255));
        at += cluster;
    }
    return bytes;
}

std::unique_ptr<CTwainBase> MakeSparseEngine(unsigned seed, const SFill& fill) {
    auto engine = MakeEngine(seed, fill);
    MakeSparse(*engine);
    return engine;
}

} // namespace

TEST(ZeroRuns, TokensAreThoseTheFormDefines) {
    Random r(11);
    std::vector<std::pair<std::string, Bytes>> cases = {
        {"nothing", {}},
        {"zeros only", Bytes(1000, 0)},
        {"no zeros", r.Run(300)},
        {"gaps of 1 to 16 zeros", Runs({{0, {1}}, {1, {2}}, {7, {3}}, {8, {4}}, {9, {5}}, {15, {6}}, {16, {7}}}, 3)},
        {"a literal that ends with its data", Runs({{3, {1, 2, 3, 4, 5, 6, 7, 8, 9}}})},
    };
    for (int every : {2, 9, 40, 300}) cases.push_back({"one in " + std::to_string(every), Scattered(r, 20000, every)});
    // Every byte position of a few bytes in a word, at every offset from a literal's start.
    for (size_t gap = 0; gap < 40; ++gap)
        for (size_t tail = 0; tail < 12; ++tail)
            cases.push_back({"gap " + std::to_string(gap) + " tail " + std::to_string(tail),
                             Runs({{gap % 9, {5, 0, 6}}, {gap, {7}}}, tail)});
    for (const auto& [name, plain] : cases) {
        SCOPED_TRACE(name);
        // Every tail of the bytes, so that words begin at every offset from the data's end.
        for (size_t from = 0; from < std::min<size_t>(plain.size(), 24) + 1; ++from) {
            Bytes const part(plain.begin() + static_cast<std::ptrdiff_t>(from), plain.end());
            ASSERT_EQ(Packed(part), ReferenceTokens(part)) << "from " << from;
        }
    }
}

TEST_F(StateCopy, CopiesSavedPackedAreWhatPackingTheirPlainCopiesMakes) {
    const std::pair<const char*, std::function<std::unique_ptr<CTwainBase>(unsigned)>> engines[] = {
        {"a session's sparse state", [](unsigned seed) { return MakeSparseEngine(seed, SFill{0, 0, 0}); }},
        {"sparse, with blocks", [](unsigned seed) { return MakeSparseEngine(seed, SFill{100 * 1024, 700, 6}); }},
        {"every item in use, which does not pack", [](unsigned seed) { return MakeEngine(seed); }},
    };
    unsigned seed = 120;
    for (const auto& [name, make] : engines) {
        SCOPED_TRACE(name);
        for (int logSwitch : {0, 1}) {
            int const saved = g_enumLogLevel;
            g_enumLogLevel = logSwitch;
            auto packedWriter = make(seed);
            auto plainWriter = make(seed++);
            Bytes const toWorker = TakeBlock(packedWriter->SavePackedTwainBaseforServer());
            Bytes const toWorkerPlain = TakeBlock(plainWriter->SaveTwainBaseforServer());
            EXPECT_EQ(toWorker, TakeBlock(PackStateCopy(NewBlock(toWorkerPlain))));
            Bytes const toService = TakeBlock(packedWriter->SavePackedTwainBaseforClient(7));
            Bytes const toServicePlain = TakeBlock(plainWriter->SaveTwainBaseforClient(7));
            g_enumLogLevel = saved;
            EXPECT_EQ(toService, TakeBlock(PackStateCopy(NewBlock(toServicePlain))));
            EXPECT_EQ(IsPackedStateCopy(toService.data(), toService.size()),
                      IsPackedStateCopy(toWorker.data(), toWorker.size()));
            // Each writer let its magnetic data go with the copy.
            EXPECT_EQ(packedWriter->m_hMagneticData, nullptr);
            EXPECT_EQ(plainWriter->m_hMagneticData, nullptr);
            ExpectUnchanged(*packedWriter, *plainWriter);
        }
    }
    // A broker not yet given its engine writes no header.
    auto none = std::make_unique<CTwainBase>();
    EXPECT_EQ(none->SavePackedTwainBaseforClient(1), nullptr);
    EXPECT_EQ(none->SavePackedTwainBaseforServer(), nullptr);
}

// The plain loader's refusals, made in sparse copies that are then packed: the packed copy is
// refused, or loads, as its plain copy does.
TEST_F(StateCopy, PackedCopiesAreRefusedAsTheirPlainCopiesAre) {
    auto service = MakeSparseEngine(130, SFill{16, 0, 0});
    auto worker = MakeSparseEngine(131, SFill{8, 20, 6});
    Bytes const toWorker = ServerBlock(*service);
    Bytes const toService = TakeBlock(worker->SaveTwainBaseforClient(9));
    for (const SRefusal& r : kRefusals) {
        SCOPED_TRACE(r.name);
        Bytes plain = r.direction == Direction::ToWorker ? toWorker : toService;
        r.spoil(plain);
        if (!r.keepTotal) SetTotal(plain);
        Bytes packed = TakeBlock(PackStateCopy(NewBlock(plain)));
        ASSERT_TRUE(IsPackedStateCopy(packed.data(), packed.size()));
        auto load = [&r](CTwainBase& e, Bytes& bytes) {
            int const logSwitch = g_enumLogLevel;
            bool const loaded = r.direction == Direction::ToWorker
                                    ? e.LoadTwainBaseforServer(bytes.data(), static_cast<unsigned>(bytes.size()))
                                    : e.LoadTwainBaseforClient(bytes.data(), static_cast<unsigned>(bytes.size()));
            g_enumLogLevel = logSwitch;
            return loaded;
        };
        auto fromPlain = MakeEngine(132);
        auto fromPacked = MakeEngine(132);
        fromPlain->m_nErrorCode = fromPacked->m_nErrorCode = 0;
        EXPECT_EQ(load(*fromPacked, packed), r.loads);
        EXPECT_EQ(load(*fromPlain, plain), r.loads);
        ExpectUnchanged(*fromPacked, *fromPlain);
    }
}

// Cuts of sparse copies (length rewritten), packed: every one is refused and leaves the reader
// as it was. Cuts under 4 KB do not pack; the plain cuts have their own test.
TEST_F(StateCopy, EveryPackedCutIsRefused) {
    auto service = MakeSparseEngine(140, SFill{16, 0, 0});
    auto worker = MakeSparseEngine(141, SFill{8, 20, 3});
    const Bytes blocks[] = {ServerBlock(*service), TakeBlock(worker->SaveTwainBaseforClient(9))};
    auto reader = MakeEngine(142);
    auto twin = MakeEngine(142);
    reader->m_nErrorCode = twin->m_nErrorCode = 0;
    g_enumLogLevel = 0;
    for (int direction = 0; direction < 2; ++direction) {
        Bytes bytes = blocks[direction];
        for (size_t cut = 4096; cut < bytes.size(); cut += cut < bytes.size() - 600 ? 23 : 1) {
            Put<uint64_t>(bytes, 0, cut);
            Bytes tokens;
            ASSERT_TRUE(PackZeroRuns(bytes.data(), cut, cut, &tokens));
            void* block = MakePackedStateCopy(cut, tokens);
            ASSERT_NE(block, nullptr);
            Bytes packed = TakeBlock(block);
            bool const loaded = direction == 0
                                    ? reader->LoadTwainBaseforServer(packed.data(), static_cast<unsigned>(packed.size()))
                                    : reader->LoadTwainBaseforClient(packed.data(), static_cast<unsigned>(packed.size()));
            if (loaded) ADD_FAILURE() << "cut at " << cut << " of " << bytes.size() << " loaded";
        }
    }
    ExpectUnchanged(*reader, *twin);
}

// A thread loads its packed copies in memory it keeps between them: a copy loads as its plain
// copy does whatever the thread loaded before it, a refused one included.
TEST_F(StateCopy, PackedCopiesLoadAlikeWhateverCameBefore) {
    auto busy = MakeSparseEngine(150, SFill{64 * 1024, 300, 6});
    // Literals all through the copy.
    for (int k = 0; k < CTwainBase::kMaxItems; ++k) {
        std::snprintf(busy->m_szItemStrings[k], sizeof busy->m_szItemStrings[k], "item %d", k);
        busy->m_dItemValues[k] = k;
    }
    auto quiet = MakeSparseEngine(152, SFill{0, 0, 0});
    Bytes const busyPlain = TakeBlock(busy->SaveTwainBaseforClient(3));
    Bytes const quietPlain = TakeBlock(quiet->SaveTwainBaseforClient(4));
    Bytes busyPacked = TakeBlock(PackStateCopy(NewBlock(busyPlain)));
    Bytes quietPacked = TakeBlock(PackStateCopy(NewBlock(quietPlain)));
    ASSERT_TRUE(IsPackedStateCopy(busyPacked.data(), busyPacked.size()));
    ASSERT_TRUE(IsPackedStateCopy(quietPacked.data(), quietPacked.size()));
    Bytes refused = busyPacked;
    refused.resize(refused.size() - 1);
    refused.push_back(0x7F);  // the last token is spoiled: its literal no longer ends the copy
    auto load = [](CTwainBase& e, Bytes& bytes) {
        return e.LoadTwainBaseforClient(bytes.data(), static_cast<unsigned>(bytes.size()));
    };
    for (Bytes* before : {&busyPacked, &refused, &quietPacked}) {
        auto other = MakeEngine(153);
        load(*other, *before);
        auto fromPacked = MakeEngine(154);
        auto fromPlain = MakeEngine(154);
        Bytes plain = quietPlain;
        ASSERT_TRUE(load(*fromPacked, quietPacked));
        ASSERT_TRUE(load(*fromPlain, plain));
        ExpectUnchanged(*fromPacked, *fromPlain);
    }
}
