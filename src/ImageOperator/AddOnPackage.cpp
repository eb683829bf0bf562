#include "ImageOperator/AddOnPackage.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/KSLog.h"
#include "Pub/Compress.h"
#include "Pub/FileCalls.h"
#include "Pub/PlatformLayer.h"
#include "Pub/Util.h"

namespace AddOnPackage {

namespace {

constexpr const char* kDigestKey = "AddOnPackageSHA256";

std::string Trimmed(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return "";
    size_t last = text.find_last_not_of(" \t\r\n");
    std::string out = text.substr(first, last - first + 1);
    for (char& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

bool FileSHA256(const char* path, std::string& digest)
{
    digest.clear();
    if (!path)
        return false;
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "rb"), std::fclose);
    if (!file)
        return false;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return false;
    unsigned char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
        if (EVP_DigestUpdate(context.get(), buffer, n) != 1)
            return false;
    if (std::ferror(file.get()))
        return false;
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (EVP_DigestFinal_ex(context.get(), value, &size) != 1)
        return false;
    static const char kHex[] = "0123456789abcdef";
    for (unsigned i = 0; i < size; ++i) {
        digest += kHex[value[i] >> 4];
        digest += kHex[value[i] & 15];
    }
    return true;
}

bool IsTrustedDigest(const std::string& digest)
{
    if (digest.size() != 64)
        return false;
    const std::string wanted = Trimmed(digest);
    const std::string listed = GetConfigurationfromInitFile(kDigestKey, "", "KS");
    size_t start = 0;
    while (start <= listed.size()) {
        size_t comma = listed.find(',', start);
        if (comma == std::string::npos)
            comma = listed.size();
        if (Trimmed(listed.substr(start, comma - start)) == wanted)
            return true;
        start = comma + 1;
    }
    return false;
}

int InstallPackage(const char* package, const char* folder, std::string& error)
{
    error.clear();
    std::string digest;
    int code = 0;
    if (!FileSHA256(package, digest)) {
        error = "The add-on package cannot be read.";
        code = kPackageFailed;
    } else if (!IsTrustedDigest(digest)) {
        error = "The add-on package is refused: its SHA-256 " + digest + " is not listed in " + kDigestKey + ".";
        code = kPackageFailed;
    } else {
        Compress unpacker;
        const bool unpacked = unpacker.Unzip(package, folder) != 0;
        if (g_enumLogLevel)
            Log(1, "Unzip file %d, %s", unpacked ? 1 : 0, unpacker.GetErrorDescription());
        if (!unpacked) {
            error = unpacker.GetErrorDescription();
            code = kPackageFailed;
        }
    }
    DeleteFile(package);
    return code;
}

int SavePackagePiece(int type, const char* folder, const unsigned char* bytes, unsigned length, unsigned position,
                     unsigned total, std::string& error)
{
    error.clear();
    if (!folder)
        folder = "";
    char package[1024];
    if (type == kScrivoPackage)
        std::snprintf(package, sizeof package, "%saddondownloadScrivo.zip", folder);
    else
        std::snprintf(package, sizeof package, "%saddondownload%u.zip", folder, GetTickCount());
    const bool pieces = type == kScrivoPackage && total != 0;
    if (!pieces || position == 0)
        DeleteFile(package);

    // The writer takes a mutable pointer but only reads.
    auto* data = const_cast<unsigned char*>(bytes);
    const int written = CUtil::SaveDataToFileInner(package, data, length, pieces ? position : 0);
    if (g_enumLogLevel)
        Log(1, "SaveFile file %s, %d, %d", package, written, int(GetLastError()));
    if (written != 0) {
        DeleteFile(package);
        return written;
    }
    const bool complete =
        (position == 0 && total == 0) || uint64_t(position) + uint64_t(length) == uint64_t(total);
    if (complete)
        return InstallPackage(package, folder, error);
    if (type != kScrivoPackage)
        DeleteFile(package);
    return 0;
}

} // namespace AddOnPackage
