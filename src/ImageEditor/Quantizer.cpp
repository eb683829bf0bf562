/*
 * Builds an octree of the colours in a DIB and averages its leaves into a palette. ProcessImage
 * turns pixels into colour words and passes runs of them to AddColour, which adds to one leaf,
 * while Bound calls Reduce to fold nodes when there are too many leaves. SetColorTable then reads
 * the leaves, so it has to come after the images. The tree, leaf count and lists of reducible
 * nodes carry over between calls, so several images can share one palette.
 */
#include "ImageEditor/Quantizer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ImageEditor/Dib.h"
#include "Pub/MemoryBlocks.h"

// At least 16 leaves are allowed even for a smaller request: asking for 4 colours still grows up
// to 16 leaves, which SetColorTable merges into 4. Depth stops at 8 because a channel has 8 bits
// to branch on.
CQuantizer::CQuantizer(unsigned requestedColours, unsigned colourBits)
    : m_uLeafLimit(std::max(requestedColours, 16u)),
      m_uRequested(requestedColours),
      m_uColourBits(std::min(colourBits, 8u)) {}

CQuantizer::~CQuantizer() { FreeTree(m_pRoot); }

// Touches neither m_pReducible nor m_uLeafCount, so a caller that keeps using the tree must have
// both right itself.
void CQuantizer::FreeTree(SNode* node) {
    if (!node) return;
    for (SNode* c : node->child) FreeTree(c);
    delete node;
}

void CQuantizer::AddColour(uint8_t red, uint8_t green, uint8_t blue, uint8_t reserved, uint64_t count) {
    SNode** slot = &m_pRoot;
    for (unsigned level = 0;; ++level) {
        if (!*slot) {
            SNode* node = new (std::nothrow) SNode{};
            if (!node) return;  // the pixel is left out rather than failing the whole palette
            // With 8 colour bits the inner nodes sit at levels 0 to 7 and the leaves at level 8.
            // Only inner nodes join a reducible list.
            if (level >= m_uColourBits) {
                node->leaf = true;
                ++m_uLeafCount;
            } else {
                node->next = m_pReducible[level];
                m_pReducible[level] = node;
            }
            *slot = node;
        }
        SNode* node = *slot;
        // A leaf may sit above full depth once Reduce has folded its node; the descent ends there
        // and the colour joins that average.
        if (node->leaf) {
            node->pixels += count;
            node->red += red * count;
            node->green += green * count;
            node->blue += blue * count;
            node->reserved += reserved * count;
            return;
        }
        const unsigned b = 7 - level;
        // One bit of each channel picks the child, highest bit first. Red 200, green 100, blue 50
        // gives bits 1, 0, 0 and child 4 at level 0, then 1, 1, 0 and child 6 at level 1.
        const unsigned index = (((red >> b) & 1u) << 2) | (((green >> b) & 1u) << 1) | ((blue >> b) & 1u);
        slot = &node->child[index];
    }
}

bool CQuantizer::Reduce() {
    int level = static_cast<int>(m_uColourBits) - 1;
    while (level > 0 && !m_pReducible[level]) --level;
    if (level < 0 || !m_pReducible[level]) return false;
    // No deeper list holds a node, so the children here are all leaves: their sums are complete,
    // and freeing them leaves no dangling list entry.
    SNode* node = m_pReducible[level];
    m_pReducible[level] = node->next;
    unsigned children = 0;
    for (SNode*& c : node->child) {
        if (!c) continue;
        node->pixels += c->pixels;
        node->red += c->red;
        node->green += c->green;
        node->blue += c->blue;
        node->reserved += c->reserved;
        FreeTree(c);
        c = nullptr;
        ++children;
    }
    node->leaf = true;
    // Folding three leaves into one lowers the count by 2; folding a single child leaves it
    // unchanged.
    m_uLeafCount -= children > 0 ? children - 1 : 0;
    // This happens when AddColour made the inner node but could not allocate its child. Such a
    // leaf has no pixels, so the averages must guard against dividing by zero.
    if (children == 0) ++m_uLeafCount;  // an empty inner node becomes a leaf of its own
    return true;
}

