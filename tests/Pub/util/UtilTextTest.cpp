// Strings, conversions, host names, signatures, UUIDs and version texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "Pub/MemoryBlocks.h"
#include "Pub/Util.h"
#include "TempFolder.h"

namespace {

std::vector<std::string> Split(const char* text) {
    char** pieces = nullptr;
    unsigned count = 99;
    EXPECT_TRUE(CUtil::SplitString(text, ',', &pieces, &count));
    EXPECT_EQ(count, CUtil::GetStringCount(text, ','));
    std::vector<std::string> result;
    for (unsigned i = 0; i < count; ++i) result.emplace_back(pieces[i]);
    CUtil::FreeSplitStringRet(pieces, count);
    return result;
}

std::string RunTool(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
        pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

TEST(UtilStrings, SplitKeepsInnerAndLeadingEmptyPiecesButNoTrailingOne) {
    using V = std::vector<std::string>;
    EXPECT_EQ(Split(""), V{});
    EXPECT_EQ(Split("abc"), V{"abc"});
    EXPECT_EQ(Split("a,b"), (V{"a", "b"}));
    EXPECT_EQ(Split("a,,b,"), (V{"a", "", "b"}));
    EXPECT_EQ(Split(","), V{""});
    EXPECT_EQ(Split(",x"), (V{"", "x"}));
}

TEST(UtilStrings, SearchingAndCutting) {
    EXPECT_EQ(CUtil::GetStringPos("Hello", "LL", FALSE), 2);
    EXPECT_EQ(CUtil::GetStringPos("Hello", "LL", TRUE), -1);
    EXPECT_EQ(CUtil::GetStringPos("Hello", "", FALSE), -1);
    EXPECT_EQ(CUtil::GetStringPos("abcabc", "bc", 2, 6, TRUE), 4);
    EXPECT_EQ(CUtil::GetStringPos("abcabc", "bc", 2, 5, TRUE), -1);  // must end before the limit
    EXPECT_EQ(CUtil::Find("a/b/c", '/', 2), 3);
    EXPECT_EQ(CUtil::Find("abc", '/', 0), -1);

    char target[16];
    CUtil::SubString("abcdef", 2, 10, target);
    EXPECT_STREQ(target, "cdef");
    CUtil::SubString("abc", 5, 2, target);
    EXPECT_STREQ(target, "");

    char text[] = "a-b-c";
    EXPECT_EQ(CUtil::RemoveChar(text, '-'), 5);
    EXPECT_STREQ(text, "abc");
    char spaced[] = "C:\\path\\ \\/ ";
    CUtil::TrimWindowsFileName(spaced);
    EXPECT_STREQ(spaced, "C:\\path\\ \\");

    EXPECT_TRUE(CUtil::AllIsNumber(reinterpret_cast<const unsigned char*>("0123"), 4));
    EXPECT_FALSE(CUtil::AllIsNumber(reinterpret_cast<const unsigned char*>("01a3"), 4));
    EXPECT_TRUE(CUtil::AllIsNumber(reinterpret_cast<const unsigned char*>(""), 0));
    EXPECT_FALSE(CUtil::AllIsNumber(nullptr, 0));
}

TEST(UtilStrings, DecimalValueFromTheFirstCharacters) {
    struct Case {
        const char* text;
        long value;
    } cases[] = {{"-42x", -42}, {" 7", 0}, {"+7", 0}, {"123", 123}, {"-", 0}, {"", 0}, {"x9", 0}};
    for (const Case& c : cases) EXPECT_EQ(CUtil::atol(c.text), c.value) << c.text;
    EXPECT_EQ(CUtil::atol("12345", 3), 123);
}

TEST(UtilConversions, HexTextUpperCaseHighHalfFirst) {
    const unsigned char bytes[] = {0x00, 0xAB, 0x7F};
    EXPECT_EQ(CUtil::ConvertBinaryArrayToHexStr(bytes, 3, nullptr), 7);
    unsigned char text[8];
    memset(text, 'x', sizeof text);
    EXPECT_EQ(CUtil::ConvertBinaryArrayToHexStr(bytes, 3, text), 7);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "00AB7F");
    EXPECT_EQ(CUtil::ConvertBinaryArrayToHexStr(nullptr, 3, text), 0);
    EXPECT_EQ(CUtil::ConvertBinaryToHex(16), 0);
}

TEST(UtilConversions, Utf8ToUtf16Units) {
    wchar_t* units = CUtil::ConvertUTF8toUnicode("\xF0\x9F\x98\x80", 4);
    ASSERT_NE(units, nullptr);
    EXPECT_EQ(units[0], 0xD83D);
    EXPECT_EQ(units[1], 0xDE00);
    EXPECT_EQ(units[2], 0);
    EXPECT_EQ(GlobalSize(units), 12u);
    GlobalFree(units);

    units = CUtil::ConvertUTF8toUnicode("a\xC3\xA9", 3);
    ASSERT_NE(units, nullptr);
    EXPECT_EQ(units[0], L'a');
    EXPECT_EQ(units[1], 0xE9);
    GlobalFree(units);

    const char* refused[] = {"\x80", "\xF8\x80\x80\x80", "\xC3", "\xE0\x80", "\xC3\x41",
                             "\xED\xA0\x80" /* a surrogate */, "\xF4\x90\x80\x80" /* above 10FFFF */};
    for (const char* bad : refused)
        EXPECT_EQ(CUtil::ConvertUTF8toUnicode(bad, static_cast<int>(strlen(bad))), nullptr);
    EXPECT_EQ(CUtil::ConvertUTF8toUnicode("", 0), nullptr);
}

TEST(UtilConversions, UrlDecode) {
    struct Case {
        const char* text;
        const char* decoded;
        int length;  // bytes decoded; beyond strlen(decoded) when a zero byte came out
    } cases[] = {
        {"a+b%2Fc%2f", "a b/c/", 6},
        {"50%", "50%", 3},      // nothing past the end is read
        {"%4", "%4", 2},        // one digit is no escape
        {"%41", "A", 1},
        {"+", " ", 1},
        {"%zz", "%zz", 3},      // nor are letters that are not digits
        {"%4z/x", "%4z/x", 5},
        {"/tmp/a%00b", "/tmp/a", 8},  // the zero byte shows in the length
        {"", "", 0},
    };
    for (const Case& c : cases) {
        char target[32];
        std::memset(target, '#', sizeof target);
        EXPECT_EQ(CUtil::UrlDecode(c.text, target), c.length) << c.text;
        EXPECT_STREQ(target, c.decoded) << c.text;
    }
    char target[4] = "xy";
    EXPECT_EQ(CUtil::UrlDecode(nullptr, target), 0);
    EXPECT_STREQ(target, "xy");
    EXPECT_EQ(CUtil::UrlDecode("a", nullptr), 0);
}

TEST(UtilConversions, CopiesInNewBlocks) {
    const char* text = "caf\xC3\xA9";
    char* a = CUtil::AsciiToUTF8(text);
    char* b = CUtil::UTF8ToAscii(text);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, text);
    EXPECT_STREQ(a, text);
    EXPECT_STREQ(b, text);
    EXPECT_EQ(GlobalSize(a), strlen(text) + 1);
    GlobalFree(a);
    GlobalFree(b);
}

