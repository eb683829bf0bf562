#include "OCR/OCRReader.h"

#include <cstring>
#include <string>

#include "Pub/FileCalls.h"
#include "Pub/Util.h"

namespace {
constexpr size_t kTextSize = 1024;
}

COCRReader::COCRReader() : CAddOnBase(AddOn_OCR)
{
    Init();
}

COCRReader::COCRReader(void* host) : CAddOnBase(AddOn_OCR, host)
{
    Init();
}

void COCRReader::Init()
{
    char module[kTextSize] = {};
    CUtil::GetDllPath(module);
    CUtil::TrimWindowsFileName(module);
    // Forward slashes: with backslashes the folder would be a file name beside the module's
    // folder, and packages would land there. A folder cut short would name another one, so
    // one that does not fit stays empty.
    const std::string folder = std::string(module) + "/ArvoOCR/";
    m_szDataFolder[0] = '\0';
    if (folder.size() < kTextSize)
        std::memcpy(m_szDataFolder, folder.c_str(), folder.size() + 1);
    lstrcpyn(m_szLanguage, "eng", kTextSize);
}

void COCRReader::SetOCRLanguage(const char* language)
{
    if (!language || std::strchr(language, '/'))
        return;
    lstrcpyn(m_szLanguage, language, kTextSize);
}

void COCRReader::GenLanguageDataFullName(char* buffer)
{
    CUtil::CreateDirectory(m_szDataFolder);
    if (!buffer)
        return;
    std::memset(buffer, 0, kTextSize);
    if (m_szDataFolder[0] == '\0')
        return;
    const std::string path = std::string(m_szDataFolder) + m_szLanguage + ".zip";
    if (path.size() < kTextSize)
        std::memcpy(buffer, path.c_str(), path.size() + 1);
}

void* COCRReader::NotImplemented(unsigned* length)
{
    if (length)
        *length = 0;
    SetError("%s", kNotImplemented);
    return nullptr;
}

void* COCRReader::OCR(const char*, unsigned* length)
{
    return NotImplemented(length);
}

void* COCRReader::OCR(const void*, unsigned, unsigned* length)
{
    return NotImplemented(length);
}

void* COCRReader::OCRRecognize(const char*, unsigned* length)
{
    return NotImplemented(length);
}

void* COCRReader::OCRRecognize(const void*, unsigned, unsigned* length)
{
    return NotImplemented(length);
}
