// The client's plain fields and their rules: bounds, clamps, refusals and what is kept, on a
// client with no worker (nothing here may reach one).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "BrevantaService/TwainClient.h"
#include "Pub/MemoryBlocks.h"
#include "tests/common/TestSupport.h"

namespace {

// Drives CTwainClient's setters and getters directly and compares the value kept, the value read
// back and the error code left behind. State that normally comes from a scanner or an open source
// manager is written straight into the client's members, so no operation has to start a worker.
// Most calls go through Expect, which plants a code first, and tables of member function pointers
// run the same check over many fields. Within a test the steps build on each other, as counts,
// container types and stored values carry over to later checks.
constexpr int kArray = 3;
constexpr int kEnumeration = 4;
constexpr int kOneValue = 5;

// Gives each test a client of its own. TMPDIR is set before the client is built, so its
// constructor already sees the test folder.
class ClientFieldsTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TMPDIR", kvtest::TempDir().c_str(), 1);
        client = std::make_unique<CTwainClient>();
    }
    // A call that is to leave the code given; a code set beforehand shows that the call cleared
    // it.
    void Expect(const char* what, const std::function<void()>& call, int code) {
        // With -1 planted, an expected 0 proves that the call cleared the code, and an expected -1
        // proves that it left the code alone, as in the driver read of the last test.
        client->SetErrorCode(-1);
        call();
        EXPECT_EQ(client->m_nErrorCode, code) << what;
    }
    std::unique_ptr<CTwainClient> client;
};

TEST_F(ClientFieldsTest, CapabilityModelBounds) {
    CTwainClient& c = *client;
    double d = -1;
    float f = -1;
    signed char out = 9;
    c.m_Capability.ConType = kEnumeration;
    Expect(
        "three items", [&] { c.SetCapNumItems(3); }, 0);

    // Item slots run to 999 whatever the count; reads stop at the count.
    Expect(
        "item 999 stored", [&] { c.SetCapItems(999, 4.5); }, 0);
    EXPECT_EQ(c.m_dItemValues[999], 4.5);
    // Slot 0 gets a value of its own, so a refused read that fell back to the first item would
    // give 7 and not the 0.0 expected below.
    c.m_dItemValues[0] = 7;
    Expect(
        "item 1000 refused", [&] { c.SetCapItems(1000, 9.0); }, -1033);
    Expect(
        "item -1 refused", [&] { c.SetCapItems(-1, 9.0); }, -1033);
    Expect(
        "item 2 read", [&] { c.GetCapItems(2, &d); }, 0);
    Expect(
        "item 3 beyond the count", [&] { c.GetCapItems(3, &d); }, -1033);
    EXPECT_EQ(d, 0.0);
    // Slot 999 does hold 4.5 from the store above, but with a count of three the valid reads are 0
    // to 2.
    Expect(
        "item 999 beyond the count", [&] { c.GetCapItems(999, &d); }, -1033);
    // Item strings are stricter than item values: here the setter itself is bound by the count, so
    // index 3 is refused and the slot stays empty.
    Expect(
        "item string 3 beyond the count", [&] { c.SetCapItemsString(3, "x"); }, -1033);
    EXPECT_STREQ(c.m_szItemStrings[3], "");
    std::string long300(300, 's');
    Expect(
        "item string cut", [&] { c.SetCapItemsString(1, long300.c_str()); }, 0);
    EXPECT_EQ(std::string(c.m_szItemStrings[1]), long300.substr(0, 255));
    Expect(
        "one-value string cut", [&] { c.SetCapValueString(long300.c_str()); }, 0);
    // The one-value string keeps 254 characters, one fewer than the 255 of an item string.
    EXPECT_EQ(std::string(c.m_szValue), long300.substr(0, 254));

    // Counts and container types.
    Expect(
        "no items", [&] { c.SetCapNumItems(0); }, -1034);
    // A count or container type out of range answers -1034, while a bad index answers -1033. Item
    // slots end at 999, so 1,001 items could not all be stored.
    Expect(
        "1,001 items", [&] { c.SetCapNumItems(1001); }, -1034);
    Expect(
        "type 2", [&] { c.SetCapType(2); }, -1034);
    Expect(
        "type 7", [&] { c.SetCapType(7); }, -1034);
    int type = 0;
    c.GetCapType(&type);
    // The refused types 2 and 7 have left the enumeration set at the start in place.
    EXPECT_EQ(type, kEnumeration);

    // Frames: the single frame of a one-value container whatever the index.
    c.m_Capability.ConType = kOneValue;
    c.m_FrameValue = {1.5f, 2.5f, 3.5f, 4.5f};
    Expect(
        "frame 7 of one value", [&] { c.CapGetFrameLeft(7, &f); }, 0);
    EXPECT_EQ(f, 1.5f);
    Expect(
        "frame bottom", [&] { c.CapGetFrameBottom(-3, &f); }, 0);
    EXPECT_EQ(f, 4.5f);
    // The index 1000, refused for an array below, is ignored here because a one-value container
    // has a single frame.
    Expect(
        "one-value frame set", [&] { c.CapSetFrame(1000, 9, 8, 7, 6, &out); }, 0);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(c.m_FrameValue.left, 9.0f);

    c.m_Capability.ConType = kArray;
    Expect(
        "frame 1000 of an array", [&] { c.CapSetFrame(1000, 1, 1, 1, 1, &out); }, -1033);
    EXPECT_EQ(out, 0);
    // Setting a frame follows the slots, not the count: 999 is accepted with three items, and 1000
    // is the first index past the end.
    Expect(
        "frame 999 of an array", [&] { c.CapSetFrame(999, 1, 2, 3, 4, &out); }, 0);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(c.m_ItemFrames[999].bottom, 4.0f);
    // The count is still three, since 0 and 1,001 were refused, so index 3 is the first one too
    // far. The refused read also resets f, which held 4.5 from the bottom read above.
    Expect(
        "frame 3 of three", [&] { c.CapGetFrameTop(3, &f); }, -1033);
    EXPECT_EQ(f, 0.0f);

    // Without an open source no capability can be chosen.
    Expect(
        "capability without a source", [&] { c.SetCapability(0x1118); }, -1031);
}

