#include "Pub/Compress.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Pub/FileCalls.h"
#include "Pub/Util.h"

Compress::Compress()
{
    std::memset(m_szError, 0, sizeof m_szError);
}

void Compress::SetLimits(unsigned long long maxUnpackedBytes, unsigned long long maxEntries)
{
    m_maxUnpackedBytes = maxUnpackedBytes;
    m_maxEntries = maxEntries;
}

void Compress::SetError(const char* format, const char* text)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(m_szError, sizeof m_szError, format, text ? text : "");
#pragma GCC diagnostic pop
}

int Compress::FileExists(const char* path)
{
    if (path && GetFileAttributes(path) != INVALID_FILE_ATTRIBUTES)
        return TRUE;
    SetError("Cannot find the specified file \"%s\"", path);
    return FALSE;
}

int Compress::FolderExists(const char* folder)
{
    unsigned attributes = folder ? GetFileAttributes(folder) : INVALID_FILE_ATTRIBUTES;
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        SetError("Cannot find the specified folder \"%s\"", folder);
        return FALSE;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        SetError("\"%s\" is not a folder", folder);
        return FALSE;
    }
    return TRUE;
}

int Compress::FolderCanWrite(const char*)
{
    return FALSE;
}

int Compress::Unzip(const char* archive, const char* folder)
{
    // A package named without its ".zip" is found with the ending, as the extractor finds it.
    const bool bareName = archive && GetFileAttributes(archive) == INVALID_FILE_ATTRIBUTES &&
                          GetFileAttributes((std::string(archive) + ".zip").c_str()) != INVALID_FILE_ATTRIBUTES;
    if (!bareName && !FileExists(archive))
        return FALSE;
    char target[1024];
    lstrcpyn(target, folder ? folder : "", sizeof target);
    CUtil::TrimWindowsFileName(target);
    CUtil::CreateDirectory(target);

    CMiniUnzip extractor;
    extractor.SetLimits(m_maxUnpackedBytes, m_maxEntries);
    int result = extractor.unzip(archive, folder ? folder : "");
    if (!result)
        lstrcpyn(m_szError, extractor.GetMessage(), sizeof m_szError);
    return result;
}
