/*
 * Checks the identifier and event name tables of the Plugin namespace, and the functions that
 * search them, against fixed expectations. The whole identifier table is compared with a list read
 * from a text file, while other tests pin chosen values, empty names, lookups out of range and the
 * set of image operations. An enumerator is also the index of its text, so inserting one in the
 * middle shifts those after it and fails these checks. The tests share no changing state and can
 * run in any order.
 */
#include "MultiImageTWAIN/OperationNames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// The golden list is "number name" a line, the name left out where the text is empty.
std::vector<std::pair<int, std::string>> ReadGoldenNames()
{
    std::vector<std::pair<int, std::string>> rows;
    // If the file cannot be opened the loop ends at once and the list is empty, which the size
    // check in the caller reports.
    std::ifstream in(KV_IDENTIFIER_NAMES);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first space separates, so "304 LoadImage" gives 304 and "LoadImage". A line of
        // just "115" has no space, the whole line becomes the number and the name is empty. A
        // blank line would make stoi throw.
        auto space = line.find(' ');
        int number = std::stoi(line.substr(0, space));
        rows.emplace_back(number, space == std::string::npos ? "" : line.substr(space + 1));
    }
    return rows;
}

TEST(OperationNames, EveryNameMatchesTheGoldenList)
{
    auto golden = ReadGoldenNames();
    // The sizes must agree before the loop, which indexes the golden list up to IdentifierCount.
    ASSERT_EQ(golden.size(), size_t(Plugin::IdentifierCount));
    for (int i = 0; i < Plugin::IdentifierCount; ++i) {
        // The rows have to be in number order without gaps, because position i is compared with
        // table entry i.
        ASSERT_EQ(golden[i].first, i);
        // A null entry has to stop the test here, since comparing a null pointer with a
        // std::string is undefined.
        ASSERT_NE(Plugin::IdentifierString[i], nullptr) << i;
        EXPECT_EQ(Plugin::IdentifierString[i], golden[i].second) << "identifier " << i;
    }
}

TEST(OperationNames, EmptyNamesAreTextsNotNull)
{
    for (int i : {115, 256, 264}) {
        ASSERT_NE(Plugin::IdentifierString[i], nullptr);
        EXPECT_STREQ(Plugin::IdentifierString[i], "") << i;
    }
    // every other name is a real one, and no two are the same
    std::set<std::string> seen;
    for (int i = 0; i < Plugin::IdentifierCount; ++i) {
        if (i == 115 || i == 256 || i == 264)
            continue;
        EXPECT_NE(Plugin::IdentifierString[i][0], '\0') << i;
        // The set holds copies of the texts, so insert reports a repeated name even when the two
        // pointers differ.
        EXPECT_TRUE(seen.insert(Plugin::IdentifierString[i]).second) << Plugin::IdentifierString[i];
    }
}

