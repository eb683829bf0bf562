// Operations handed from a service-side engine to a worker-side engine in this process: the
// block the service side writes, the worker's local branch, its result record and what the
// service side makes of it, per identifier; answers that no operation of ours asked for are
// refused.
#include <gtest/gtest.h>

#include <cstring>

#include "ImageEditor/Dib.h"
#include "ImageOperator/ImageFormats.h"
#include "Pub/MemBuffer.h"
#include "tests/ImageOperator/OperatorTestSupport.h"

using namespace optest;

namespace {

// The worker's half of one operation, as its task loop would run it here.
struct InProcessWorker {
    // Image blocks raised by the worker's load event, held until Run adds them to the service
    // engine.
    std::vector<void*> images;
    std::vector<PostLoad> loads;
    int jpegQuality = 0;
    std::string title;

    // A record with data carries an image block; one without data is a load notice whose folder,
    // file name and type are kept for comparison.
    void OnLoad(void* r, void*) {
        auto* record = static_cast<SOperationParam*>(r);
        if (record->m_pData) images.push_back(record->m_pData);
        else loads.push_back({record->m_pszInitialFolder, record->m_pszFilter, record->m_nType});
    }

    // Plays the worker for one handed-over block: unpack the parameters, do the load, pack a
    // result and give it to the service engine that is still waiting inside its own call.
    unsigned char Run(OperatorEngine& service, int identifier, void* block) {
        void* result = nullptr;
        {
            // The worker's engine and this object end with the inner scope, before the service
            // side reads the result, which is why the result pointer is declared outside.
            AsWorkerProcess worker;
            OperatorEngine engine;
            // Set together with the handler below, so that the images and notices of the load
            // reach OnLoad instead of staying in this engine.
            engine.m_pWorkerTask = this;
            engine.m_evtLoad += events::delegate2<InProcessWorker, InProcessWorker, void*, void*>(this, &InProcessWorker::OnLoad);
            SOperationParam record;
            InitOperationParam(record);
            // Must come before the settings are read: unpacking the block is what fills this fresh
            // engine's JPEG quality and PDF information as well as the record.
            EXPECT_TRUE(engine.LoadOperationParam(block, static_cast<unsigned>(GlobalSize(block)), record, nullptr));
            jpegQuality = engine.m_nJPEGQuality;
            title = engine.m_PDFInfo.title;
            std::vector<uint8_t> data;
            // Two kinds of load are carried out. Type 0 decodes a BMP, whose image travels through
            // OnLoad; type 5000 reads the raw file, whose bytes travel inside the result record.
            if (record.m_nIdentifier == Plugin::LoadFile && record.m_nType == 0) engine.OpenBMPFile(record.m_pszPath);
            if (record.m_nIdentifier == Plugin::LoadFile && record.m_nType == 5000) data = ReadBytes(record.m_pszPath);
            // A mark written on the worker side; finding it in the service engine afterwards shows
            // that the PDF information travels back too.
            std::strcpy(engine.m_PDFInfo.subject, "from the worker");
            BlockGuard bytes(data.empty() ? nullptr : NewBlock(data));
            // Both tokens go back exactly as they came, since the service side compares them with
            // those of the operation it is waiting for.
            result = engine.SaveOperationResult(42, record.m_nImageIndex, HasPDFInfo(engine.m_PDFInfo), record.m_pszPath,
                                                bytes.block, static_cast<unsigned>(data.size()), nullptr,
                                                record.m_nAnswerToken, record.m_nReplyToken);
            // Follows the packing because the result is built from the record's path.
            FreeParameter(&record);
        }
        EXPECT_NE(result, nullptr);
        // True means the record was accepted, not that the operation worked: a load failing with
        // -1036 is accepted here as well and delivers its code.
        EXPECT_TRUE(service.LoadOperationResult(static_cast<Plugin::EnumIdentifier>(identifier), result,
                                                static_cast<unsigned>(GlobalSize(result))));
        GlobalFree(result);
        // The service side adds the images the worker sent.
        for (void* dib : images) EXPECT_TRUE(service.AddImage(dib, TaskFromDefault));
        // The blocks were passed to the service engine, so a second Run on the same worker must
        // not add them again.
        images.clear();
        return 1;
    }
};

// A worker that answers every operation with a scripted code and data; tokens may be forged.
struct ScriptedWorker {
    int32_t code = 0;
    std::vector<uint8_t> data;
    // Added to both tokens; 0 echoes them honestly. A negative shift wraps in unsigned arithmetic,
    // so -1 gives the token one lower.
    int64_t tokenShift = 0;
    // What the service engine answered to the last record, so a test can see a refusal.
    bool loaded = false;
    SOperationParam seen{};

