// Downloaded add-on packages: zip archives that a page sends, written beside the module or into
// the OCR language folder and unpacked there. A package is unpacked only when the SHA-256 of
// the whole file is one of the digests listed in "AddOnPackageSHA256" under [KS] (hexadecimal,
// separated by commas; none by default), since the module runs what lands beside it. Any other
// package is refused and deleted.
#pragma once

#include <string>

namespace AddOnPackage {

// Data-file types that are packages.
constexpr int kModulePackage = 100;       // unpacked into the module's folder
constexpr int kOCRLanguagePackage = 101;  // unpacked into the OCR language folder
constexpr int kScrivoPackage = 102;       // unpacked into the module's folder; may come in pieces
// The add-on error code of a refused or failed package.
constexpr int kPackageFailed = -2126;

inline bool IsPackageType(int type)
{
    return type == kModulePackage || type == kOCRLanguagePackage || type == kScrivoPackage;
}

// The SHA-256 of the file as 64 lower-case hexadecimal digits; false when it cannot be read.
bool FileSHA256(const char* path, std::string& digest);
// Whether the digest is one of those the configuration lists (letter case and blanks around
// each entry do not count).
bool IsTrustedDigest(const std::string& digest);

// Unpacks a complete package file into folder when its digest is listed, and deletes the
// package file in every case. 0, or kPackageFailed with the reason in error.
int InstallPackage(const char* package, const char* folder, std::string& error);

// Writes one piece of a package of the type into folder (ending in "/"), and installs the
// package once it is complete: when position and total are both 0, or when the piece ends at
// total. Type 102 keeps one file, "addondownloadScrivo.zip", across its pieces (a piece at
// position 0 starts it anew); types 100 and 101 are written whole, as
// "addondownload<tick count>.zip". 0 on success, the write's code (16 or 22) when a piece
// cannot be written, or kPackageFailed with error set.
int SavePackagePiece(int type, const char* folder, const unsigned char* bytes, unsigned length, unsigned position,
                     unsigned total, std::string& error);

} // namespace AddOnPackage
