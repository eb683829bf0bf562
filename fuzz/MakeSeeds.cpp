// Writes seed inputs made by our own writers into <folder>/<target>/: small pages in every
// depth and compression the codecs write, framed texts, configuration and command texts, task
// records of a worker exchange and permission store files.
// Independent tools add theirs from scripts/fuzz.sh.
#include "Base64/Base64.h"
#include "Broker/Broker.h"
#include "BrevantaService/JsonCommand.h"
#include "ImageEditor/Dib.h"
#include "ImageOperator/OperationParam.h"
#include "MiniJPEG/MiniJpeg.h"
#include "MultiImageTWAIN/CacheFile.h"
#include "MultiImageTWAIN/CachedImage.h"
#include "PDFLib/PDF.h"
#include "PNGLib/PNG.h"
#include "Pub/IniFile.h"
#include "Pub/MemBuffer.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/WinTypes.h"
#include "TIFFLib/Tiff.h"
#include "TWAINBase/TwainBase.h"
#include "TWAINBase/TwainStateCopyPacking.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::filesystem::path g_root;

void Put(const char* target, const std::string& name, const void* bytes, size_t length) {
    std::filesystem::path const folder = g_root / target;
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary);
    out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(length));
}

void PutBlock(const char* target, const std::string& name, void* block, size_t length) {
    if (!block) return;
    Put(target, name, GlobalLock(block), length);
    GlobalUnlock(block);
    GlobalFree(block);
}

// A bottom-up DIB with a grey or two-colour palette for the palette depths and a pattern of
// edges and gradients that gives the coders runs as well as noise.
void* MakeDib(int width, int height, int bits) {
    unsigned const colours = bits <= 8 ? 1u << bits : 0;
    unsigned const stride = ((static_cast<unsigned>(width) * bits + 31) / 32) * 4;
    size_t const size = sizeof(tagBITMAPINFOHEADER) + colours * sizeof(tagRGBQUAD) + stride * static_cast<size_t>(height);
    auto* block = static_cast<uint8_t*>(GlobalAlloc(GMEM_ZEROINIT_FLAG, size));
    tagBITMAPINFOHEADER header{};
    header.biSize = sizeof(header);
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = static_cast<uint16_t>(bits);
    header.biXPelsPerMeter = header.biYPelsPerMeter = 11811;
    header.biClrUsed = colours;
    std::memcpy(block, &header, sizeof(header));
    auto* palette = reinterpret_cast<tagRGBQUAD*>(block + sizeof(header));
    for (unsigned i = 0; i < colours; ++i) {
        auto const level = static_cast<uint8_t>(colours == 1 ? 0 : i * 255 / (colours - 1));
        palette[i] = tagRGBQUAD{level, level, level, 0};
    }
    uint8_t* pixels = block + sizeof(header) + colours * sizeof(tagRGBQUAD);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = pixels + static_cast<size_t>(y) * stride;
        for (unsigned x = 0; x < stride; ++x) {
            bool const edge = (x / 3 + static_cast<unsigned>(y) / 5) % 2 == 0;
            row[x] = static_cast<uint8_t>(edge ? x * 7 + static_cast<unsigned>(y) : 0xFF);
        }
    }
    return block;
}

class CachedDib final : public ICachedImageRead {
public:
    explicit CachedDib(void* dib) : m_dib(dib) {}
    ~CachedDib() { GlobalFree(m_dib); }
    CachedDib(CachedDib const&) = delete;
    CachedDib& operator=(CachedDib const&) = delete;
    void* GetforReadOnly() override { return m_dib; }
    void Return(void*, signed char) override {}
    void SavingMemory() override {}

private:
    void* m_dib;
};

struct Shape {
    int width, height, bits;
};
constexpr Shape kShapes[] = {{33, 9, 1}, {17, 6, 4}, {21, 11, 8}, {19, 10, 24}};

