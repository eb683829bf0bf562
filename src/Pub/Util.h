// Stateless helpers shared by every part of the module: folders, strings, text conversions,
// host names in their ASCII form, files, image-format recognition, UUIDs and local time.
// Texts are zero-terminated byte strings; paths use "/"; fixed path buffers hold 1,024 bytes.
#pragma once

#include <cstdint>

#include "Pub/WinTypes.h"

class CUtil {
public:
    // Folders.
    static int GetModulePath(char* path);
    static int GetDllPath(char* folder);
    static int GetAppliationFolder(char* folder, signed char flag);
    static int GetResourcePath(char* folder);
    static void TrimWindowsFileName(char* path);

    // Strings.
    static int SplitString(const char* text, char separator, char*** pieces, unsigned* count);
    static void FreeSplitStringRet(char** pieces, unsigned count);
    static unsigned GetStringCount(const char* text, char separator);
    static long GetStringPos(const char* text, const char* pattern, long start, unsigned end,
                             signed char caseSensitive);
    static long GetStringPos(const char* text, const char* pattern, signed char caseSensitive);
    static int Find(const char* text, char c, int start);
    static int ReverseFindChar(const char* text, char c);
    static void SubString(const char* text, int start, int count, char* target);
    static int TrimRight(char* text);
    static int TrimRight(char* text, char c);
    static void ReplaceChar(char* text, char from, char to);
    static int RemoveChar(char* text, char c);
    static int AllIsNumber(const unsigned char* bytes, int n);
    static long atol(const char* text, int length);
    static long atol(const char* text);

    // Conversions.
    static int ConvertBinaryArrayToHexStr(const unsigned char* bytes, int n, unsigned char* text);
    static char ConvertBinaryToHex(int value);
    // UTF-16 code units, one per 32-bit element, in a new zero-filled memory block (12 bytes
    // per code point, so zero units follow); null for an empty or invalid input.
    static wchar_t* ConvertUTF8toUnicode(const char* text, int length);
    static char* UTF8ToAscii(const char* text);
    static char* AsciiToUTF8(const char* text);
    // Answers the number of bytes decoded. A decoded zero byte ("%00") ends the text early,
    // so strlen(target) falls short of the answer: callers that decode a path refuse that.
    static int UrlDecode(const char* text, char* target);
    // The host with every label that holds non-ASCII characters as "xn--" and its Punycode.
    // Returns the length written, or with a null target the size to provide; 0 on failure.
    static int IdnToAscii(const char* host, char* target);

    // Files.
    static int CreateDirectory(const char* path);
    static int DeleteDirectory(const char* folder);
    static int RemoveFileReadOnlyAttribute(const char* path);
    // 0 when written, 16 when the file cannot be opened or written, 22 when it cannot be made
    // writable.
    static int SaveDataToFileInner(const char* path, unsigned char* data, unsigned length, uint64_t offset);
    static int ReadFileByName(const char* path, unsigned char** data, int* length);
    static void RemoveAllImageFilesInDir(const char* folder, int flag = 0);
    static void WaitForThreadDone(void* thread);

    // Other.
    // 0 BMP, 1 JPEG, 2 TIFF, 3 PNG, 4 PDF, 6 GIF, -1 anything else.
    static int GetSupportedImageType(unsigned char* bytes, unsigned length);
    static int CreateUUID(char* text);
    static _SYSTEMTIME GetLocalTime();
    static void GetLocalTime(_SYSTEMTIME* time);
    // A system error number n as the program's code -(3000 + n); 0 stays 0.
    static int TransferSystemErrorCodeToBrevantaErrorCode(unsigned n);
};

class PunyCode {
public:
    // Encodes a zero-terminated sequence of UTF-16 code units (length must be -1) into target,
    // writing only while below capacity; returns the full length of the encoding, 0 on failure.
    static int u_strToPunycode(const wchar_t* source, int length, char* target, int capacity,
                               const signed char* caseFlags, int* errorCode, int* nonBasicCount);
};

// A file's version text: its modification time in local time as "year,month,day,hour,minute",
// empty when the file cannot be examined.
class CVersionInfo {
public:
    explicit CVersionInfo(const char* path);
    const char* QueryFileVersion() const { return m_version; }

private:
    char m_version[1024];
};