TEST(UtilHostNames, IdnToAscii) {
    char target[256];
    EXPECT_EQ(CUtil::IdnToAscii("www.Example-1.com", target), 17);
    EXPECT_STREQ(target, "www.Example-1.com");
    EXPECT_EQ(CUtil::IdnToAscii("www.Example-1.com", nullptr), 18);

    EXPECT_GT(CUtil::IdnToAscii("b\xC3\xBC" "cher.example", target), 0);
    EXPECT_STREQ(target, "xn--bcher-kva.example");

    EXPECT_EQ(CUtil::IdnToAscii("a..b", target), 0);
    EXPECT_EQ(CUtil::IdnToAscii(nullptr, target), 0);
    strcpy(target, "x");
    EXPECT_EQ(CUtil::IdnToAscii("", target), 0);
    EXPECT_STREQ(target, "");
    EXPECT_EQ(CUtil::IdnToAscii("bad\xC3.com", target), 0);
    std::string tooLong(513, 'a');
    EXPECT_EQ(CUtil::IdnToAscii(tooLong.c_str(), target), 0);
}

TEST(UtilSignatures, ImageTypeByFirstBytes) {
    struct Case {
        std::string bytes;
        int type;
    } cases[] = {
        {std::string("\xFF\xD8\xFF\xE0", 4), 1}, {"\x89PNG", 3}, {std::string("BM\0\0", 4), 0},
        {std::string("MM\0*", 4), 2},            {std::string("II*\0", 4), 2}, {"%Pdf", 4},
        {"%pDF-1.4", 4},                         {"GIF89", -1},                {"GIF89a", 6},
        {"GIF87a", 6},                           {"GIF88a", -1},               {"BM", -1},
        {"RIFF", -1},
    };
    for (Case& c : cases)
        EXPECT_EQ(CUtil::GetSupportedImageType(reinterpret_cast<unsigned char*>(c.bytes.data()),
                                               static_cast<unsigned>(c.bytes.size())),
                  c.type)
            << c.bytes;
}

