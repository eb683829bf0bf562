// What the PDF codec needs of the image buffer: borrowing a buffered image's DIB for reading
// while a page is written, and handing encoded page bytes to the engine's own decoder when a
// document is read. The buffer engine implements these; the codec sees only this much of it.
#pragma once

#include <cstdint>

// The read-only borrowing side of a buffered image. Every GetforReadOnly is followed by one
// Return, also when it answered null (it counted the borrow either way); the image keeps
// ownership of the block throughout.
class ICachedImageRead {
public:
    // The image's full DIB, or null (also after waiting while the image is out for editing).
    virtual void* GetforReadOnly() = 0;
    // Ends one borrow; with release set the image may free at once what it no longer needs.
    virtual void Return(void* dib, signed char release) = 0;
    // Moves the image out of memory into its cached form.
    virtual void SavingMemory() = 0;

protected:
    ~ICachedImageRead() = default;
};

// Read guard: gives the borrowed DIB back when it ends, and with the memory-saving flag set
// also lets the image leave memory again, so that a long save holds about one page.
class CCachedImageforRead {
public:
    CCachedImageforRead(ICachedImageRead* image, signed char savingMemory)
        : m_pImage(image), m_hDIB(image ? image->GetforReadOnly() : nullptr), m_bSavingMemory(savingMemory) {}
    ~CCachedImageforRead() {
        if (!m_pImage) return;
        // Also for a null DIB: a read that failed still counted its borrow, and an image whose
        // count stayed raised could never leave memory again.
        m_pImage->Return(m_hDIB, 1);
        if (m_bSavingMemory) m_pImage->SavingMemory();
    }
    CCachedImageforRead(CCachedImageforRead const&) = delete;
    CCachedImageforRead& operator=(CCachedImageforRead const&) = delete;

    void* GetDIB() const { return m_hDIB; }

private:
    ICachedImageRead* m_pImage;
    void* m_hDIB;
    int8_t m_bSavingMemory;
};

// The engine's image decoder as the PDF reader reaches it through its back pointer.
class IImageOpener {
public:
    // Decodes image bytes (JPEG, TIFF, ...) and adds the images to the buffer; true on success.
    // While the invert-grey flag is set the grey levels of the images added are inverted.
    virtual bool OpenImage(unsigned char const* data, unsigned length, signed char flag) = 0;
    // The engine's error code, read as a page's result when OpenImage fails.
    virtual int GetErrorCode() const = 0;

    int8_t m_bInvertGrey = 0;

protected:
    ~IImageOpener() = default;
};