void Images() {
    // TIFF: uncompressed, modified Huffman, Group 3, Group 4, LZW, PackBits; and two pages in one.
    for (int compression : {1, 2, 3, 4, 5, 32773}) {
        for (Shape const& s : kShapes) {
            if (compression >= 2 && compression <= 4 && s.bits != 1) continue;
            void* dib = MakeDib(s.width, s.height, s.bits);
            CTiff tiff;
            unsigned size = 0;
            if (tiff.SaveBMPAsTIFFInMemory(dib, &size, compression) == 0) {
                PutBlock("tiff", "ours_c" + std::to_string(compression) + "_b" + std::to_string(s.bits) + ".tif",
                         tiff.GetTIFFMemoryHandle(), size);
            }
            GlobalFree(dib);
        }
    }
    {
        void* a = MakeDib(20, 8, 8);
        void* b = MakeDib(40, 9, 1);
        CTiff tiff;
        unsigned size = 0;
        if (tiff.AddBMPToMultiTIFFInMemory(a, &size, 5) == 0 && tiff.AddBMPToMultiTIFFInMemory(b, &size, 4) == 0) {
            PutBlock("tiff", "ours_two_pages.tif", tiff.GetTIFFMemoryHandle(), size);
        }
        GlobalFree(a);
        GlobalFree(b);
    }
    for (Shape const& s : kShapes) {
        std::string const suffix = "_b" + std::to_string(s.bits);
        void* dib = MakeDib(s.width, s.height, s.bits);
        CPNG png;
        unsigned size = 0;
        if (png.SaveBMPAsPNGInMemory(dib, &size, -1) == 0) PutBlock("png", "ours" + suffix + ".png", png.GetPNGMemoryHandle(), size);
        if (s.bits >= 8) {
            CMiniJpeg jpeg;
            if (jpeg.DIBHandleToJpegMemory(dib) == 0) {
                auto [block, length] = jpeg.GetJpegMemory();
                PutBlock("jpeg", "ours" + suffix + ".jpg", block, length);
            }
        }
        for (auto compression : {CPDF::PDF_COMPRESSION_AUTO, CPDF::PDF_COMPRESSION_LZW, CPDF::PDF_COMPRESSION_JPEG,
                                 CPDF::PDF_COMPRESSION_CCITT4}) {
            CachedDib image(MakeDib(s.width, s.height, s.bits));
            void* pages[] = {&image};
            SPDFInfo info{};
            std::strcpy(info.title, "seed (page)");
            std::strcpy(info.author, "fuzz");
            CPDF pdf;
            unsigned length = 0;
            if (pdf.SaveBMPAsPDFInMemory(pages, 1, info, compression, 75, &length) == 0) {
                PutBlock("pdf", "ours_c" + std::to_string(compression) + suffix + ".pdf", pdf.GetPDFMemoryHandle(), length);
            }
        }
        GlobalFree(dib);
    }
}

void Texts() {
    {
        CMemBuffer buffer(256);
        buffer.WriteString("scanner");
        buffer.WriteString("");
        buffer.WriteString("a longer text than a small field holds, so that it is cut");
        uint16_t const word = 7;
        buffer.Write(&word, sizeof(word));
        buffer.WriteString("tail", 4);
        auto const length = static_cast<size_t>(buffer.GetLength());
        PutBlock("membuffer", "ours_strings.bin", buffer.DetachEx(), length);
    }
    {
        CIniFileA ini;
        ini.SetKeyValue("Service", "Port", "52443");
        ini.SetKeyValue("Service", "EnableCORSAll", "0");
        ini.SetKeyValue("Log", "Level", "3");
        ini.SetKeyValue("Empty Section", "Key With Blanks", " value with blanks ");
        std::ostringstream out;
        ini.Save(out);
        Put("ini", "ours.ini", out.str().data(), out.str().size());
    }
    {
        Json::Value number(42), text("text"), real(0.1), flag(true);
        Json::Value array(Json::arrayValue);
        array.append(1);
        array.append("2");
        std::vector<Json::Value*> results = {&number, &text, &real, &flag, &array};
        std::string const reply = JsonCommand::Encode("client-1", "Scan", results, false, 0, "done");
        Put("json", "ours_reply.json", reply.data(), reply.size());
        std::string const event = JsonCommand::Encode("s", "obj", "OnPage", results, true, -5, "quote \" and \\");
        Put("json", "ours_event.json", event.data(), event.size());
        std::string const fun = JsonCommand::EncodeFun("GetImage", "id=client-1&index=3&type=jpg");
        Put("json", "ours_fun.json", fun.data(), fun.size());
    }
    {
        std::string const bytes = std::string("\x00\x01\xfe\xff binary and text", 21);
        CBase64 base64;
        unsigned const length = base64.Encode(reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                                              static_cast<unsigned>(bytes.size()));
        Put("base64", "ours.b64", base64.EncodedMessage(), length);
    }
}