    unsigned char Run(OperatorEngine& service, int identifier, void* block) {
        OperatorEngine reader;
        SOperationParam record;
        InitOperationParam(record);
        EXPECT_TRUE(reader.LoadOperationParam(block, static_cast<unsigned>(GlobalSize(block)), record, nullptr));
        // A plain copy of the fields. The tests read its numbers and tokens; its pointers must not
        // be followed once the record has been passed to FreeParameter below.
        seen = record;
        SPDFInfo none{};
        BlockGuard bytes(data.empty() ? nullptr : NewBlock(data));
        BlockGuard result(BuildOperationResult(7, 0, code, false, none, record.m_pszPath, bytes.block,
                                               static_cast<unsigned>(data.size()),
                                               record.m_nAnswerToken + static_cast<uint64_t>(tokenShift),
                                               record.m_nReplyToken + static_cast<uint64_t>(tokenShift)));
        FreeParameter(&record);
        loaded = service.LoadOperationResult(static_cast<Plugin::EnumIdentifier>(identifier), result.block,
                                             static_cast<unsigned>(GlobalSize(result.block)));
        return 1;
    }
};

std::vector<uint8_t> DibBytes(void* dib) { return BlockBytes(dib); }

}  // namespace

TEST(Forwarding, BmpLoadRunsInTheWorkerAndComesBack) {
    OperatorEngine service;
    InProcessWorker worker;
    service.answer = [&](int id, void* block) { return worker.Run(service, id, block); };
    service.m_nJPEGQuality = 55;
    std::strcpy(service.m_PDFInfo.title, "Taxes");
    std::string const bmp = MakeImageMagickBmp("forward", 8) + ".bmp";

    EXPECT_TRUE(service.OpenBMPFile(bmp.c_str()));
    EXPECT_EQ(service.handedOver, 1);
    EXPECT_EQ(worker.jpegQuality, 55);
    EXPECT_EQ(worker.title, "Taxes");
    EXPECT_STREQ(service.m_PDFInfo.subject, "from the worker");
    // One notification, raised in the worker and sent as its load record; none here.
    EXPECT_EQ(worker.loads, (std::vector<PostLoad>{{TempDir(), "forward.bmp", 0}}));
    EXPECT_TRUE(service.postLoads.empty());
    ASSERT_EQ(service.GetHowManyImages(), 1);
    void* expected = nullptr;
    // The same file is read directly in this process, giving the block that the image sent through
    // the worker must match byte for byte.
    ASSERT_EQ(ReadBMPFile(bmp.c_str(), &expected), 0);
    BlockGuard g(expected);
    CCachedImage* image = service.GetCachedImage(0);
    // A block taken for reading stays with the cached image and is given back with Return, not
    // freed.
    void* held = image->GetforReadOnly();
    EXPECT_EQ(DibBytes(held), DibBytes(expected));
    image->Return(held, 0);

    // A file the worker cannot read: its code comes back and nothing is added.
    EXPECT_FALSE(service.OpenBMPFile(TempPath("absent.bmp").c_str()));
    EXPECT_EQ(service.m_nErrorCode, -1036);
    EXPECT_EQ(service.GetHowManyImages(), 1);
}

