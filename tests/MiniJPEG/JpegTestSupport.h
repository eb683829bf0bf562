// Fixtures of the JPEG codec tests: DIB blocks with test pictures, PNM files for the reference
// tools, and running those tools.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "Pub/MemoryBlocks.h"
#include "Pub/WinTypes.h"

namespace jpegtest {

using Bytes = std::vector<uint8_t>;

// A picture held top row first, as the reference tools see it.
struct Picture {
    int width = 0;
    int height = 0;
    int channels = 3; // 3: red, green, blue; 1: grey
    Bytes pixels;
    uint8_t At(int x, int y, int c) const { return pixels[(static_cast<size_t>(y) * width + x) * channels + c]; }
};

// Smooth gradients with dark strokes, like a scanned page with a photo on it: most detail is
// in the brightness, colour varies slowly.
inline Picture TestPicture(int width, int height, int channels)
{
    Picture p{width, height, channels, Bytes(static_cast<size_t>(width) * height * channels)};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double light = 128 + 80 * std::sin((x + y * 2) * 0.07) * std::cos(y * 0.05);
            const bool stroke = ((x / 5) + (y / 9)) % 11 == 0;
            for (int c = 0; c < channels; ++c) {
                double v = light + 30 * std::sin(x * 0.02 + y * 0.015 + c * 2.1);
                if (stroke) {
                    v = 25 + 10 * c;
                }
                p.pixels[(static_cast<size_t>(y) * width + x) * channels + c] =
                    static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, v))));
            }
        }
    }
    return p;
}

// A scanned page: slightly noisy paper, neutral dark text strokes and a photo of smooth
// colour. Its colour changes slowly, as on most scanned pages.
inline Picture ScanPicture(int width, int height, int channels)
{
    Picture p{width, height, channels, Bytes(static_cast<size_t>(width) * height * channels)};
    uint32_t noise = 12345;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double v[3] = {244, 242, 236};
            const bool textLine = y < height / 2 && (y % 24) < 14;
            const int cx = x % 11;
            const int cy = y % 24;
            if (textLine && (x / 11 + y / 24) % 6 != 0 && (cx < 2 || cx > 8 || cy < 2 || (cy > 6 && cy < 9))) {
                v[0] = v[1] = v[2] = 35;
            }
            if (y >= height / 2 && x > width / 8 && x < width * 7 / 8) {
                v[0] = 128 + 100 * std::sin(x * 0.013 + y * 0.004);
                v[1] = 120 + 90 * std::cos(x * 0.009 - y * 0.011);
                v[2] = 110 + 80 * std::sin(x * 0.004 + y * 0.017);
            }
            noise = noise * 1103515245u + 12345u;
            const double grain = static_cast<int>((noise >> 16) % 7) - 3;
            for (int c = 0; c < channels; ++c) {
                const double level = (channels == 1 ? 0.3 * v[0] + 0.5 * v[1] + 0.2 * v[2] : v[c]) + grain;
                p.pixels[(static_cast<size_t>(y) * width + x) * channels + c] =
                    static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, level))));
            }
        }
    }
    return p;
}

inline int64_t Stride(int width, int bits)
{
    return ((int64_t{width} * bits + 31) / 32) * 4;
}

// A DIB block of the picture: 24-bit for colour, 8-bit with an identity grey palette for grey.
inline void* MakeDib(const Picture& p, int32_t ppm = 3780, bool topDown = false)
{
    const int bits = p.channels == 3 ? 24 : 8;
    const int64_t stride = Stride(p.width, bits);
    const int64_t palette = bits == 8 ? 1024 : 0;
    void* block = GlobalAlloc(GMEM_ZEROINIT_FLAG, static_cast<unsigned long>(40 + palette + stride * p.height));
    auto* base = static_cast<uint8_t*>(GlobalLock(block));
    tagBITMAPINFOHEADER h{};
    h.biSize = 40;
    h.biWidth = p.width;
    h.biHeight = topDown ? -p.height : p.height;
    h.biPlanes = 1;
    h.biBitCount = static_cast<uint16_t>(bits);
    h.biXPelsPerMeter = ppm;
    h.biYPelsPerMeter = ppm;
    std::memcpy(base, &h, 40);
    for (int i = 0; bits == 8 && i < 256; ++i) {
        auto v = static_cast<uint8_t>(i);
        reinterpret_cast<tagRGBQUAD*>(base + 40)[i] = tagRGBQUAD{v, v, v, 0};
    }
    uint8_t* rows = base + 40 + palette;
    for (int y = 0; y < p.height; ++y) {
        uint8_t* row = rows + (topDown ? y : p.height - 1 - y) * stride;
        for (int x = 0; x < p.width; ++x) {
            if (bits == 24) {
                row[3 * x] = p.At(x, y, 2);
                row[3 * x + 1] = p.At(x, y, 1);
                row[3 * x + 2] = p.At(x, y, 0);
            } else {
                row[x] = p.At(x, y, 0);
            }
        }
    }
    GlobalUnlock(block);
    return block;
}