// State blocks of both directions: one with no blocks, one with custom data, barcodes and
// magnetic data.
void StateCopies() {
    for (int full = 0; full < 2; ++full) {
        auto engine = std::make_unique<CTwainBase>();
        engine->m_pBroker->Init(engine.get(), nullptr, nullptr);
        engine->m_nSourceCount = 3;
        std::strcpy(engine->m_SourceList[0].ProductName, "Virtual Scanner");
        if (full) {
            unsigned char const custom[] = {1, 2, 3, 4, 5};
            engine->m_hCustomDSData = GlobalAlloc(0, sizeof custom);
            std::memcpy(engine->m_hCustomDSData, custom, sizeof custom);
            engine->m_nCustomDSDataLength = sizeof custom;
            engine->m_nBarcodeCount = 2;
            engine->m_pBarcodeText = static_cast<char*>(GlobalAlloc(GMEM_ZEROINIT_FLAG, 2 * CTwainBase::kBarcodeTextSlot));
            std::strcpy(engine->m_pBarcodeText, "CODE-39");
            for (CTwainBase::SBarcodeInfo& list : engine->m_BarcodeInfo) {
                list.m_pValues = static_cast<int32_t*>(GlobalAlloc(GMEM_ZEROINIT_FLAG, 8));
                list.m_nCount = 1;
            }
            engine->m_hMagneticData = GlobalAlloc(GMEM_ZEROINIT_FLAG, 16);
        }
        std::string const suffix = full ? "_full.bin" : "_plain.bin";
        void* toWorker = engine->SaveTwainBaseforServer();
        PutBlock("statecopy", "ours_service" + suffix, toWorker, toWorker ? GlobalSize(toWorker) : 0);
        void* toService = engine->SaveTwainBaseforClient(5);
        PutBlock("statecopy", "ours_worker" + suffix, toService, toService ? GlobalSize(toService) : 0);
        // The same copies as they cross the socket.
        void* packedToWorker = PackStateCopy(engine->SaveTwainBaseforServer());
        PutBlock("statecopy", "ours_service_packed" + suffix, packedToWorker,
                 packedToWorker ? GlobalSize(packedToWorker) : 0);
        void* packedToService = PackStateCopy(engine->SaveTwainBaseforClient(5));
        PutBlock("statecopy", "ours_worker_packed" + suffix, packedToService,
                 packedToService ? GlobalSize(packedToService) : 0);
    }
}

}  // namespace

// Operation records and BMP bytes, each behind the byte that chooses its reader.
void OperationRecords() {
    auto put = [](uint8_t kind, const std::string& name, void* block) {
        if (!block) return;
        std::vector<uint8_t> bytes{kind};
        auto* p = static_cast<uint8_t*>(GlobalLock(block));
        bytes.insert(bytes.end(), p, p + GlobalSize(block));
        GlobalUnlock(block);
        GlobalFree(block);
        Put("opblock", name, bytes.data(), bytes.size());
    };
    uint8_t data[40] = {1, 2, 3};
    int16_t indexes[] = {0, 2};
    SMemberBlock members{};
    std::strcpy(members.m_PDFInfo.title, "seed");
    members.m_aryTiffCustomTag[0] = {GlobalAlloc(0, 5), 270};
    SOperationParam record;
    InitOperationParam(record);
    record.m_nIdentifier = Plugin::SaveAsPNG;
    record.m_pszPath = const_cast<char*>("/tmp/seed.png");
    record.m_pData = data;
    record.m_nLength = sizeof data;
    record.m_pIndexes = indexes;
    record.m_nCount = 2;
    record.m_pszSource = const_cast<char*>("a.tif,b.tif");
    CMemBuffer buffer(4096);
    if (WriteMemberBlock(buffer, members) && WriteOperationFields(buffer, record)) put(0, "ours_param.bin", buffer.DetachEx());
    FreeTiffCustomTags(members.m_aryTiffCustomTag);
    put(1, "ours_result.bin", BuildOperationResult(3, 0, -2126, true, members.m_PDFInfo, "/tmp/seed.png", data, 4,
                                                  MakeOperationToken(499, 1), MakeOperationToken(499, 1)));
    put(2, "ours_error_reply.bin", BuildErrorReply("The add-on library is missing."));
    for (int bits : {1, 8, 24}) {
        void* dib = DibCreate(7, 3, bits, 3780, 3780, 0);
        unsigned long size = GlobalSize(dib);
        void* file = GlobalAlloc(GMEM_ZEROINIT_FLAG, size + 14);
        auto* f = static_cast<uint8_t*>(file);
        f[0] = 'B';
        f[1] = 'M';
        std::memcpy(f + 14, dib, size);
        put(3, "ours_bmp" + std::to_string(bits) + ".bin", file);
        GlobalFree(dib);
    }
}

