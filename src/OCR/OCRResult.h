// The tree of a recognition's results: page sets, pages, lines and words with their boxes,
// fonts and texts. Nothing recognises text on this platform, so the readers keep it empty.
#pragma once

#include <string>
#include <vector>

namespace OCR {

struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

struct Word {
    Rect box;
    int fontSize = 0;
    std::string fontName;
    std::string text;
};

struct Line {
    Rect box;
    std::vector<Word> words;
};

struct Page {
    std::vector<Line> lines;
};

struct PageSet {
    std::vector<Page> pages;
};

using PageSets = std::vector<PageSet>;

} // namespace OCR