TEST(Forwarding, WholeFileReadLandsInTheLoadedFileList) {
    OperatorEngine service;
    InProcessWorker worker;
    service.answer = [&](int id, void* block) { return worker.Run(service, id, block); };
    std::string const path = TempPath("whole.bin");
    WriteBytes(path, std::vector<uint8_t>{1, 2, 3, 4, 5});
    signed char ok = 0;
    // Type 5000 asks for the file's bytes rather than an image, so they end up in the list of
    // loaded files under their path.
    ASSERT_TRUE(service.DoOperationInProcess(Plugin::LoadFile, path.c_str(), 5000, ok, 0, nullptr));
    EXPECT_TRUE(ok);
    unsigned size = 0;
    // With 1 as the last argument the entry leaves the list: the guard takes the block here, and
    // the same lookup at the end finds nothing.
    BlockGuard data(service.FindLoadedFileMem(path.c_str(), &size, 1));
    ASSERT_NE(data.block, nullptr);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(BlockBytes(data.block), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(service.FindLoadedFileMem(path.c_str(), &size, 1), nullptr);
}

TEST(Forwarding, AnswersAreRoutedByIdentifier) {
    std::vector<uint8_t> const reply = Packer().str("The add-on library is missing.").bytes;
    std::vector<uint8_t> const count = Packer().i32(12).bytes;
    struct Row {
        int identifier;
        int32_t code;
        std::vector<uint8_t> data;
        int32_t codeAfter;  // the engine's code afterwards
        bool replyGiven;
        int32_t answer;  // -7: untouched
    };
    // Differs from the codes in the rows, so an unchanged code can be told from one that was set.
    int32_t const before = -1001;
    // The identifier decides where an answer goes. 417, 477 and 478 hand over the reply and leave
    // the code alone, even with -1018; 481 and 496 unpack a number, here 12, and set the code; 485
    // sets the code and drops the reply; the others with a reply set the code and hand it over.
    std::vector<Row> const rows = {
        {417, 0, reply, before, true, -7},       {477, -1018, reply, before, true, -7},
        {478, 0, reply, before, true, -7},       {481, 0, count, 0, false, 12},
        {496, 0, count, 0, false, 12},           {482, -2126, reply, -2126, true, -7},
        {484, -1119, reply, -1119, true, -7},    {485, -1018, reply, -1018, false, -7},
        {483, -1018, reply, -1018, true, -7},    {486, -1, reply, -1, true, -7},
        {499, -2126, reply, -2126, true, -7},    {506, -1119, reply, -1119, true, -7},
        {500, -1022, {}, -1022, false, -7},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.identifier);
        OperatorEngine service;
        ScriptedWorker worker;
        worker.code = r.code;
        worker.data = r.data;
        service.answer = [&](int id, void* block) { return worker.Run(service, id, block); };
        service.SetErrorCode(before);
        int32_t answer = -7;
        void* replyBlock = nullptr;
        SOperationParam record;
        InitOperationParam(record);
        record.m_nIdentifier = static_cast<Plugin::EnumIdentifier>(r.identifier);
        record.m_pszPath = const_cast<char*>("/some/file");
        record.m_pAnswer = &answer;
        record.m_pReply = &replyBlock;
        // True although several rows answer with an error: it tells that the operation was handed
        // over, while the outcome is in the code.
        ASSERT_TRUE(service.DoOperationInProcess(record));
        EXPECT_TRUE(worker.loaded);
        EXPECT_EQ(service.m_nErrorCode, r.codeAfter);
        EXPECT_EQ(answer, r.answer);
        EXPECT_EQ(replyBlock != nullptr, r.replyGiven);
        // The reply block belongs to the caller, who has to free it.
        if (replyBlock) {
            EXPECT_EQ(BlockBytes(replyBlock), r.data);
            GlobalFree(replyBlock);
        }
        // Nothing that went to the caller, and no error reply, lands in the loaded-file list.
        EXPECT_EQ(service.m_aryLoadedFile.GetSize(), 0);
        // Tokens travel in place of the caller's variables.
        EXPECT_NE(worker.seen.m_nReplyToken, 0u);
        // The upper 32 bits of a token hold the identifier, so the token of operation 481 has 481
        // there.
        EXPECT_EQ(worker.seen.m_nReplyToken >> 32, static_cast<uint64_t>(r.identifier));
    }
}