// A host that keeps the stream the cache's writer hands over.
class StreamKeeper final : public ICachedImageHost {
public:
    ~StreamKeeper() { GlobalFree(m_stream); }
    EnumCachedImageFormat GetCachedImageFormat() override { return CachedImageFormatMixed; }
    bool UpdateCachedImage(int, signed char, void* block, uint64_t size, signed char) override {
        GlobalFree(m_stream);
        m_stream = block;
        m_size = size;
        return true;
    }
    bool EncodeImageInProcess(int, void*, const char*, int, signed char) override { return false; }
    bool DecodeImageInProcess(int, const void*, uint64_t, signed char, uint64_t, signed char) override { return false; }
    bool DeleteFile(const char*, signed char) override { return false; }
    void* GetInputDIB(void*) override { return nullptr; }
    void* m_stream = nullptr;
    uint64_t m_size = 0;
};

// Cache blocks of each depth in memory and as files, behind the byte that chooses memory or
// file and the level, and the image's recorded size.
void CacheFiles() {
    std::filesystem::path const scratch = g_root / ".cache-scratch";
    struct Page {
        int width, height, bits, level;
    };
    constexpr Page kPages[] = {{33, 9, 1, 1}, {17, 6, 4, 9}, {21, 11, 8, 0}, {19, 10, 24, 6}, {300, 200, 24, 1}};
    int n = 0;
    for (Page const& page : kPages) {
        void* dib = MakeDib(page.width, page.height, page.bits);
        auto const baseSize = static_cast<uint32_t>(GlobalSize(dib));
        for (int fromFile = 0; fromFile < 2; ++fromFile) {
            StreamKeeper host;
            int error = 0;
            std::string const path = (scratch / "1.dat").string();
            if (!CCacheFile::Encode(&host, 1, dib, fromFile ? path.c_str() : nullptr, page.level, &error)) continue;
            std::string bytes(5, '\0');
            bytes[0] = static_cast<char>(fromFile | (page.level << 1));
            std::memcpy(bytes.data() + 1, &baseSize, sizeof baseSize);
            if (fromFile) {
                std::ifstream in(path, std::ios::binary);
                bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            } else {
                bytes.append(static_cast<const char*>(host.m_stream), static_cast<size_t>(host.m_size));
            }
            Put("cachefile", "ours_" + std::to_string(++n) + (fromFile ? "_file.bin" : "_memory.bin"), bytes.data(),
                bytes.size());
        }
        GlobalFree(dib);
    }
    std::filesystem::remove_all(scratch);
}

// Requests' header texts as pages and local tools send them: Host, Origin, Referer and URL,
// behind the byte of the connection (TLS, Origin present, port).
void HostRequests() {
    struct Request {
        uint8_t control;
        const char* host;
        const char* origin;
        const char* referer;
        const char* url;
    };
    Request const requests[] = {
        {0x01, "127.0.0.1:52443", "", "", "/brv_52443/RemoveAllAuthorizations"},
        {0x03, "localhost:52443", "https://127.0.0.1:52443", "", "/brv_x/RemoveAllAuthorizations?x=1"},
        {0x03, "LOCALHOST", "https://example.com", "https://example.com/page.html", "/brv_1/GetImage?id=c1&index=0"},
        {0x00, "[::1]:52444", "", "http://localhost:52444/scan.html?a#b", "/BRV_a/RemoveAllAuthorizations"},
        {0x02, "evil.example:52444", "null", "", "/brv_/"},
        {0x0B, "127.0.0.1", "http://[::1]", "", "{\"id\":\"c1\"}"},
        {0x04, "[::1", "http://localhost:080", "file:///home/user/page.html", "/no-prefix"},
    };
    int n = 0;
    for (Request const& r : requests) {
        std::string bytes(1, static_cast<char>(r.control));
        for (const char* part : {r.host, r.origin, r.referer}) {
            bytes += part;
            bytes += '\0';
        }
        bytes += r.url;
        Put("hostrules", "ours_" + std::to_string(++n) + ".bin", bytes.data(), bytes.size());
    }
}

// Task records and permission stores (MakeSeedsChannel.cpp, apart from the engine's headers,
// which name an enumeration of their own as the task record does).
void MakeChannelSeeds(const std::filesystem::path& root);

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    g_root = argv[1];
    Images();
    Texts();
    OperationRecords();
    StateCopies();
    CacheFiles();
    HostRequests();
    MakeChannelSeeds(g_root);
    return 0;
}
