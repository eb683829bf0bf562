// The client's barcode reading of a buffer image, with our barcode library beside the program
// and without it. The program lives in a folder of its own, so what lies beside it is what
// the reader finds; the cases run in one test, as they change that folder.
#include <unistd.h>

#include <filesystem>

#include "ImageOpsTestSupport.h"
#include "tests/addons/BarcodePages.h"

using namespace imageopstest;
using namespace barcodetest;

namespace {

struct SReply {
    int32_t code = 0;
    std::string text;
    std::vector<uint8_t> rest;
};

// The reply block: an int32 code, a text framed by its int32 length, then the rest.
SReply Parse(void* block) {
    SReply reply;
    std::vector<uint8_t> bytes = BlockBytes(block);
    if (bytes.size() < 8) {
        ADD_FAILURE() << "reply of " << bytes.size() << " bytes";
        return reply;
    }
    std::memcpy(&reply.code, bytes.data(), 4);
    int32_t length = 0;
    std::memcpy(&length, bytes.data() + 4, 4);
    if (length < 0 || bytes.size() < 8 + std::size_t(length)) {
        ADD_FAILURE() << "text of " << length << " bytes";
        return reply;
    }
    reply.text.assign(reinterpret_cast<const char*>(bytes.data() + 8), std::size_t(length));
    reply.rest.assign(bytes.begin() + 8 + length, bytes.end());
    return reply;
}

void* Block(const std::vector<uint8_t>& bytes) {
    void* block = GlobalAlloc(GMEM_ZEROINIT_FLAG, bytes.size());
    std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
    GlobalUnlock(block);
    return block;
}

class BarcodeOps : public ImageOpsTest {
protected:
    SReply Read(short index) {
        void* result = nullptr;
        EXPECT_TRUE(client->ReadBarcode(index, -1, -1, -1, -1, 0, &result)) << client->m_nErrorCode;
        SReply reply = Parse(result);
        GlobalFree(result);
        return reply;
    }
};

TEST_F(BarcodeOps, TheReplyCarriesTheReadersAnswer) {
    std::filesystem::path beside = std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                                   "libKovraneBarcodeReader.dylib";
    SGrey page = WhitePage(400, 300);
    Paste(page, Zint(folder, "-b QRCODE -d 'Buffer page 43'", 4), 60, 40);
    ASSERT_TRUE(client->CMultiImageTWAIN::AddImage(Block(ToDib(page, EDepth::Bits24)), TaskFromDefault));
    ASSERT_TRUE(client->CMultiImageTWAIN::AddImage(Block(ToDib(WhitePage(200, 100), EDepth::Bits8Grey)),
                                                   TaskFromDefault));

    // Without the library first: a library once loaded may stay in the process (a C++ one
    // with unique symbols is never unloaded), and would be found again by its path.
    std::filesystem::remove(beside);
    SReply missing = Read(0);
    EXPECT_EQ(missing.code, -2119);
    EXPECT_EQ(missing.text.rfind("Failed to load dylib", 0), 0u) << missing.text;
    EXPECT_EQ(missing.rest, std::vector<uint8_t>(4, 0));
    EXPECT_EQ(client->m_nErrorCode, -2119);

    std::filesystem::copy_file(KV_BARCODE_LIBRARY, beside, std::filesystem::copy_options::overwrite_existing);
    SReply found = Read(0);
    EXPECT_EQ(found.code, 0);
    EXPECT_EQ(found.text, "Successful.");
    std::vector<SFound> records = ParseResult(found.rest.data(), found.rest.size());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].content, "Buffer page 43");

    // The reader finds nothing: the read itself succeeded.
    SReply blank = Read(1);
    EXPECT_EQ(blank.code, 0);
    EXPECT_EQ(blank.text, "Successful.");
    EXPECT_EQ(blank.rest, std::vector<uint8_t>(4, 0));

    std::filesystem::remove(beside);

    void* result = nullptr;
    EXPECT_FALSE(client->ReadBarcode(5, -1, -1, -1, -1, 0, &result));
    EXPECT_EQ(result, nullptr);
}

}  // namespace
