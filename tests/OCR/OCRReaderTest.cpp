// The OCR readers: the language package's path in the data folder beside the module, the
// language setting, and recognition that answers nothing with its text.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "OCR/OCRReader.h"
#include "OCR/SOCRReader.h"
#include "Pub/Util.h"

namespace fs = std::filesystem;

namespace {

// The buffer starts full of 'x' with no terminator, so the returned string is right only if
// GenLanguageDataFullName ends the path with its own zero.
std::string PackagePath(COCRReader& reader)
{
    char buffer[1024];
    std::memset(buffer, 'x', sizeof buffer);
    reader.GenLanguageDataFullName(buffer);
    return buffer;
}

// Callers append a folder name directly, so the expected paths hold only if GetDllPath's answer
// ends in a slash.
std::string ModuleFolder()
{
    char folder[1024] = {};
    CUtil::GetDllPath(folder);
    return folder;
}

} // namespace

TEST(OCRReader, LanguagePackagePath)
{
    COCRReader reader(nullptr);
    const std::string folder = ModuleFolder() + "ArvoOCR/";
    EXPECT_EQ(reader.GetLanguageDataFolder(), folder);
    EXPECT_EQ(PackagePath(reader), folder + "eng.zip");
    EXPECT_TRUE(fs::is_directory(folder));

    reader.SetOCRLanguage("deu");
    EXPECT_EQ(PackagePath(reader), folder + "deu.zip");
    // A language that would name another folder is refused.
    reader.SetOCRLanguage("../../elsewhere");
    // Null leaves the language alone too: the one check below covers both this call and the
    // refused one, as "deu" must survive each.
    reader.SetOCRLanguage(nullptr);
    EXPECT_EQ(PackagePath(reader), folder + "deu.zip");
    // An overlong name is cut, not refused: 2000 letters become 1023. It is read back directly
    // because folder, name and ".zip" would overflow PackagePath's 1024 bytes.
    reader.SetOCRLanguage(std::string(2000, 'a').c_str());
    EXPECT_EQ(std::string(reader.GetOCRLanguage()), std::string(1023, 'a'));

    COCRReader plain;
    EXPECT_STREQ(plain.GetOCRLanguage(), "eng");
    // With an error code, remove reports a folder that is not empty instead of throwing.
    std::error_code ignored;
    fs::remove(folder, ignored);  // only when nothing else put a file there
}

TEST(OCRReader, RecognitionIsNotAvailable)
{
    COCRReader reader(nullptr);
    EXPECT_EQ(reader.GetErrorDescription(), nullptr);
    const unsigned char bytes[4] = {1, 2, 3, 4};
    // Starts nonzero so that the 0 below proves the failing call wrote it.
    unsigned length = 77;
    EXPECT_EQ(reader.OCR("/tmp/page.png", &length), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(reader.GetErrorDescription(), "Not implemented on Mac");
    EXPECT_EQ(reader.OCR(bytes, 4, &length), nullptr);
    EXPECT_EQ(reader.OCRRecognize("/tmp/page.png", &length), nullptr);
    // The length pointer may be null.
    EXPECT_EQ(reader.OCRRecognize(bytes, 4, nullptr), nullptr);
    EXPECT_STREQ(reader.GetErrorDescription(), "Not implemented on Mac");
    EXPECT_TRUE(reader.GetResult().empty());

    CSOCRReader scrivo;
    EXPECT_EQ(scrivo.SOCRRecognize("{}", ""), nullptr);
    EXPECT_STREQ(scrivo.GetErrorDescription(), "Not implemented on Mac");
    EXPECT_EQ(scrivo.GetTaskManager().GetTaskCount(), 0);
}
