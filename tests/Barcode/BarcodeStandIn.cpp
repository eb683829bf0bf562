// A stand-in for the barcode library. It writes the arguments it was called with to the file
// that BARCODE_STANDIN_RECORD names (so the test needs not keep it loaded), and answers by the
// formats argument: 1 a message, 2 a result of one record, anything else nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Imaging/AddOnApi.h"

extern "C" __attribute__((visibility("default"))) void* Search(const void* image, uint32_t size, int32_t kind,
                                                                int32_t left, int32_t top, int32_t right,
                                                                int32_t bottom, int32_t formats, int32_t* length,
                                                                int32_t option)
{
    if (const char* record = std::getenv("BARCODE_STANDIN_RECORD")) {
        if (FILE* file = std::fopen(record, "w")) {
            const unsigned first = size > 0 ? static_cast<const uint8_t*>(image)[0] : 0;
            std::fprintf(file, "%u %d %d %d %d %d %d %d %u\n", size, kind, left, top, right, bottom, formats, option,
                         first);
            std::fclose(file);
        }
    }
    *length = 0;
    if (formats == 1) {
        static const char text[] = "stand-in refuses";
        void* block = std::malloc(sizeof text);
        std::memcpy(block, text, sizeof text);
        return block;
    }
    if (formats == 2) {
        // One record: format 4, content "AB", two points.
        const int32_t head[] = {1, 4, 2};
        const int32_t points = 2;
        const float xy[] = {1.5f, 2.5f, 3.5f, 4.5f};
        *length = int32_t(sizeof head + 2 + sizeof points + sizeof xy);
        auto* block = static_cast<uint8_t*>(std::malloc(size_t(*length)));
        uint8_t* p = block;
        std::memcpy(p, head, sizeof head);
        p += sizeof head;
        std::memcpy(p, "AB", 2);
        p += 2;
        std::memcpy(p, &points, sizeof points);
        p += sizeof points;
        std::memcpy(p, xy, sizeof xy);
        return block;
    }
    return nullptr;
}