// The picture of a bottom-up 24-bit or 8-bit DIB block (an 8-bit one through its palette's red).
inline Picture DibPicture(void* block)
{
    auto* base = static_cast<uint8_t*>(GlobalLock(block));
    tagBITMAPINFOHEADER h;
    std::memcpy(&h, base, 40);
    Picture p;
    p.width = h.biWidth;
    p.height = std::abs(h.biHeight);
    p.channels = h.biBitCount == 24 ? 3 : 1;
    p.pixels.resize(static_cast<size_t>(p.width) * p.height * p.channels);
    const int64_t palette = h.biBitCount == 8 ? 4 * (h.biClrUsed ? h.biClrUsed : 256) : 0;
    const auto* entries = reinterpret_cast<const tagRGBQUAD*>(base + 40);
    const int64_t stride = Stride(p.width, h.biBitCount);
    for (int y = 0; y < p.height; ++y) {
        const uint8_t* row = base + 40 + palette + (h.biHeight > 0 ? p.height - 1 - y : y) * stride;
        for (int x = 0; x < p.width; ++x) {
            uint8_t* to = &p.pixels[(static_cast<size_t>(y) * p.width + x) * p.channels];
            if (p.channels == 3) {
                to[0] = row[3 * x + 2];
                to[1] = row[3 * x + 1];
                to[2] = row[3 * x];
            } else {
                to[0] = entries[row[x]].rgbRed;
            }
        }
    }
    GlobalUnlock(block);
    return p;
}

inline double Psnr(const Picture& a, const Picture& b)
{
    double sum = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) {
        double d = double(a.pixels[i]) - double(b.pixels[i]);
        sum += d * d;
    }
    double mse = sum / double(a.pixels.size());
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

inline int MaxDifference(const Picture& a, const Picture& b)
{
    int worst = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) {
        worst = std::max(worst, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
    }
    return worst;
}

// A private temporary folder, removed with the object.
struct TempFolder {
    std::filesystem::path path;
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "minijpeg-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

inline void WriteFileBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WritePnm(const std::string& path, const Picture& p)
{
    std::string head = (p.channels == 3 ? "P6\n" : "P5\n") + std::to_string(p.width) + " " +
                       std::to_string(p.height) + "\n255\n";
    Bytes bytes(head.begin(), head.end());
    bytes.insert(bytes.end(), p.pixels.begin(), p.pixels.end());
    WriteFileBytes(path, bytes);
}

// Reads a binary PPM or PGM as written by djpeg; an empty picture when it is none.
inline Picture ReadPnm(const std::string& path)
{
    Bytes b = ReadFileBytes(path);
    Picture p;
    if (b.size() < 2 || b[0] != 'P' || (b[1] != '6' && b[1] != '5')) {
        return p;
    }
    p.channels = b[1] == '6' ? 3 : 1;
    size_t at = 2;
    int fields[3] = {};
    for (int& field : fields) {
        while (at < b.size() && std::isspace(b[at])) {
            ++at;
        }
        while (at < b.size() && std::isdigit(b[at])) {
            field = field * 10 + (b[at++] - '0');
        }
    }
    ++at;
    p.width = fields[0];
    p.height = fields[1];
    size_t size = static_cast<size_t>(p.width) * p.height * p.channels;
    if (at + size > b.size()) {
        return Picture{};
    }
    p.pixels.assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + size));
    return p;
}

struct CommandResult {
    int status = -1;
    std::string output; // standard error and standard output together
};

inline CommandResult RunTool(const std::string& command)
{
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        return result;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, n);
    }
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline Bytes BlockBytes(void* block, size_t length)
{
    auto* p = static_cast<uint8_t*>(GlobalLock(block));
    Bytes bytes(p, p + length);
    GlobalUnlock(block);
    return bytes;
}

// The payload of the first segment with the given marker code (after its length field).
inline Bytes SegmentPayload(const Bytes& jpeg, uint8_t code)
{
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        const uint8_t marker = jpeg[at + 1];
        const size_t length = (size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
        if (marker == code) {
            return Bytes(jpeg.begin() + static_cast<long>(at + 4), jpeg.begin() + static_cast<long>(at + 2 + length));
        }
        if (marker == 0xDA) {
            break;
        }
        at += 2 + length;
    }
    return {};
}

// Every quantisation table of the header by table number, entries as stored (zigzag order).
inline std::vector<Bytes> QuantTables(const Bytes& jpeg)
{
    std::vector<Bytes> tables(4);
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
        const size_t length = (size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
        if (jpeg[at + 1] == 0xDB) {
            for (size_t t = at + 4; t + 65 <= at + 2 + length; t += 65) {
                tables[jpeg[t] & 3].assign(jpeg.begin() + static_cast<long>(t + 1), jpeg.begin() + static_cast<long>(t + 65));
            }
        }
        at += 2 + length;
    }
    return tables;
}

} // namespace jpegtest