// Covers the three ways a setter treats a value outside its range: it clamps it and succeeds,
// refuses it and keeps the old value, or, for flags, stores it as false.
TEST_F(ClientFieldsTest, SettersKeepClampOrRefuse) {
    CTwainClient& c = *client;
    short s = 0;
    float f = 0;
    int mode = -1;
    signed char flag = 9;

    struct Threshold {
        short given, stored;
    };
    // The threshold is held to 0 to 255, so 300 becomes 255 and -4 becomes 0, both without an
    // error.
    for (Threshold t : {Threshold{300, 255}, Threshold{-4, 0}, Threshold{128, 128}}) {
        Expect(
            "threshold", [&] { c.SetBlankImageThreshold(t.given); }, 0);
        c.GetBlankImageThreshold(&s);
        EXPECT_EQ(s, t.stored) << t.given;
    }
    struct Deviation {
        float given, stored;
    };
    // The deviation is held to 0 to 100. 12.5 is exact in binary, so the float can be compared
    // with EXPECT_EQ.
    for (Deviation d : {Deviation{-3, 0}, Deviation{150, 100}, Deviation{12.5f, 12.5f}}) {
        Expect(
            "deviation", [&] { c.SetBlankImageMaxStdDev(d.given); }, 0);
        c.GetBlankImageMaxStdDev(&f);
        EXPECT_EQ(f, d.stored) << d.given;
    }

    // A known 4 goes in first, so that the refused 7 can be seen to leave it untouched.
    c.SetTiffCompressionType(4);
    Expect(
        "TIFF compression 7", [&] { c.SetTiffCompressionType(7); }, -1034);
    c.GetTiffCompressionType(&s);
    EXPECT_EQ(s, 4);

    // File mode, once applied to a source, is stored as the mechanism sent (3) and reads 1.
    c.m_nTransferMode = 3;
    c.GetTransferMode(&mode);
    EXPECT_EQ(mode, 1);
    // Every refusal must leave the mode reading 1, as before the loop. The answer starts as true,
    // so a false can come only from the call. 65536 has nothing but zeros in its low 16 bits and
    // would turn into 0 if it were narrowed to a short.
    for (int refused : {2, -1, 65536}) {
        bool answer = true;
        Expect(
            "transfer mode", [&] { answer = c.SetTransferMode(refused); }, -1034);
        EXPECT_FALSE(answer) << refused;
        int now = -1;
        c.GetTransferMode(&now);
        EXPECT_EQ(now, mode) << refused;
    }

    // Flags store true only for 1; the two bytes keep what they are given.
    using Setter = void (CTwainClient::*)(signed char);
    using Getter = void (CTwainClient::*)(signed char*);
    // asGiven separates the two kinds of flag by what a stored 2 reads back as: 0 for a strict
    // flag, something other than 0 for a byte kept as given.
    struct FlagCase {
        const char* name;
        Setter set;
        Getter get;
        bool asGiven;
    };
    const FlagCase flags[] = {
        {"modal", &CTwainClient::SetIfModalUI, &CTwainClient::GetIfModalUI, false},
        {"disable after", &CTwainClient::SetIfDisableSourceAfterAcquire, &CTwainClient::GetIfDisableSourceAfterAcquire,
         false},
        {"multi-page", &CTwainClient::SetIfTiffMultiPage, &CTwainClient::GetIfTiffMultiPage, false},
        {"SSL", &CTwainClient::SetIfSSL, &CTwainClient::GetIfSSL, false},
        {"passive", &CTwainClient::SetIfPASVMode, &CTwainClient::GetIfPASVMode, false},
        {"cancel dialog", &CTwainClient::SetIfShowCancelDialogWhenImageTransfer,
         &CTwainClient::GetIfShowCancelDialogWhenImageTransfer, false},
        {"panel", &CTwainClient::SetIfShowBrowserDialog, &CTwainClient::GetIfShowBrowserDialog, false},
        {"progress", &CTwainClient::SetIfShowProgressBar, &CTwainClient::GetIfShowProgressBar, false},
        {"TWAIN DSM", &CTwainClient::SetIfUseTwainDSM, &CTwainClient::GetIfUseTwainDSM, true},
        {"delete from camera", &CTwainClient::SetIfDeleteFileFromTWAINCameraAfterAcquire,
         &CTwainClient::GetIfDeleteFileFromTWAINCameraAfterAcquire, true},
    };
    for (const FlagCase& fc : flags) {
        Expect(
            fc.name, [&] { (c.*fc.set)(1); }, 0);
        Expect(
            fc.name, [&] { (c.*fc.get)(&flag); }, 0);
        EXPECT_EQ(flag, 1) << fc.name;
        (c.*fc.set)(2);
        (c.*fc.get)(&flag);
        // The flag held 1 before the 2 was set, so a 0 here shows that the setter stored false and
        // did not just ignore the 2.
        if (fc.asGiven)
            EXPECT_NE(flag, 0) << fc.name;
        else
            EXPECT_EQ(flag, 0) << fc.name;
    }
    // A null pointer is no answer, and no crash.
    c.GetIfPASVMode(nullptr);
}

