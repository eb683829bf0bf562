// Octree colour quantiser: finds a palette of at most the requested size for the pixels of a DIB.
// The tree is reduced as pixels arrive, so its size stays bounded by the leaf limit.
#pragma once

#include <cstdint>

#include "Pub/WinTypes.h"

class CQuantizer {
public:
    CQuantizer(unsigned requestedColours, unsigned colourBits);
    CQuantizer(const CQuantizer&) = delete;
    CQuantizer& operator=(const CQuantizer&) = delete;
    virtual ~CQuantizer();

    // Adds every pixel of a packed DIB at depth 1, 4, 8 or 24; false for other depths.
    bool ProcessImage(void* dib);
    // Writes the palette found into table (requestedColours entries; entries past the colour
    // count are left as they are).
    void SetColorTable(tagRGBQUAD* table);
    unsigned GetColorCount() const { return m_uLeafCount; }

protected:
    // Adds `count` pixels of one colour: the same as adding them one by one, since pixels after
    // the first find their leaf in place and neither add leaves nor call for a reduction.
    void AddColour(uint8_t red, uint8_t green, uint8_t blue, uint8_t reserved, uint64_t count = 1);
    // Reduces the tree while it holds more leaves than the limit.
    void Bound();

private:
    struct SNode {
        bool leaf;
        uint64_t pixels;
        uint64_t red, green, blue, reserved;
        SNode* child[8];
        SNode* next;  // next inner node of the same level
    };

    bool Reduce();
    void FreeTree(SNode* node);
    void CollectLeaves(SNode* node, tagRGBQUAD* table, unsigned& index, unsigned limit);
    void GatherLeaves(SNode* node, SNode** leaves, unsigned& count, unsigned limit);

    SNode* m_pRoot = nullptr;
    unsigned m_uLeafCount = 0;
    SNode* m_pReducible[9] = {};
    unsigned m_uLeafLimit;
    unsigned m_uRequested;
    unsigned m_uColourBits;
};
