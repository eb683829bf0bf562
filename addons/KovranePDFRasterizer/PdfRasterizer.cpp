// PDF page count, content type and page drawing over poppler-cpp. Pages are drawn one at a
// time and handed to the caller's page callback as packed 24-bit DIBs, so a long document
// never holds more than one drawn page.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <poppler-document.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include "Imaging/AddOnApi.h"

namespace {

// A drawn page may not need more than this many bytes as a DIB.
constexpr uint64_t kMaxPageBytes = uint64_t(1) << 30;
// Each side is tested against this before the pixel counts are cast to integers, so the casts stay
// in range and the byte product cannot overflow 64 bits.
constexpr double kMaxSide = 65535.0;

using SDibHeader = AddOnDibHeader;

// A length of 0 means data is a file path; otherwise data is the PDF itself. On failure the result
// is null and code holds the reason, so callers test the pointer and pass code on.
std::unique_ptr<poppler::document> Open(const void* data, uint32_t length, const char* password, int& code)
{
    std::string secret = password ? password : "";
    poppler::document* doc = nullptr;
    if (length == 0) {
        const char* path = static_cast<const char*>(data);
        if (path[0] != '\0')
            doc = poppler::document::load_from_file(path, secret, secret);
    } else if (length <= uint32_t(std::numeric_limits<int>::max())) {
        // poppler reads the bytes in place; they outlive the document within the call.
        doc = poppler::document::load_from_raw_data(static_cast<const char*>(data), int(length), secret, secret);
    }
    std::unique_ptr<poppler::document> owned(doc);
    if (!owned)
        code = PDFRASTER_OPEN_FAILED;
    else if (owned->is_locked())
        code = PDFRASTER_PASSWORD;
    else
        code = PDFRASTER_OK;
    // A locked document does load, so it is dropped here; otherwise a caller testing the pointer
    // would go on to its pages.
    if (code != PDFRASTER_OK)
        owned.reset();
    return owned;
}

// The page as shown: its crop box in points, turned by its own rotation.
void ShownSize(const poppler::page& page, double& width, double& height)
{
    poppler::rectf box = page.page_rect(poppler::crop_box);
    width = std::fabs(box.width());
    height = std::fabs(box.height());
    poppler::page::orientation_enum turn = page.orientation();
    // Landscape and seascape are the quarter turns, so a 612 x 792 box is shown as 792 x 612;
    // upright and upside-down pages keep their sides.
    if (turn == poppler::page::landscape || turn == poppler::page::seascape)
        std::swap(width, height);
}

// Rounds to the nearest whole point, 595.28 to 595 and 841.89 to 842. Zero and negative sizes give
// 0, and larger ones are capped at the uint32_t maximum.
uint32_t RoundPoints(double points)
{
    return points <= 0 ? 0 : uint32_t(std::lround(std::min(points, 4294967295.0)));
}

// Draws one page into dib; 0 or the page's failure code.
int DrawPage(const poppler::page& page, double dpi, std::vector<unsigned char>& dib)
{
    double width = 0, height = 0;
    ShownSize(page, width, height);
    // A point is 1/72 inch, and a partial pixel counts as a whole one: 595 x 842 points at 300 dpi
    // come to 2479.17 x 3508.33, so 2480 x 3509.
    double pixelsWide = std::ceil(width * dpi / 72.0), pixelsHigh = std::ceil(height * dpi / 72.0);
    if (pixelsWide > kMaxSide || pixelsHigh > kMaxSide)
        return PDFRASTER_BAD_RESOLUTION;
    // DIB rows are padded to a multiple of 4 bytes: 2479 pixels need 7437 bytes and take 7440.
    // Testing the estimate here refuses an oversized page before poppler draws it.
    uint64_t estimate = ((uint64_t(pixelsWide) * 3 + 3) & ~uint64_t(3)) * uint64_t(pixelsHigh);
    if (estimate > kMaxPageBytes)
        return PDFRASTER_BAD_RESOLUTION;

    poppler::page_renderer renderer;
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    renderer.set_image_format(poppler::image::format_bgr24);
    poppler::image image = renderer.render_page(&page, dpi, dpi);
    if (!image.is_valid() || image.width() <= 0 || image.height() <= 0 ||
        image.format() != poppler::image::format_bgr24)
        return PDFRASTER_RENDER_FAILED;

    const uint32_t w = uint32_t(image.width()), h = uint32_t(image.height());
    const uint64_t stride = (uint64_t(w) * 3 + 3) & ~uint64_t(3);
    // The size of the drawn image counts from here on and may differ from the estimate, so the
    // limit is tested again before dib grows.
    if (stride * h > kMaxPageBytes)
        return PDFRASTER_BAD_RESOLUTION;
    dib.assign(sizeof(SDibHeader) + size_t(stride * h), 0);
    // Dots per inch become pixels per metre, rounded: 300 dpi gives 11811.02, stored as 11811.
    const int32_t ppm = int32_t(dpi * 10000.0 / 254.0 + 0.5);
    SDibHeader header{40, int32_t(w), int32_t(h), 1, 24, 0, uint32_t(stride * h), ppm, ppm, 0, 0};
    std::memcpy(dib.data(), &header, sizeof header);
    // The drawn image runs top-down; a DIB keeps its bottom row first.
    const char* src = image.const_data();
    const size_t srcStride = size_t(image.bytes_per_row());
    // With h = 3, source rows 0, 1, 2 land in rows 2, 1, 0. The copy takes w * 3 bytes because the
    // two strides may differ.
    for (uint32_t y = 0; y < h; ++y)
        std::memcpy(dib.data() + sizeof header + size_t(stride) * (h - 1 - y), src + srcStride * y, size_t(w) * 3);
    return PDFRASTER_OK;
}

bool HasVisibleText(const poppler::ustring& text)
{
    poppler::byte_array utf8 = text.to_utf8();
    for (char c : utf8)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v' && c != '\0')
            return true;
    return false;
}

} // namespace