TEST(Forwarding, LoadErrorReplyBecomesTheCustomText) {
    OperatorEngine service;
    ScriptedWorker worker;
    worker.code = -2126;
    worker.data = Packer().str(std::string(1500, 'x')).bytes;
    service.answer = [&](int id, void* block) { return worker.Run(service, id, block); };
    signed char ok = 1;
    // The identifier passed is SaveAsBMP, yet the worker sees LoadFile with type 4: this overload
    // sends a load whatever identifier it gets.
    ASSERT_TRUE(service.DoOperationInProcess(Plugin::SaveAsBMP, "/x.pdf", 4, ok, 0, nullptr));
    EXPECT_FALSE(ok);
    EXPECT_EQ(worker.seen.m_nIdentifier, Plugin::LoadFile);
    EXPECT_EQ(worker.seen.m_nType, 4);
    char text[1024];
    service.m_TwainError.GetErrorString(text, -2126, 0);
    // The reply has 1500 characters; 1023 and the terminator fill the 1024-byte buffer.
    EXPECT_EQ(std::string(text), std::string(1023, 'x'));

    // Another code sets only the code.
    worker.code = -1018;
    worker.data = Packer().str("File not found.").bytes;
    // A known text is put in first, so the check below shows that -1018 did not replace it.
    service.m_TwainError.SetErrorString("earlier");
    ASSERT_TRUE(service.DoOperationInProcess(Plugin::LoadFile, "/x.pdf", 4, ok, 0, nullptr));
    EXPECT_EQ(service.m_nErrorCode, -1018);
    service.m_TwainError.GetErrorString(text, -2126, 0);
    EXPECT_STREQ(text, "earlier");
}

TEST(Forwarding, AnswersNoOperationAskedForAreRefused) {
    OperatorEngine service;
    ScriptedWorker worker;
    worker.code = 0;
    worker.data = Packer().i32(99).bytes;
    service.answer = [&](int id, void* block) { return worker.Run(service, id, block); };
    // A page count whose answer must be refused: the caller's variable and code stay.
    auto expectRefused = [&] {
        service.SetErrorCode(-1001);
        int32_t answer = -7;
        SOperationParam record;
        InitOperationParam(record);
        record.m_nIdentifier = Plugin::TiffPageCount;
        record.m_pAnswer = &answer;
        // The call still returns true when the answer is refused, so the refusal shows in the
        // worker's flag and in the untouched variable and code.
        ASSERT_TRUE(service.DoOperationInProcess(record));
        EXPECT_FALSE(worker.loaded);
        EXPECT_EQ(answer, -7);
        EXPECT_EQ(service.m_nErrorCode, -1001);
    };
    // One step up or down changes the lower half of the token; a step of 2^32 changes the
    // identifier half, turning 481 into 482.
    for (int64_t shift : {int64_t{1}, int64_t{-1}, int64_t{1} << 32}) {
        SCOPED_TRACE(shift);
        worker.tokenShift = shift;
        expectRefused();
    }
    // A well-formed record after its operation has ended, or for another identifier.
    SPDFInfo none{};
    // Built with the right identifier but with no operation waiting, so there is nothing its
    // tokens could match.
    BlockGuard late(BuildOperationResult(1, 0, 0, false, none, "", nullptr, 0, MakeOperationToken(481, 1),
                                         MakeOperationToken(481, 1)));
    EXPECT_FALSE(service.LoadOperationResult(Plugin::TiffPageCount, late.block, unsigned(GlobalSize(late.block))));
    worker.tokenShift = 0;
    // The tokens are correct this time, but the record is delivered as the answer to PDFType while
    // TiffPageCount is waiting.
    service.answer = [&](int, void* block) { return worker.Run(service, Plugin::PDFType, block); };
    expectRefused();
    // A short record.
    EXPECT_FALSE(service.LoadOperationResult(Plugin::TiffPageCount, late.block, 20));
}

TEST(Forwarding, InTheWorkerNothingIsHandedOverAndOwnedDataIsFreed) {
    AsWorkerProcess worker;
    OperatorEngine engine;
    SOperationParam record;
    InitOperationParam(record);
    record.m_nIdentifier = Plugin::SaveFile;
    record.m_pData = GlobalAlloc(0, 100);
    record.m_nLength = 100;
    // The record owns the block, so the engine must free it even though the call returns false and
    // nothing is sent.
    record.m_bOwnsData = 1;
    EXPECT_FALSE(engine.DoOperationInProcess(record));  // ASan tells if the block stayed
    EXPECT_EQ(engine.handedOver, 0);
}

TEST(Forwarding, TheBaseLevelFreesTheBlockAndCountsItHandedOver) {
    OperatorEngine engine;
    std::vector<uint8_t> data(1000, 7);
    SOperationParam record;
    InitOperationParam(record);
    record.m_nIdentifier = Plugin::SaveFile;
    // This data belongs to the vector and the record is not marked as its owner; freeing it in the
    // engine would release memory the vector still holds.
    record.m_pData = data.data();
    record.m_nLength = 1000;
    EXPECT_TRUE(engine.DoOperationInProcess(record));
    EXPECT_EQ(engine.handedOver, 1);
}
