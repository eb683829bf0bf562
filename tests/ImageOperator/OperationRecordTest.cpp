// The records that carry an operation to the worker and its answer back: golden bytes written
// by hand from the layout, round trips, and refusal of every cut or forged block.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ImageOperator/OperationParam.h"
#include "Pub/MemBuffer.h"
#include "tests/ImageOperator/ImageOperatorTestSupport.h"

using namespace optest;

namespace {

// Each sample builder fills a record that has a Packer twin spelling out the same values as wire
// bytes, so a layout change must be made in both halves of a pair. WriteBlock serialises the
// member block first and the operation fields after it, and ReadBlock consumes them in that same
// order. The tests compare the written bytes with the twin, read them back, or shorten or alter
// them and expect the readers to fail. Results and replies are checked directly against Packer
// bytes. SetText copies the terminator too, so a text needs one spare byte in its field.
void SetText(char* field, std::string const& text) { std::memcpy(field, text.c_str(), text.size() + 1); }

// The returned struct only borrows tagBlock; the caller keeps it in a BlockGuard that must outlive
// every write of these members. Fields not set here stay zero and show up as zeros in
// SampleMemberBytes.
SMemberBlock SampleMembers(void* tagBlock) {
    SMemberBlock m{};
    m.m_nLogLevel = 1;
    m.m_bEditorOption = 1;
    SetText(m.m_PDFInfo.author, "Ann");
    SetText(m.m_PDFInfo.title, "Taxes");
    SetText(m.m_PDFInfo.version, "1.4");
    m.m_bTiffMultiPage = 1;
    m.m_nJPEGQuality = 80;
    m.m_nTIFFCompression = 4;
    m.m_nPDFCompression = 5;
    m.m_bSaveThroughPlatform = 1;
    m.m_bDecodeThroughPlatform = 1;
    // In memory the handle comes first and the tag number second, whereas on the wire the number
    // leads, followed by the size and the data.
    m.m_aryTiffCustomTag[0] = {tagBlock, 270};
    m.m_aryTiffCustomTag[1] = {nullptr, 305};  // a number without a block travels with size 0
    return m;
}

// The member block of SampleMembers, field by field.
Packer SampleMemberBytes() {
    Packer p;
    // These four values take 4 + 4 + 1 + 1 = 10 bytes before the first PDF text, an offset that
    // the test of 255-byte strings relies on when it seeks.
    p.i32(0).i32(1).i8(1).i8(0);
    // author, creation date, creator, keywords, modification date, producer, subject, title, version
    p.str("Ann").str("").str("").str("").str("").str("").str("").str("Taxes").str("1.4");
    p.i8(0).i8(1).i16(80).i32(4).i32(5).i8(1).i8(1);
    // Number 270, size 3, then the three bytes themselves. The size has to match the block made by
    // AbcBlock.
    p.i32(270).i32(3).data({'a', 'b', 'c'});
    p.i32(305).i32(0);
    // All 32 tag slots are written and no count precedes them, so the 30 unused ones still take 8
    // bytes each, 240 in total.
    for (int i = 2; i < 32; ++i) p.i32(0).i32(0);
    return p;
}

void* AbcBlock() { return NewBlock({'a', 'b', 'c'}); }

// The PNG save of image 3 as the save front end fills the record.
SOperationParam PngSaveRecord(int16_t* index) {
    // The path and the index pointer are borrowed from a literal and from the caller, so this
    // record must not be handed to FreeParameter, and the index has to live until the record has
    // been written.
    SOperationParam r;
    InitOperationParam(r);
    r.m_nIdentifier = Plugin::SaveAsPNG;
    r.m_pszPath = const_cast<char*>("/tmp/out.png");
    r.m_pIndexes = index;
    r.m_nCount = 1;
    r.m_nQuality = 80;
    r.m_bReplace = 1;
    r.m_fPDFResolution = 200.0f;
    return r;
}

// Holds the three counts a test can falsify. The defaults describe the honest record: no data, one
// index, and the 12 characters of "/tmp/out.png".
struct SaveForgery {
    int32_t length = 0;
    int16_t count = 1;
    int32_t pathLength = 12;
};

// Only the stated counts change with the forgery. The bytes behind them stay one index and 12 path
// characters, so a forged number disagrees with what actually follows it.
Packer PngSaveFieldBytes(SaveForgery f = {}) {
    Packer p;
    p.i32(295).i32(0).i8(0).str("").str("").i32(0).i32(0).i32(0).str("").i8(0);
    // No data bytes follow this length, because the sample record carries none. Any other value
    // makes the reader take the fields after it for data.
    p.i32(f.length);
    p.i16(f.count).i16(3);
    p.i8(0).i16(80);
    p.i32(f.pathLength).data({'/', 't', 'm', 'p', '/', 'o', 'u', 't', '.', 'p', 'n', 'g'});
    // The first flag is the replace option set by PngSaveRecord. The second 1 is set by neither
    // sample record, so it comes from InitOperationParam and appears at the same place in
    // PanelFieldBytes.
    p.i8(1).i16(0).i32(0).i32(0).i8(1).i32(0).f32(200.0f).i32(0).str("");
    p.i32(0).i32(0).i32(0).i32(0).i8(0).i8(0).i32(0);
    p.str("").str("").str("").str("").i8(0).i32(0).str("").i32(0).i32(0);
    p.u64(0).u64(0);
    return p;
}

SOperationParam PanelRecord() {
    SOperationParam r;
    InitOperationParam(r);
    r.m_nIdentifier = Plugin::ShowFileDialog;
    r.m_pszFilter = const_cast<char*>("jpg,png");
    r.m_nFilterIndex = 2;
    r.m_pszInitialFolder = const_cast<char*>("/home/u/Pictures");
    r.m_bMultiple = 1;
    r.m_bSecondFlag = 1;
    r.m_nFlags = 0x11;
    r.m_bQuiet = 1;
    r.m_fPDFResolution = 200.0f;
    // The token keeps the operation number in its upper 32 bits and the counter in the lower 32,
    // which PanelFieldBytes writes out as (417 << 32) | 5.
    r.m_nReplyToken = MakeOperationToken(Plugin::ShowFileDialog, 5);
    return r;
}

Packer PanelFieldBytes() {
    Packer p;
    p.i32(417).i32(0).i8(1).str("").str("jpg,png").i32(2).i32(0x11).i32(0).str("/home/u/Pictures").i8(1);
    p.i32(0).i16(0).i8(0).i16(0).str("");
    p.i8(0).i16(0).i32(0).i32(0).i8(1).i32(0).f32(200.0f).i32(0).str("");
    p.i32(0).i32(0).i32(0).i32(0).i8(1).i8(0).i32(0);
    p.str("").str("").str("").str("").i8(0).i32(0).str("").i32(0).i32(0);
    p.u64(0).u64((uint64_t{417} << 32) | 5);
    return p;
}

// A null record writes the member block alone. The checks are EXPECT rather than ASSERT because
// gtest's ASSERT macros return without a value and cannot be used in a function that returns one.
std::vector<uint8_t> WriteBlock(SMemberBlock const& m, SOperationParam const* r) {
    CMemBuffer b(512 * 1024);
    EXPECT_TRUE(WriteMemberBlock(b, m));
    if (r) {
        EXPECT_TRUE(WriteOperationFields(b, *r));
    }
    // The guard takes over the detached block, and its bytes are copied into the returned vector
    // before the guard goes out of scope.
    BlockGuard block(b.DetachEx());
    return BlockBytes(block.block);
}

// Reads a whole parameter block as the worker does; the record and tags are freed afterwards.
bool ReadBlock(std::vector<uint8_t> bytes, SOperationParam* out = nullptr, SMemberBlock* members = nullptr) {
    CMemBuffer b(bytes.data(), static_cast<unsigned>(bytes.size()), FALSE, 0);
    SMemberBlock m{};
    SOperationParam r;
    // The defaults must be in place before reading: when the member block fails, the && skips the
    // operation fields, yet the record still goes to FreeParameter or to the caller.
    InitOperationParam(r);
    bool ok = ReadMemberBlock(b, m) && ReadOperationFields(b, r);
    // Passing out or members moves ownership to the caller, also when the read fails. The caller
    // then has to call FreeParameter for the record and FreeTiffCustomTags for the tags.
    if (out) *out = r;
    else FreeParameter(&r);
    if (members) *members = m;
    else FreeTiffCustomTags(m.m_aryTiffCustomTag);
    return ok;
}

}  // namespace