TEST_F(ClientFieldsTest, IdentityTextsAreCutAndKeptWhileTheManagerIsOpen) {
    CTwainClient& c = *client;
    std::string forty(40, 'k');
    Expect(
        "manufacturer", [&] { c.SetManufacturer(forty.c_str()); }, 0);
    EXPECT_EQ(std::string(c.m_AppId.Manufacturer), forty.substr(0, 33));
    c.SetVersionInfo("1.0");
    // Marks the manager as open without opening one, which would need a worker.
    c.m_bSourceManagerOpen = 1;
    // The change is dropped silently: the code is 0, yet the old text stays.
    Expect(
        "manufacturer while open", [&] { c.SetManufacturer("Other"); }, 0);
    Expect(
        "version while open", [&] { c.SetVersionInfo("2.0"); }, 0);
    EXPECT_EQ(std::string(c.m_AppId.Manufacturer), forty.substr(0, 33));
    EXPECT_STREQ(c.m_AppId.Version.Info, "1.0");
    // Undoes the mark before the client is destroyed, since no manager was ever opened.
    c.m_bSourceManagerOpen = 0;
}

TEST_F(ClientFieldsTest, TextFieldsAreHandedBackCutToTheirLimits) {
    CTwainClient& c = *client;
    using Setter = void (CTwainClient::*)(const char*);
    using Getter = void (CTwainClient::*)(char**);
    // The kept field is the number of characters that survive from a text longer than the field.
    struct TextCase {
        const char* name;
        Setter set;
        Getter get;
        size_t kept;
    };
    const TextCase texts[] = {
        {"manufacturer", &CTwainClient::SetManufacturer, &CTwainClient::GetManufacturer, 33},
        {"family", &CTwainClient::SetProductFamily, &CTwainClient::GetProductFamily, 33},
        {"product", &CTwainClient::SetProductName, &CTwainClient::GetProductName, 33},
        {"version", &CTwainClient::SetVersionInfo, &CTwainClient::GetVersionInfo, 33},
        {"one-value string", &CTwainClient::SetCapValueString, &CTwainClient::GetCapValueString, 254},
        {"PDF version", &CTwainClient::SetPDFVersion, &CTwainClient::GetPDFVersion, 254},
        {"PDF title", &CTwainClient::SetPDFTitle, &CTwainClient::GetPDFTitle, 254},
        {"PDF author", &CTwainClient::SetPDFAuthor, &CTwainClient::GetPDFAuthor, 254},
        {"PDF subject", &CTwainClient::SetPDFSubject, &CTwainClient::GetPDFSubject, 254},
        {"PDF keywords", &CTwainClient::SetPDFKeywords, &CTwainClient::GetPDFKeywords, 254},
        {"PDF created", &CTwainClient::SetPDFCreationDate, &CTwainClient::GetPDFCreationDate, 254},
        {"PDF modified", &CTwainClient::SetPDFModifiedDate, &CTwainClient::GetPDFModifiedDate, 254},
        {"PDF creator", &CTwainClient::SetPDFCreator, &CTwainClient::GetPDFCreator, 254},
        {"PDF producer", &CTwainClient::SetPDFProducer, &CTwainClient::GetPDFProducer, 254},
        {"FTP user", &CTwainClient::SetFTPUserName, &CTwainClient::GetFTPUserName, 256},
        {"proxy", &CTwainClient::SetProxyServer, &CTwainClient::GetProxyServer, 256},
    };
    // 400 characters exceed the largest limit in the table, 256, so every row is really cut.
    const std::string longText(400, 'q');
    for (const TextCase& t : texts) {
        Expect(
            t.name, [&] { (c.*t.set)(longText.c_str()); }, 0);
        char* text = nullptr;
        Expect(
            t.name, [&] { (c.*t.get)(&text); }, 0);
        // Stops the test here on null, because the next line would build a std::string from it.
        ASSERT_NE(text, nullptr) << t.name;
        EXPECT_EQ(std::string(text), longText.substr(0, t.kept)) << t.name;
        // The text handed back is a block that the caller owns and must free.
        GlobalFree(text);
    }

    // The password is kept for transfers and never handed back, not even a shorter one's tail.
    c.SetFTPPassword(longText.c_str());
    c.SetFTPPassword("pw");
    EXPECT_STREQ(c.m_szFTPPassword, "pw");
    // "pw" ends at index 2. Index 3 would still hold a 'q' of the long password if the setter
    // wrote no more than the new text and its terminator.
    EXPECT_EQ(c.m_szFTPPassword[3], '\0');
    char* password = nullptr;
    Expect(
        "password", [&] { c.GetFTPPassword(&password); }, 0);
    // The answer is an empty text in a real block, not a null pointer, so it has to be freed as
    // well.
    ASSERT_NE(password, nullptr);
    EXPECT_STREQ(password, "");
    GlobalFree(password);

    // An item string outside the items: "" with the index error.
    c.m_Capability.ConType = kEnumeration;
    // Two items make 0 and 1 the valid indexes, so index 2 below is the first one refused.
    c.SetCapNumItems(2);
    c.SetCapItemsString(1, "second");
    char* item = nullptr;
    Expect(
        "item 1", [&] { c.GetCapItemsString(1, &item); }, 0);
    EXPECT_STREQ(item, "second");
    GlobalFree(item);
    item = nullptr;
    Expect(
        "item 2", [&] { c.GetCapItemsString(2, &item); }, -1033);
    EXPECT_STREQ(item, "");
    GlobalFree(item);

    // Magnetic data need not end with a zero; it is read no further than its block.
    void* block = GlobalAlloc(0, 3);
    // Copies the three letters without a terminator, so the block's size is the sole mark of where
    // the data ends.
    std::memcpy(block, "abc", 3);
    c.m_hMagneticData = block;
    char* data = nullptr;
    c.GetMagData(&data);
    // The text handed back must have gained a terminator, as this comparison reads up to one.
    EXPECT_STREQ(data, "abc");
    GlobalFree(data);
}