TEST(OperationNames, EnumeratorsCarryTheirNamesValue)
{
    // the values the acquisition library already used, and the ones the worker protocol names
    struct Case { Plugin::EnumIdentifier id; int value; const char* name; };
    const Case cases[] = {
        {Plugin::DefaultSourceName, 0, "DefaultSourceName"},
        {Plugin::SourceCount, 2, "SourceCount"},
        {Plugin::TransferMode, 130, "TransferMode"},
        {Plugin::AcquireImage, 265, "AcquireImage"},
        {Plugin::EnableSource, 268, "EnableSource"},
        {Plugin::OpenSource, 274, "OpenSource"},
        {Plugin::SaveAsTIFF, 297, "SaveAsTIFF"},
        {Plugin::SetFileXferInfo, 299, "SetFileXferInfo"},
        {Plugin::LoadImage, 304, "LoadImage"},
        {Plugin::SaveAsPDF, 337, "SaveAsPDF"},
        {Plugin::GetSourceNameItems, 381, "GetSourceNameItems"},
        {Plugin::EnableSourceUI, 456, "EnableSourceUI"},
        {Plugin::LoadFile, 499, "LoadFile"},
        {Plugin::LoadImageFromBytesInProcess, 506, "LoadImageFromBytesInProcess"},
        {Plugin::Authenticate, 507, "Authenticate"},
        {Plugin::Nothing, 508, "Nothing"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(int(c.id), c.value);
        // The same enumerator is used as a table index, which ties the number and the text
        // together.
        EXPECT_STREQ(Plugin::IdentifierString[c.id], c.name);
    }
    static_assert(sizeof(Plugin::EnumIdentifier) == 4);
    // The last enumerator, Nothing, is 508, so the count is one more. These two checks fail at
    // compile time.
    static_assert(Plugin::IdentifierCount == 509);
}

TEST(OperationNames, OutOfRangeIdentifierNamesNothing)
{
    // 509 is the first number past the table, and the last one becomes the lowest negative int, so
    // both ends of the range are tested.
    for (int i : {-1, 509, 1 << 30, int(0x80000000u)})
        EXPECT_STREQ(Plugin::GetIdentifierName(i), "") << i;
    EXPECT_STREQ(Plugin::GetIdentifierName(342), "SwitchImage");
}

TEST(OperationNames, EventCellsAreZeroFilled)
{
    // The table is a block of 29 cells of 64 characters, 1856 bytes in all, and not an array of
    // pointers.
    static_assert(sizeof(Plugin::EVENT_NAME) == 29 * 64);
    for (int i = 0; i < Plugin::EventCount; ++i) {
        size_t length = strlen(Plugin::EVENT_NAME[i]);
        ASSERT_GT(length, 0u);
        ASSERT_LT(length, 64u);
        // The check starts at the terminator and runs to the end of the cell: "OnPreTransfer" has
        // 13 characters, so bytes 13 to 63 must be 0.
        for (size_t k = length; k < 64; ++k)
            ASSERT_EQ(Plugin::EVENT_NAME[i][k], '\0') << i;
    }
    EXPECT_STREQ(Plugin::EVENT_NAME[0], "OnPreTransfer");
    EXPECT_STREQ(Plugin::EVENT_NAME[17], "OnBitmapChanged");
    EXPECT_STREQ(Plugin::EVENT_NAME[28], "OnCaptureEnd");
}

TEST(OperationNames, EventLookupIgnoresCase)
{
    struct Case { const char* name; int index; };
    // The match ignores case but needs the whole name: "OnBitmapChanged" is 17 and
    // "OnBitmapChangedEx" is 24, while one letter less or more gives -1. A null name gives -1 too.
    const Case cases[] = {
        {"onpostload", 15}, {"OnPostLoad", 15}, {"ONPOSTLOAD", 15},
        {"OnPreTransfer", 0}, {"onbitmapchanged", 17}, {"OnBitmapChangedEx", 24},
        {"OnCaptureEnd", 28}, {"OnInternetTransferPercentageEx", 14},
        {"OnPostLoa", -1}, {"OnPostLoadX", -1}, {"", -1}, {"AcquireImage", -1}, {nullptr, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Plugin::FindEventIndex(c.name), c.index) << (c.name ? c.name : "(null)");
}

TEST(OperationNames, ImageOperationList)
{
    const int listed[] = {304, 294, 298, 297, 295, 337, 490, 417, 499, 500, 501, 502, 503, 391,
                          455, 292, 363, 293, 319, 322, 417, 476, 477, 478, 479, 480, 347, 481,
                          482, 483, 494, 498, 431, 489, 484, 485, 486, 496, 497, 506};
    static_assert(sizeof(listed) / sizeof(listed[0]) == 40);
    std::set<int> distinct(std::begin(listed), std::end(listed));
    // 417 is listed twice, so the 40 entries are 39 different identifiers.
    EXPECT_EQ(distinct.size(), 39u);
    for (int id : listed)
        EXPECT_TRUE(IsImageOpration(Plugin::EnumIdentifier(id))) << id;
    int trueCount = 0;
    // The loop above showed that the 39 listed numbers are accepted, so a total of exactly 39 over
    // the whole range, and 5 beyond each end, means that no other number is.
    for (int id = -5; id < Plugin::IdentifierCount + 5; ++id)
        trueCount += IsImageOpration(Plugin::EnumIdentifier(id)) ? 1 : 0;
    EXPECT_EQ(trueCount, 39);
    // AcquireImage, EnableSource and OpenSource, numbers 265, 268 and 274, are not counted as
    // image operations.
    for (int id : {0, -1, 508, 265, 268, 274})
        EXPECT_FALSE(IsImageOpration(Plugin::EnumIdentifier(id))) << id;
}

} // namespace