TEST(OperationRecords, MemberBlockGoldenBytes) {
    BlockGuard tag(AbcBlock());
    EXPECT_EQ(WriteBlock(SampleMembers(tag.block), nullptr), SampleMemberBytes().bytes);
}

TEST(OperationRecords, ParameterBlocksGoldenBytes) {
    BlockGuard tag(AbcBlock());
    int16_t index = 3;
    SOperationParam save = PngSaveRecord(&index);
    Packer expected = SampleMemberBytes().data(PngSaveFieldBytes().bytes);
    EXPECT_EQ(WriteBlock(SampleMembers(tag.block), &save), expected.bytes);

    SOperationParam panel = PanelRecord();
    EXPECT_EQ(WriteBlock(SampleMembers(tag.block), &panel), SampleMemberBytes().data(PanelFieldBytes().bytes).bytes);
}

TEST(OperationRecords, ParameterBlockRoundTrip) {
    BlockGuard tag(AbcBlock());
    // 70000 bytes exceed 65535, so a length squeezed into 16 bits would be noticed. The i * 7
    // pattern repeats only after 256 bytes, which exposes data shifted by a few positions.
    std::vector<uint8_t> data(70000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    // The indexes are unsorted and include 0, so a reader that sorted them or took 0 for an end
    // mark would fail.
    int16_t indexes[] = {4, 0, 2};
    SOperationParam sent = PngSaveRecord(indexes);
    sent.m_nCount = 3;
    sent.m_pData = data.data();
    sent.m_nLength = static_cast<uint32_t>(data.size());
    sent.m_pszSource = const_cast<char*>("a.tif,b.tif");
    sent.m_pszOCRLanguage = const_cast<char*>("eng");
    // The lower half has its top bit set. Sign extension while joining or splitting the token
    // would overwrite the 481 in the upper half.
    sent.m_nAnswerToken = MakeOperationToken(481, 0xFFFFFFF0u);

    SOperationParam got;
    SMemberBlock members{};
    ASSERT_TRUE(ReadBlock(WriteBlock(SampleMembers(tag.block), &sent), &got, &members));
    EXPECT_EQ(got.m_nIdentifier, Plugin::SaveAsPNG);
    ASSERT_EQ(got.m_nLength, data.size());
    EXPECT_EQ(std::memcmp(got.m_pData, data.data(), data.size()), 0);
    EXPECT_TRUE(got.m_bOwnsData);
    ASSERT_EQ(got.m_nCount, 3);
    EXPECT_EQ(got.m_pIndexes[0], 4);
    EXPECT_EQ(got.m_pIndexes[2], 2);
    EXPECT_STREQ(got.m_pszPath, "/tmp/out.png");
    EXPECT_STREQ(got.m_pszSource, "a.tif,b.tif");
    EXPECT_STREQ(got.m_pszOCRLanguage, "eng");
    // The worker's texts are never null where its operations read them unguarded.
    for (char* text : {got.m_pszPDFPassword, got.m_pszDestination, got.m_pszFolder, got.m_pszOCRText}) {
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "");
    }
    // The panel's optional texts stay null when none was given.
    EXPECT_EQ(got.m_pszDefaultType, nullptr);
    EXPECT_EQ(got.m_nAnswerToken, MakeOperationToken(481, 0xFFFFFFF0u));
    EXPECT_EQ(got.m_nQuality, 80);
    EXPECT_EQ(got.m_fPDFResolution, 200.0f);
    EXPECT_EQ(got.m_pAnswer, nullptr);
    // got was handed out by ReadBlock, so it is released here, once the last check on its texts
    // and data is done.
    FreeParameter(&got);

    EXPECT_EQ(members.m_nJPEGQuality, 80);
    EXPECT_STREQ(members.m_PDFInfo.title, "Taxes");
    ASSERT_NE(members.m_aryTiffCustomTag[0].m_hData, nullptr);
    EXPECT_EQ(BlockBytes(members.m_aryTiffCustomTag[0].m_hData), (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(members.m_aryTiffCustomTag[1].m_nTag, 305);
    EXPECT_EQ(members.m_aryTiffCustomTag[1].m_hData, nullptr);
    FreeTiffCustomTags(members.m_aryTiffCustomTag);
}

TEST(OperationRecords, PDFStringsOf255BytesArriveWhole) {
    SMemberBlock m{};
    // 255 characters plus the terminator occupy 256 bytes, the longest text these fields accept.
    std::string const full(255, 'x');
    SetText(m.m_PDFInfo.author, full);
    SetText(m.m_PDFInfo.version, std::string(255, 'v'));
    SMemberBlock got{};
    CMemBuffer b(4096);
    ASSERT_TRUE(WriteMemberBlock(b, m));
    BlockGuard block(b.DetachEx());
    std::vector<uint8_t> bytes = BlockBytes(block.block);
    CMemBuffer in(bytes.data(), static_cast<unsigned>(bytes.size()), FALSE, 0);
    ASSERT_TRUE(ReadMemberBlock(in, got));
    EXPECT_EQ(std::string(got.m_PDFInfo.author), full);
    EXPECT_EQ(std::string(got.m_PDFInfo.version), std::string(255, 'v'));

    // A field without its terminator is refused, not cut.
    std::memset(m.m_PDFInfo.subject, 's', sizeof m.m_PDFInfo.subject);
    CMemBuffer out(4096);
    EXPECT_FALSE(WritePDFInfo(&out, m.m_PDFInfo));

    // A received text of 256 bytes does not fit its field and fails the block.
    Packer p;
    p.i32(0).i32(0).i8(0).i8(0).str(std::string(256, 'a'));
    // Eight empty texts complete the set of nine, which leaves the overlong first one as the only
    // reason to fail.
    for (int i = 0; i < 8; ++i) p.str("");
    CMemBuffer forged(p.bytes.data(), static_cast<unsigned>(p.bytes.size()), FALSE, 0);
    SPDFInfo info{};
    // Skips the 10 bytes ahead of the PDF texts, since ReadPDFInfo is called on its own here and
    // expects to start at the first text.
    forged.Seek(10, 0);
    EXPECT_FALSE(ReadPDFInfo(&forged, info));
}

TEST(OperationRecords, CutBlocksAreRefused) {
    BlockGuard tag(AbcBlock());
    int16_t index = 3;
    SOperationParam save = PngSaveRecord(&index);
    std::vector<uint8_t> const whole = WriteBlock(SampleMembers(tag.block), &save);
    // The uncut block has to be accepted first; otherwise the refusals below would prove nothing
    // about the cuts.
    ASSERT_TRUE(ReadBlock(whole));
    // Runs from the empty block up to the one lacking just its last byte. Each prefix is copied
    // into its own vector, so the reader is given exactly n bytes.
    for (size_t n = 0; n < whole.size(); ++n) {
        EXPECT_FALSE(ReadBlock(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(n)))) << n;
    }
}

TEST(OperationRecords, ForgedCountsAreRefused) {
    // The same bytes with honest counts must pass, so each refusal in the table can be put down to
    // its one changed number.
    ASSERT_TRUE(ReadBlock(SampleMemberBytes().data(PngSaveFieldBytes().bytes).bytes));
    struct Case {
        char const* name;
        SaveForgery forgery;
    };
    // Read as unsigned, a data length of -1 is 4294967295. An index count of 0x7FFF would need
    // 32767 * 2 = 65534 bytes, far more than the block holds.
    Case const cases[] = {
        {"data longer than the block", {0x7FFFFFFF, 1, 12}},
        {"data of 4 GiB - 1", {-1, 1, 12}},
        {"negative index count", {0, -1, 12}},
        {"index count beyond the block", {0, 0x7FFF, 12}},
        {"path longer than the block", {0, 1, 0x7FFFFFFF}},
        {"negative path length", {0, 1, -5}},
    };
    for (Case const& c : cases) {
        EXPECT_FALSE(ReadBlock(SampleMemberBytes().data(PngSaveFieldBytes(c.forgery).bytes).bytes)) << c.name;
    }
    // A tag whose size runs past the block.
    std::vector<uint8_t> tags = SampleMemberBytes().bytes;
    size_t const sizeAt = tags.size() - 31 * 8 - 8 - 3 - 4;
    tags[sizeAt + 3] = 0x40;
    EXPECT_FALSE(ReadBlock(tags));
}

TEST(OperationRecords, ResultRecordLayout) {
    SPDFInfo none{};
    uint64_t const answer = MakeOperationToken(481, 9);
    // No data: neither sequence id nor text follows the length.
    BlockGuard empty(BuildOperationResult(77, 5, -1018, false, none, "/x.tif", nullptr, 0, answer, 0));
    ASSERT_NE(empty.block, nullptr);
    // With the PDF flag at 0 the nine texts are left out as well, so the record shrinks to 4 + 4 +
    // 1 + 8 + 8 + 4 = 29 bytes.
    EXPECT_EQ(BlockBytes(empty.block), Packer().i32(5).i32(-1018).i8(0).u64(answer).u64(0).i32(0).bytes);

    SPDFInfo info{};
    SetText(info.title, "T");
    SetText(info.version, "1.7");
    // Building a result leaves this block with its owner: the same handle is passed to two more
    // calls below and is released by the guard.
    BlockGuard count(NewBlock({7, 0, 0, 0}));
    BlockGuard full(BuildOperationResult(77, 0, 0, true, info, "/x.tif", count.block, 4, answer, 0));
    Packer expected;
    expected.i32(0).i32(0).i8(1).str("").str("").str("").str("").str("").str("").str("").str("T").str("1.7");
    expected.u64(answer).u64(0).i32(4).i32(77).data({7, 0, 0, 0}).str("/x.tif");
    std::vector<uint8_t> const bytes = BlockBytes(full.block);
    EXPECT_EQ(bytes, expected.bytes);

    SOperationResult r;
    ASSERT_TRUE(ReadOperationResult(bytes.data(), static_cast<unsigned>(bytes.size()), r));
    EXPECT_EQ(r.m_nLength, 4u);
    EXPECT_EQ(r.m_nSequenceId, 77);
    EXPECT_STREQ(r.m_szText, "/x.tif");
    EXPECT_STREQ(r.m_PDFInfo.version, "1.7");
    EXPECT_EQ(r.m_nAnswerToken, answer);
    EXPECT_EQ(BlockBytes(r.m_hData), (std::vector<uint8_t>{7, 0, 0, 0}));
    // The reader returns the data in a block of its own, which the receiver must free.
    GlobalFree(r.m_hData);

    for (size_t n = 0; n < bytes.size(); ++n) {
        EXPECT_FALSE(ReadOperationResult(bytes.data(), static_cast<unsigned>(n), r)) << n;
        // r still carries the handle freed above when the loop starts, so the reader must clear it
        // even for an empty record. After a refusal there is nothing for the receiver to free.
        EXPECT_EQ(r.m_hData, nullptr);
    }
    // A data length the record cannot hold, and a text too long for the name field.
    std::vector<uint8_t> forged = bytes;
    // Counts back from the end: 10 bytes of text (length 4 plus 6 characters), 4 of data, 4 of
    // sequence id and 4 of the length itself. Setting its third byte turns 4 into 65540 in
    // little-endian order.
    size_t const lengthAt = bytes.size() - 10 - 4 - 4 - 4;
    forged[lengthAt + 2] = 1;
    EXPECT_FALSE(ReadOperationResult(forged.data(), static_cast<unsigned>(forged.size()), r));
    std::string const longPath(1024, 'p');
    BlockGuard longName(BuildOperationResult(1, 0, 0, false, none, longPath.c_str(), count.block, 4, 0, 0));
    std::vector<uint8_t> const longBytes = BlockBytes(longName.block);
    EXPECT_FALSE(ReadOperationResult(longBytes.data(), static_cast<unsigned>(longBytes.size()), r));

    // Data that does not hold the length given is not sent.
    EXPECT_EQ(BuildOperationResult(1, 0, 0, false, none, "", count.block, 5, 0, 0), nullptr);
}

TEST(OperationRecords, ReplyBlocks) {
    BlockGuard error(BuildErrorReply("Add-on not found."));
    EXPECT_EQ(BlockBytes(error.block), Packer().str("Add-on not found.").bytes);
    BlockGuard countReply(BuildCountReply(12));
    EXPECT_EQ(BlockBytes(countReply.block), Packer().i32(12).bytes);
    BlockGuard panel(BuildFilePanelReply(0, "Successful.", "/a.png|/b.png", 13));
    EXPECT_EQ(BlockBytes(panel.block), Packer().i32(0).str("Successful.").str("/a.png|/b.png").bytes);
    BlockGuard cancelled(BuildFilePanelReply(-1032, "User cancelled the operation.", nullptr, 0));
    // A null file list is written as two zero integers, not as the single zero length of an empty
    // text, so it differs from the layout of the successful reply.
    EXPECT_EQ(BlockBytes(cancelled.block), Packer().i32(-1032).str("User cancelled the operation.").i32(0).i32(0).bytes);
    BlockGuard content(BuildFileContentReply(-1018, "File not found.", nullptr, 0));
    EXPECT_EQ(BlockBytes(content.block), Packer().i32(-1018).str("File not found.").i32(0).bytes);
    BlockGuard size(BuildFileSizeReply(0, "Successful.", "1.50KB"));
    EXPECT_EQ(BlockBytes(size.block), Packer().i32(0).str("Successful.").str("1.50KB").bytes);

    char text[1024];
    std::vector<uint8_t> longReply = Packer().str(std::string(2000, 'e')).bytes;
    ReadErrorReply(longReply.data(), static_cast<unsigned>(longReply.size()), text, sizeof text);
    // The 2000 characters are cut to the 1024-byte buffer, with the last byte kept for the
    // terminator.
    EXPECT_EQ(std::strlen(text), 1023u);
    // A stated length past the block reads only what is there.
    std::vector<uint8_t> shortReply = Packer().i32(500).data({'a', 'b'}).bytes;
    ReadErrorReply(shortReply.data(), static_cast<unsigned>(shortReply.size()), text, sizeof text);
    EXPECT_STREQ(text, "ab");
    // Three bytes cannot hold even the 4-byte length, and the buffer is then set to an empty text,
    // so "ab" from the previous call does not linger.
    ReadErrorReply(shortReply.data(), 3, text, sizeof text);
    EXPECT_STREQ(text, "");
}
