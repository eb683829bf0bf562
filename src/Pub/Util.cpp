#include "Pub/Util.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "Pub/FileCalls.h"
#include "Pub/MemoryBlocks.h"

namespace {

constexpr size_t kPathBuffer = 1024;
constexpr const char* kBundleInside = "/Contents/MacOS/";

// Copies text into a 1,024-byte path buffer, always terminated.
void CopyPath(char* target, const char* text) {
    size_t n = strnlen(text, kPathBuffer - 1);
    memcpy(target, text, n);
    target[n] = '\0';
}

// The part of an executable's path that names it for the system: an executable inside an
// application bundle is known by the bundle.
std::string BundleOrExecutable(const std::string& executable) {
    size_t at = executable.rfind(kBundleInside);
    return at == std::string::npos ? executable : executable.substr(0, at);
}

std::string HomeFolder() {
    const char* home = getenv("HOME");
    if (home && *home) return home;
    std::vector<char> scratch(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, scratch.data(), scratch.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "";
}

bool IsSurrogate(unsigned long cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

}  // namespace

// ---- Folders ----

int CUtil::GetModulePath(char* path) {
    if (!path) return FALSE;
    char buffer[kPathBuffer + 1] = {};
    ssize_t n = readlink("/proc/self/exe", buffer, kPathBuffer);
    if (n <= 0) {
        path[0] = '\0';
        return FALSE;
    }
    buffer[n] = '\0';
    CopyPath(path, BundleOrExecutable(buffer).c_str());
    return TRUE;
}

int CUtil::GetDllPath(char* folder) {
    if (!folder) return FALSE;
    memset(folder, 0, kPathBuffer);
    char module[kPathBuffer] = {};
    GetModulePath(module);
    char* cut = nullptr;
    for (char* p = module; *p; ++p)
        if (*p == '/' || *p == '\\') cut = p;
    if (!cut) return FALSE;
    *cut = '/';
    cut[1] = '\0';
    CopyPath(folder, module);
    return TRUE;
}

// The user's data folder stands for the Application Support folder.
int CUtil::GetAppliationFolder(char* folder, signed char) {
    if (!folder) return FALSE;
    std::string found;
    const char* xdg = getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') {
        found = xdg;
    } else {
        std::string home = HomeFolder();
        if (home.empty()) return FALSE;
        found = home + "/.local/share";
    }
    CopyPath(folder, found.c_str());
    return TRUE;
}

int CUtil::GetResourcePath(char* folder) {
    if (!folder) return FALSE;
    char base[kPathBuffer] = {};
    if (!GetAppliationFolder(base, FALSE)) return FALSE;
    TrimWindowsFileName(base);
    CopyPath(folder, (std::string(base) + "/Kovrane/").c_str());
    return TRUE;
}

void CUtil::TrimWindowsFileName(char* path) {
    if (!path) return;
    ::TrimRight(path, ' ');
    ::TrimRight(path, '\\');
    ::TrimRight(path, '/');
}

// ---- Strings ----

unsigned CUtil::GetStringCount(const char* text, char separator) {
    if (!text || !*text) return 0;
    unsigned separators = 0;
    size_t length = 0;
    for (; text[length]; ++length)
        if (text[length] == separator) ++separators;
    return separators + (text[length - 1] == separator ? 0 : 1);
}

int CUtil::SplitString(const char* text, char separator, char*** pieces, unsigned* count) {
    if (!pieces || !count) return FALSE;
    *pieces = nullptr;
    *count = 0;
    unsigned total = GetStringCount(text, separator);
    if (total == 0) return TRUE;
    char** array = static_cast<char**>(GlobalAlloc(GMEM_ZEROINIT_FLAG, total * sizeof(char*)));
    if (!array) return FALSE;
    const char* begin = text;
    for (unsigned i = 0; i < total; ++i) {
        const char* end = strchr(begin, separator);
        size_t n = end ? static_cast<size_t>(end - begin) : strlen(begin);
        array[i] = static_cast<char*>(GlobalAlloc(GMEM_ZEROINIT_FLAG, n + 1));
        if (!array[i]) {
            FreeSplitStringRet(array, total);
            return FALSE;
        }
        memcpy(array[i], begin, n);
        begin = end ? end + 1 : begin + n;
    }
    *pieces = array;
    *count = total;
    return TRUE;
}

void CUtil::FreeSplitStringRet(char** pieces, unsigned count) {
    if (!pieces) return;
    for (unsigned i = 0; i < count; ++i)
        if (pieces[i]) GlobalFree(pieces[i]);
    GlobalFree(pieces);
}

long CUtil::GetStringPos(const char* text, const char* pattern, long start, unsigned end, signed char caseSensitive) {
    if (!text || !pattern || !*pattern) return -1;
    size_t length = strlen(text);
    size_t limit = end < length ? end : length;
    size_t m = strlen(pattern);
    auto fold = [caseSensitive](unsigned char c) {
        return (!caseSensitive && c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
    };
    for (size_t i = start < 0 ? 0 : static_cast<size_t>(start); i + m <= limit; ++i) {
        size_t j = 0;
        while (j < m && fold(static_cast<unsigned char>(text[i + j])) == fold(static_cast<unsigned char>(pattern[j])))
            ++j;
        if (j == m) return static_cast<long>(i);
    }
    return -1;
}

long CUtil::GetStringPos(const char* text, const char* pattern, signed char caseSensitive) {
    if (!text) return -1;
    return GetStringPos(text, pattern, 0, static_cast<unsigned>(strlen(text)), caseSensitive);
}

int CUtil::Find(const char* text, char c, int start) {
    if (!text || start < 0) return -1;
    size_t length = strlen(text);
    for (size_t i = static_cast<size_t>(start); i < length; ++i)
        if (text[i] == c) return static_cast<int>(i);
    return -1;
}

int CUtil::ReverseFindChar(const char* text, char c) { return text ? ::ReverseFindChar(text, c) : -1; }

void CUtil::SubString(const char* text, int start, int count, char* target) {
    if (!target) return;
    target[0] = '\0';
    if (!text || start < 0) return;
    long available = static_cast<long>(strlen(text)) - start;
    long n = count < available ? count : available;
    if (n <= 0) return;
    memcpy(target, text + start, static_cast<size_t>(n));
    target[n] = '\0';
}

int CUtil::TrimRight(char* text) { return TrimRight(text, ' '); }

int CUtil::TrimRight(char* text, char c) { return text ? ::TrimRight(text, c) : 0; }

void CUtil::ReplaceChar(char* text, char from, char to) {
    if (!text) return;
    for (; *text; ++text)
        if (*text == from) *text = to;
}

int CUtil::RemoveChar(char* text, char c) {
    if (!text) return 0;
    size_t kept = 0, i = 0;
    for (; text[i]; ++i)
        if (text[i] != c) text[kept++] = text[i];
    text[kept] = '\0';
    return static_cast<int>(i);
}

int CUtil::AllIsNumber(const unsigned char* bytes, int n) {
    if (!bytes) return FALSE;
    for (int i = 0; i < n; ++i)
        if (bytes[i] < '0' || bytes[i] > '9') return FALSE;
    return TRUE;
}

long CUtil::atol(const char* text, int length) {
    if (!text || length <= 0) return 0;
    int i = 0;
    bool negative = false;
    if (text[0] == '-') {
        negative = true;
        i = 1;
    }
    unsigned long value = 0;
    int digits = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
        value = value * 10 + static_cast<unsigned long>(text[i] - '0');
    if (digits == 0) return 0;
    return negative ? -static_cast<long>(value) : static_cast<long>(value);
}

long CUtil::atol(const char* text) { return text ? atol(text, static_cast<int>(strlen(text))) : 0; }

// ---- Conversions ----

char CUtil::ConvertBinaryToHex(int value) {
    if (value < 0 || value > 15) return 0;
    return static_cast<char>(value < 10 ? '0' + value : 'A' + (value - 10));
}

int CUtil::ConvertBinaryArrayToHexStr(const unsigned char* bytes, int n, unsigned char* text) {
    if (!bytes) return 0;
    if (n < 0) n = 0;
    int needed = 2 * n + 1;
    if (!text) return needed;
    memset(text, 0, static_cast<size_t>(needed));
    for (int i = 0; i < n; ++i) {
        text[2 * i] = static_cast<unsigned char>(ConvertBinaryToHex(bytes[i] >> 4));
        text[2 * i + 1] = static_cast<unsigned char>(ConvertBinaryToHex(bytes[i] & 0x0F));
    }
    return needed;
}

wchar_t* CUtil::ConvertUTF8toUnicode(const char* text, int length) {
    if (!text || length <= 0) return nullptr;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::vector<unsigned long> points;
    for (int i = 0; i < length;) {
        unsigned char lead = bytes[i];
        int extra;
        unsigned long cp;
        if (lead < 0x80) {
            extra = 0;
            cp = lead;
        } else if (lead >= 0xC0 && lead <= 0xDF) {
            extra = 1;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            cp = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF7) {
            extra = 3;
            cp = lead & 0x07;
        } else {
            return nullptr;  // a stray continuation byte or a lead byte above F7
        }
        for (int k = 1; k <= extra; ++k) {
            if (i + k >= length || (bytes[i + k] & 0xC0) != 0x80) return nullptr;
            cp = (cp << 6) | (bytes[i + k] & 0x3F);
        }
        if (IsSurrogate(cp) || cp > 0x10FFFF) return nullptr;
        points.push_back(cp);
        i += 1 + extra;
    }
    auto* units = static_cast<wchar_t*>(GlobalAlloc(GMEM_ZEROINIT_FLAG, points.size() * 12));
    if (!units) return nullptr;
    size_t at = 0;
    for (unsigned long cp : points) {
        if (cp <= 0xFFFF) {
            units[at++] = static_cast<wchar_t>(cp);
        } else {
            unsigned long v = cp - 0x10000;
            units[at++] = static_cast<wchar_t>(0xD800 + (v >> 10));
            units[at++] = static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
        }
    }
    return units;
}

namespace {

char* CopyToBlock(const char* text) {
    if (!text) return nullptr;
    size_t n = strlen(text);
    auto* copy = static_cast<char*>(GlobalAlloc(GMEM_ZEROINIT_FLAG, n + 1));
    if (copy) memcpy(copy, text, n);
    return copy;
}

}  // namespace

// Texts on this platform are UTF-8 already, so both directions keep the bytes as they are.
char* CUtil::UTF8ToAscii(const char* text) { return CopyToBlock(text); }

char* CUtil::AsciiToUTF8(const char* text) { return CopyToBlock(text); }

namespace {

// The value of a hexadecimal digit, or -1 for any other character.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int CUtil::UrlDecode(const char* text, char* target) {
    if (!text || !target) return 0;
    char* out = target;
    for (const char* p = text; *p;) {
        if (*p == '+') {
            *out++ = ' ';
            ++p;
            continue;
        }
        // Only "%" with two hexadecimal digits is an escape; any other "%" is a character of
        // the text (and a "%" near the end never makes us read past it).
        int high = *p == '%' ? HexValue(p[1]) : -1;
        int low = high >= 0 ? HexValue(p[2]) : -1;
        if (low >= 0) {
            *out++ = static_cast<char>(high * 16 + low);
            p += 3;
        } else {
            *out++ = *p++;
        }
    }
    *out = '\0';
    return static_cast<int>(out - target);
}

int CUtil::IdnToAscii(const char* host, char* target) {
    if (!host) return 0;
    if (!*host) {
        if (target) target[0] = '\0';
        return 0;
    }
    char** labels = nullptr;
    unsigned count = 0;
    if (!SplitString(host, '.', &labels, &count)) return 0;
    std::string joined;
    bool failed = false;
    for (unsigned i = 0; i < count && !failed; ++i) {
        wchar_t* units = ConvertUTF8toUnicode(labels[i], static_cast<int>(strlen(labels[i])));
        if (!units) {
            failed = true;
            break;
        }
        char encoded[kPathBuffer] = {};
        int error = 0, nonBasic = 0;
        int n = PunyCode::u_strToPunycode(units, -1, encoded, sizeof encoded, nullptr, &error, &nonBasic);
        GlobalFree(units);
        // An encoding that does not fit the buffer is refused rather than cut.
        if (n <= 0 || n >= static_cast<int>(sizeof encoded)) {
            failed = true;
            break;
        }
        if (i > 0) joined += '.';
        if (nonBasic > 0) joined += "xn--";
        joined.append(encoded, static_cast<size_t>(n));
    }
    FreeSplitStringRet(labels, count);
    if (failed) return 0;
    if (!target) return static_cast<int>(joined.size()) + 1;
    memcpy(target, joined.c_str(), joined.size() + 1);
    return static_cast<int>(joined.size());
}

// ---- Punycode ----

namespace {

constexpr unsigned kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr unsigned kInitialBias = 72, kInitialN = 128;
constexpr unsigned kMaxCodePoints = 512;
constexpr unsigned kMaxInt = 0x7FFFFFFF;

char EncodeDigit(unsigned d, bool upper) {
    char c = static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
    return (upper && d < 26) ? static_cast<char>(c - ('a' - 'A')) : c;
}

unsigned Adapt(unsigned delta, unsigned points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    unsigned k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

}  // namespace

int PunyCode::u_strToPunycode(const wchar_t* source, int length, char* target, int capacity,
                              const signed char* caseFlags, int*, int* nonBasicCount) {
    if (!source || length != -1) return 0;
    std::vector<unsigned> points;
    for (size_t i = 0; source[i] != 0; ++i) {
        auto unit = static_cast<unsigned>(source[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            auto next = static_cast<unsigned>(source[i + 1]);
            if (next < 0xDC00 || next > 0xDFFF) return 0;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return 0;
        }
        if (points.size() == kMaxCodePoints) return 0;
        points.push_back(unit);
    }

    int written = 0;
    auto put = [&](char c) {
        if (target && written < capacity) target[written] = c;
        ++written;
    };
    auto flagged = [&](size_t j) { return caseFlags && caseFlags[j]; };

    unsigned basic = 0;
    for (size_t j = 0; j < points.size(); ++j) {
        unsigned cp = points[j];
        if (cp >= 0x80) continue;
        char c = static_cast<char>(cp);
        if (caseFlags) {
            if (flagged(j) && c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
            if (!flagged(j) && c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        }
        put(c);
        ++basic;
    }
    auto total = static_cast<unsigned>(points.size());
    if (basic > 0 && basic < total) put('-');

    unsigned n = kInitialN, delta = 0, bias = kInitialBias;
    for (unsigned handled = basic; handled < total;) {
        unsigned m = kMaxInt;
        for (unsigned cp : points)
            if (cp >= n && cp < m) m = cp;
        if (m - n > (kMaxInt - delta) / (handled + 1)) return 0;
        delta += (m - n) * (handled + 1);
        n = m;
        for (size_t j = 0; j < points.size(); ++j) {
            unsigned cp = points[j];
            if (cp < n) {
                if (delta == kMaxInt) return 0;
                ++delta;
            }
            if (cp != n) continue;
            unsigned q = delta;
            for (unsigned k = kBase;; k += kBase) {
                unsigned t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
                if (q < t) break;
                put(EncodeDigit(t + (q - t) % (kBase - t), false));
                q = (q - t) / (kBase - t);
            }
            put(EncodeDigit(q, flagged(j)));
            bias = Adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    if (nonBasicCount) *nonBasicCount = static_cast<int>(total - basic);
    return written;
}

// ---- Files ----

int CUtil::CreateDirectory(const char* path) {
    if (!path) return FALSE;
    const char* last = strrchr(path, '/');
    if (!last) return TRUE;
    std::string folder(path, static_cast<size_t>(last - path));
    // Made parent first; a folder that appears meanwhile (another process making the same
    // path) is as good as one made here.
    auto ensure = [](const std::string& prefix) {
        if (prefix.empty() || ::GetFileAttributes(prefix.c_str()) != 0xFFFFFFFF) return true;
        if (::CreateDirectory(prefix.c_str(), nullptr)) return true;
        return ::GetFileAttributes(prefix.c_str()) != 0xFFFFFFFF;
    };
    for (size_t at = folder.find('/'); at != std::string::npos; at = folder.find('/', at + 1))
        if (!ensure(folder.substr(0, at))) return FALSE;
    return ensure(folder) ? TRUE : FALSE;
}

int CUtil::DeleteDirectory(const char* folder) {
    if (!folder) return FALSE;
    char path[kPathBuffer] = {};
    CopyPath(path, folder);
    ::TrimRight(path, '\\');
    if (DIR* dir = opendir(path)) {
        while (struct dirent* entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
            std::string child = std::string(path) + "/" + entry->d_name;
            struct stat info {};
            if (lstat(child.c_str(), &info) != 0) perror(child.c_str());
            bool removed;
            if (S_ISDIR(info.st_mode)) {
                printf("%s directory\n", child.c_str());
                removed = DeleteDirectory(child.c_str());
            } else {
                printf("%s file\n", child.c_str());
                removed = ::DeleteFile(child.c_str());
            }
            if (!removed) {
                closedir(dir);
                return FALSE;
            }
        }
        closedir(dir);
    }
    return remove(path) == 0 ? TRUE : FALSE;
}

int CUtil::RemoveFileReadOnlyAttribute(const char* path) {
    if (!path) return FALSE;
    unsigned attributes = ::GetFileAttributes(path);
    if (attributes == 0xFFFFFFFF) return TRUE;
    constexpr unsigned kReadOnly = 0x01, kNormal = 0x80;
    if (attributes & kReadOnly) return ::SetFileAttributes(path, kNormal);
    return TRUE;
}

int CUtil::SaveDataToFileInner(const char* path, unsigned char* data, unsigned length, uint64_t offset) {
    constexpr int kWriteFailed = 16, kNotWritable = 22;
    constexpr unsigned kWriteAccess = 0x40000000, kCreateAlways = 2, kOpenExisting = 3;
    if (offset == 0 && !RemoveFileReadOnlyAttribute(path)) return kNotWritable;
    if (!path || (!data && length > 0)) return kWriteFailed;
    CreateDirectory(path);
    FILE* file = ::CreateFile(path, kWriteAccess, 0, nullptr, offset == 0 ? kCreateAlways : kOpenExisting, 0, nullptr);
    if (!file) return kWriteFailed;
    bool ok = true;
    if (offset != 0) {
        // The position travels in two halves, so offsets past 2 GiB reach the file as they are.
        int high = static_cast<int>(offset >> 32);
        unsigned low = ::SetFilePointer(file, static_cast<int>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN);
        ok = low != INVALID_SET_FILE_POINTER &&
             ((static_cast<uint64_t>(static_cast<unsigned>(high)) << 32) | low) == offset;
    }
    unsigned written = 0;
    if (ok && length > 0) ok = ::WriteFile(file, data, length, &written, nullptr) && written == length;
    if (!::CloseHandle(file)) ok = false;
    if (ok) return 0;
    // A new file that could not be written whole is removed; a file written into at an offset
    // existed before and keeps what it held.
    if (offset == 0) ::DeleteFile(path);
    return kWriteFailed;
}

int CUtil::ReadFileByName(const char* path, unsigned char** data, int* length) {
    return ::ReadFileByName(path, data, length);
}

void CUtil::RemoveAllImageFilesInDir(const char*, int) {}

void CUtil::WaitForThreadDone(void*) {}

// ---- Other ----

int CUtil::GetSupportedImageType(unsigned char* bytes, unsigned length) {
    if (!bytes || length < 4) return -1;
    const unsigned char* b = bytes;
    if (b[0] == 0xFF && b[1] == 0xD8) return 1;
    if (b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return 3;
    if (b[0] == 'B' && b[1] == 'M') return 0;
    if ((b[0] == 'M' && b[1] == 'M' && b[2] == 0x00 && b[3] == '*') ||
        (b[0] == 'I' && b[1] == 'I' && b[2] == '*' && b[3] == 0x00))
        return 2;
    auto is = [](unsigned char c, char upper) { return c == upper || c == upper + ('a' - 'A'); };
    if (b[0] == '%' && is(b[1], 'P') && is(b[2], 'D') && is(b[3], 'F')) return 4;
    if (length >= 6 && b[0] == 'G' && b[1] == 'I' && b[2] == 'F' && b[3] == '8' && (b[4] == '7' || b[4] == '9') &&
        b[5] == 'a')
        return 6;
    return -1;
}

int CUtil::CreateUUID(char* text) {
    if (!text) return 0;
    memset(text, 0, kPathBuffer);
    unsigned char bytes[16] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4: random
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // the standard variant
    char* out = text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
        *out++ = ConvertBinaryToHex(bytes[i] >> 4);
        *out++ = ConvertBinaryToHex(bytes[i] & 0x0F);
    }
    return 0;
}

_SYSTEMTIME CUtil::GetLocalTime() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local {};
    localtime_r(&now.tv_sec, &local);
    _SYSTEMTIME result{};
    result.wYear = static_cast<uint16_t>(local.tm_year + 1900);
    result.wMonth = static_cast<uint16_t>(local.tm_mon + 1);
    result.wDayOfWeek = 0;
    result.wDay = static_cast<uint16_t>(local.tm_mday);
    result.wHour = static_cast<uint16_t>(local.tm_hour);
    result.wMinute = static_cast<uint16_t>(local.tm_min);
    result.wSecond = static_cast<uint16_t>(local.tm_sec);
    result.wMilliseconds = static_cast<uint16_t>(now.tv_nsec / 1000000);
    return result;
}

void CUtil::GetLocalTime(_SYSTEMTIME* time) {
    if (time) *time = GetLocalTime();
}

CVersionInfo::CVersionInfo(const char* path) : m_version{} {
    struct stat info {};
    if (!path || stat(path, &info) != 0) return;
    struct tm local {};
    localtime_r(&info.st_mtime, &local);
    snprintf(m_version, sizeof m_version, "%d,%d,%d,%d,%d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
             local.tm_hour, local.tm_min);
}
