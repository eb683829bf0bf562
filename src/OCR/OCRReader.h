// The basic OCR add-on. Recognition is not available on this platform: every recognition call
// answers null with the add-on error "Not implemented on Mac". What the reader does provide is
// the OCR language and the folder of the language data, where downloaded language packages are
// unpacked.
#pragma once

#include "OCR/OCRResult.h"
#include "Pub/AddOnBase.h"

class COCRReader : public CAddOnBase {
public:
    static constexpr const char* kNotImplemented = "Not implemented on Mac";

    COCRReader();
    explicit COCRReader(void* host);

    // Keeps at most 1,023 bytes. A language holding a "/" is refused (the old one stays):
    // it becomes part of a file name in the data folder and must not reach another folder.
    void SetOCRLanguage(const char* language);
    const char* GetOCRLanguage() const { return m_szLanguage; }
    // The data folder, ending in "/".
    const char* GetLanguageDataFolder() const { return m_szDataFolder; }
    // Creates the data folder and writes the language package's path (data folder, language,
    // ".zip") into buffer, a 1,024-byte buffer that is cleared first (and left empty when the
    // path would not fit).
    void GenLanguageDataFullName(char* buffer);

    void* OCR(const char* path, unsigned* length);
    void* OCR(const void* bytes, unsigned size, unsigned* length);
    void* OCRRecognize(const char* path, unsigned* length);
    void* OCRRecognize(const void* bytes, unsigned size, unsigned* length);

    const OCR::PageSets& GetResult() const { return m_PageSets; }

private:
    void Init();
    void* NotImplemented(unsigned* length);

    char m_szDataFolder[1024];
    char m_szLanguage[1024];
    OCR::PageSets m_PageSets;
};