TEST_F(ClientFieldsTest, DerivedStatusAndReadsThatClearLate) {
    CTwainClient& c = *client;
    struct Case {
        signed char open, enabled;
        int state, want;
    };
    // The status is worked out from three members. A closed source gives 0, an open one 1 and an
    // enabled one 2, and an enabled source whose transfer state is 0 rather than 1 gives 3.
    for (Case k : {Case{0, 0, 1, 0}, Case{1, 0, 1, 1}, Case{1, 1, 1, 2}, Case{1, 1, 0, 3}}) {
        c.m_bSourceOpen = k.open;
        c.m_bSourceEnabled = k.enabled;
        c.m_nTransferState = k.state;
        int status = -1;
        Expect(
            "status", [&] { c.GetDataSourceStatus(&status); }, 0);
        EXPECT_EQ(status, k.want);
    }
    // Returns the client to the closed state of the first row before the remaining checks.
    c.m_bSourceOpen = c.m_bSourceEnabled = 0;
    c.m_nTransferState = 1;

    short type = 0;
    c.m_nMagneticDataType = 5;
    Expect(
        "magnetic type", [&] { c.GetMagType(&type); }, 0);
    EXPECT_EQ(type, 5);

    // The back end's setter and getter leave the code as they find it unless they refuse.
    int driver = -1;
    Expect(
        "driver read", [&] { c.GetImageCaptureDriverType(&driver); }, -1);
    EXPECT_EQ(driver, 0);
    // Starts from 0, so that a code other than 0 can come only from the refused type 9.
    c.SetErrorCode(0);
    c.SetImageCaptureDriverType(9);
    EXPECT_NE(c.m_nErrorCode, 0);
    // With the manager marked open, setting the type has to leave an error too, this time for the
    // value 1.
    c.m_bSourceManagerOpen = 1;
    c.SetErrorCode(0);
    c.SetImageCaptureDriverType(1);
    EXPECT_NE(c.m_nErrorCode, 0);
    c.m_bSourceManagerOpen = 0;
}

}  // namespace