// before runs once with the page count, then page for one page after another until it asks to
// stop, then end. None of them is called when an argument is refused or the document does not
// open.
extern "C" int ConvertPdfStreamToImage(const void* data, uint32_t length, float resolution, int32_t,
                                       const char* password, void* context, PFN_BeforeConvertPage before,
                                       PFN_ConvertPage page, PFN_EndConvertPage end)
{
    if (!data || !password || !before || !page || !end)
        return PDFRASTER_NULL_ARGUMENT;
    // NaN would slip through the comparison with 0 and the later size limits, so isfinite has to
    // reject it.
    if (!std::isfinite(resolution) || resolution <= 0)
        return PDFRASTER_BAD_RESOLUTION;
    try {
        int code = PDFRASTER_OK;
        std::unique_ptr<poppler::document> doc = Open(data, length, password, code);
        if (!doc)
            return code;
        const int count = doc->pages();
        before(context, count);
        int result = PDFRASTER_OK;
        // Reused from page to page, so the bytes handed to the callback hold only until it
        // returns.
        std::vector<unsigned char> dib;
        for (int i = 0; i < count; ++i) {
            std::unique_ptr<poppler::page> current(doc->create_page(i));
            double width = 0, height = 0;
            int status = PDFRASTER_RENDER_FAILED;
            if (current) {
                ShownSize(*current, width, height);
                // Running out of memory while drawing becomes this page's status, and the loop
                // goes on unless the callback stops it.
                try {
                    status = DrawPage(*current, resolution, dib);
                } catch (const std::bad_alloc&) {
                    status = PDFRASTER_OUT_OF_MEMORY;
                }
            }
            int answer = status == PDFRASTER_OK
                             ? page(0, context, dib.data(), uint32_t(dib.size()), PDFPAGE_DIB, 0, uint32_t(i),
                                    RoundPoints(width), RoundPoints(height))
                             : page(status, context, nullptr, 0, PDFPAGE_FAILED, 0, uint32_t(i), RoundPoints(width),
                                    RoundPoints(height));
            // An answer of 0 asks for the next page, 1 stops with success, and any other value
            // stops and becomes the return value. end still runs after a stop.
            if (answer == 0)
                continue;
            if (answer != 1)
                result = answer;
            break;
        }
        end(context);
        return result;
    } catch (const std::bad_alloc&) {
        return PDFRASTER_OUT_OF_MEMORY;
    } catch (...) {
        return PDFRASTER_RENDER_FAILED;
    }
}

extern "C" int GetPdfPageCount(const char* path, const char* password, int32_t* count)
{
    if (!path || !password || !count)
        return PDFRASTER_NULL_ARGUMENT;
    try {
        int code = PDFRASTER_OK;
        std::unique_ptr<poppler::document> doc = Open(path, 0, password, code);
        if (doc)
            *count = doc->pages();
        return code;
    } catch (const std::bad_alloc&) {
        return PDFRASTER_OUT_OF_MEMORY;
    } catch (...) {
        return PDFRASTER_OPEN_FAILED;
    }
}

extern "C" int GetPdfContentType(const void* data, uint32_t length, const char* password, int32_t* type)
{
    if (!data || !password || !type)
        return PDFRASTER_NULL_ARGUMENT;
    try {
        int code = PDFRASTER_OK;
        std::unique_ptr<poppler::document> doc = Open(data, length, password, code);
        if (!doc)
            return code;
        int32_t found = PDFCONTENT_NO_TEXT;
        // The scan ends at the first page with visible text: text first found on page 3 of 200
        // means three pages are read. Pages that cannot be created are passed over, and a document
        // without pages gives PDFCONTENT_NO_TEXT.
        for (int i = 0, count = doc->pages(); i < count && found == PDFCONTENT_NO_TEXT; ++i) {
            std::unique_ptr<poppler::page> current(doc->create_page(i));
            if (current && HasVisibleText(current->text()))
                found = PDFCONTENT_TEXT;
        }
        *type = found;
        return PDFRASTER_OK;
    } catch (const std::bad_alloc&) {
        return PDFRASTER_OUT_OF_MEMORY;
    } catch (...) {
        return PDFRASTER_OPEN_FAILED;
    }
}