TEST(UtilOther, UuidsAre36UpperCaseCharactersAndDiffer) {
    std::set<std::string> seen;
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    for (int i = 0; i < 16; ++i) {
        char text[1024];
        memset(text, 'x', sizeof text);
        EXPECT_EQ(CUtil::CreateUUID(text), 0);
        EXPECT_EQ(strlen(text), 36u);
        EXPECT_TRUE(std::regex_match(text, form)) << text;
        EXPECT_EQ(text[1023], '\0');
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 16u);
}

TEST(UtilOther, VersionTextIsTheModificationTimeAsDateShowsIt) {
    TempFolder folder;
    std::string file = folder / "lib.so";
    WriteWholeFile(file, "x");
    ASSERT_EQ(system(("touch -d '2023-04-05 06:07:08' " + file).c_str()), 0);
    CVersionInfo info(file.c_str());
    EXPECT_STREQ(info.QueryFileVersion(), RunTool("date -r " + file + " +%Y,%-m,%-d,%-H,%-M").c_str());
    EXPECT_STREQ(info.QueryFileVersion(), "2023,4,5,6,7");
    CVersionInfo missing((folder / "none").c_str());
    EXPECT_STREQ(missing.QueryFileVersion(), "");
}

TEST(UtilOther, LocalTimeHasNoDayOfWeek) {
    _SYSTEMTIME now = CUtil::GetLocalTime();
    EXPECT_EQ(now.wDayOfWeek, 0);
    EXPECT_GE(now.wYear, 2024);
    EXPECT_LT(now.wMilliseconds, 1000);
}

TEST(UtilFolders, ModuleFolderAndDataFolder) {
    char folder[1024];
    ASSERT_TRUE(CUtil::GetDllPath(folder));
    std::string expected = RunTool("dirname \"$(readlink -f /proc/" + std::to_string(getpid()) + "/exe)\"") + "/";
    EXPECT_EQ(folder, expected);

    const char* saved = getenv("XDG_DATA_HOME");
    std::string keep = saved ? saved : "";
    setenv("XDG_DATA_HOME", "/srv/data//", 1);
    ASSERT_TRUE(CUtil::GetResourcePath(folder));
    EXPECT_STREQ(folder, "/srv/data/Kovrane/");
    setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
    ASSERT_TRUE(CUtil::GetAppliationFolder(folder, FALSE));
    EXPECT_EQ(std::string(folder), std::string(getenv("HOME")) + "/.local/share");
    if (saved) setenv("XDG_DATA_HOME", keep.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
}