bool CQuantizer::ProcessImage(void* dib) {
    if (!dib) return false;
    // A block of the platform layer must hold what its header describes.
    const int64_t available = GlobalLock(dib) == dib ? static_cast<int64_t>(GlobalSize(dib)) : -1;
    if (DibCheck(dib, available) != DIB_OK) return false;
    const tagBITMAPINFOHEADER& header = *DibHeader(dib);
    const int bits = header.biBitCount;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24) return false;
    const uint32_t entries = DibPaletteCount(header);
    const tagRGBQUAD* palette = DibPalette(dib);
    const uint8_t* rows = DibPixels(dib);
    const int64_t stride = DibStride(header.biWidth, bits);
    // Runs of one colour along a row are added at once. A colour is one word: blue | green << 8 |
    // red << 16 | reserved << 24.
    auto scan = [&](auto colourAt) {
        auto add = [this](uint32_t c, uint64_t count) {
            AddColour(c >> 16 & 0xFF, c >> 8 & 0xFF, c & 0xFF, c >> 24, count);
        };
        for (int32_t y = 0; y < header.biHeight; ++y) {
            const uint8_t* row = rows + y * stride;
            uint32_t run = 0;
            uint64_t length = 0;
            for (int32_t x = 0; x < header.biWidth; ++x) {
                const uint32_t c = colourAt(row, x);
                // The length test matters at the start of a row: run is 0 there, which is also a
                // valid colour word, and a first black pixel would otherwise be taken as already
                // added.
                if (length && c == run) {
                    ++length;
                    continue;
                }
                // The first pixel of the run was added when it began, so only the rest are due:
                // for A A A B, A is added once, then twice more when B arrives.
                if (length > 1) add(run, length - 1);
                add(c, 1);
                Bound();
                run = c;
                length = 1;
            }
            if (length > 1) add(run, length - 1);
        }
    };
    if (bits == 24) {
        // A pixel read as one word; the last of a row byte by byte, as the row may end the block.
        const int32_t last = header.biWidth - 1;
        scan([last](const uint8_t* row, int32_t x) {
            const uint8_t* p = row + static_cast<int64_t>(x) * 3;
            uint32_t c;
            if (x < last) {
                // The fourth byte belongs to the next pixel and is masked off.
                std::memcpy(&c, p, 4);
                return c & 0xFFFFFF;
            }
            return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
        });
        return true;
    }
    scan([&](const uint8_t* row, int32_t x) {
        const unsigned index = bits == 8 ? row[x]
                               : bits == 4 ? (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F
                                           : (row[x >> 3] >> (7 - (x & 7))) & 1;
        // An index beyond the palette counts as black instead of reading past the table.
        const tagRGBQUAD c = index < entries ? palette[index] : tagRGBQUAD{0, 0, 0, 0};
        return static_cast<uint32_t>(c.rgbBlue) | static_cast<uint32_t>(c.rgbGreen) << 8 |
               static_cast<uint32_t>(c.rgbRed) << 16 | static_cast<uint32_t>(c.rgbReserved) << 24;
    });
    return true;
}

void CQuantizer::Bound() {
    // One fold may not lower the count, hence the loop.
    while (m_uLeafCount > m_uLeafLimit)
        if (!Reduce()) break;
}

void CQuantizer::CollectLeaves(SNode* node, tagRGBQUAD* table, unsigned& index, unsigned limit) {
    if (!node) return;
    if (node->leaf) {
        if (index < limit && node->pixels) {
            table[index].rgbRed = static_cast<uint8_t>(node->red / node->pixels);
            table[index].rgbGreen = static_cast<uint8_t>(node->green / node->pixels);
            table[index].rgbBlue = static_cast<uint8_t>(node->blue / node->pixels);
            table[index].rgbReserved = static_cast<uint8_t>(node->reserved / node->pixels);
        }
        // Counts leaves even past the limit or without pixels; a leaf without pixels leaves its
        // table entry unwritten.
        ++index;
        return;
    }
    for (SNode* c : node->child) CollectLeaves(c, table, index, limit);
}

// Leaves come out in child order, so neighbours in the array are close in the tree, which the
// merging in SetColorTable relies on.
void CQuantizer::GatherLeaves(SNode* node, SNode** leaves, unsigned& count, unsigned limit) {
    if (!node || count >= limit) return;
    if (node->leaf) {
        leaves[count++] = node;
        return;
    }
    for (SNode* c : node->child) GatherLeaves(c, leaves, count, limit);
}

void CQuantizer::SetColorTable(tagRGBQUAD* table) {
    if (!table || m_uRequested == 0) return;
    if (m_uRequested > 15) {
        unsigned index = 0;
        CollectLeaves(m_pRoot, table, index, m_uRequested);
        return;
    }
    SNode* leaves[16];
    unsigned count = 0;
    GatherLeaves(m_pRoot, leaves, count, 16);
    auto average = [](uint64_t sum, uint64_t n) { return static_cast<uint8_t>(n ? sum / n : 0); };
    if (count <= m_uRequested) {
        for (unsigned i = 0; i < count; ++i) {
            const SNode* l = leaves[i];
            table[i] = tagRGBQUAD{average(l->blue, l->pixels), average(l->green, l->pixels),
                                  average(l->red, l->pixels), average(l->reserved, l->pixels)};
        }
        return;
    }
    // More leaves than entries: each entry merges a run of neighbouring leaves, by pixel count.
    for (unsigned i = 0; i < m_uRequested; ++i) {
        // With 16 leaves and 3 entries the runs are 0 to 4, 5 to 9 and 10 to 15. As count exceeds
        // the request, no run is empty.
        const unsigned from = i * count / m_uRequested, to = (i + 1) * count / m_uRequested;
        uint64_t n = 0, r = 0, g = 0, b = 0, a = 0;
        for (unsigned k = from; k < to; ++k) {
            const SNode* l = leaves[k];
            const uint64_t p = l->pixels;
            n += p;
            // Weights the leaf's already truncated average: a sum of 23 over 2 pixels contributes
            // 22.
            r += average(l->red, p) * p;
            g += average(l->green, p) * p;
            b += average(l->blue, p) * p;
            a += average(l->reserved, p) * p;
        }
        table[i] = tagRGBQUAD{average(b, n), average(g, n), average(r, n), average(a, n)};
    }
}
