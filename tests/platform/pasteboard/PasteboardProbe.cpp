// A second process for the pasteboard tests.
//   copy FOLDER TYPE FILE      declares TYPE alone and stores the file's bytes under it
//   paste FOLDER TYPE FILE     writes the board's TYPE data to the file
//   copy-loop FOLDER BYTE N    N times: declares tiff and stores 64 KiB of BYTE (a store that
//                              loses to a rival's declaration in between is no failure)
// Exit status 0 on success.
#include "platform/pasteboard/Pasteboard.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using kv::pasteboard::EntryType;
using kv::pasteboard::Pasteboard;

namespace {

bool TypeOf(const char* name, EntryType* type) {
    if (!std::strcmp(name, "tiff")) *type = EntryType::Tiff;
    else if (!std::strcmp(name, "pdf")) *type = EntryType::Pdf;
    else if (!std::strcmp(name, "filenames")) *type = EntryType::FileNames;
    else return false;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    std::string why;
    auto board = Pasteboard::Open(argv[2], &why);
    if (!board) {
        std::fprintf(stderr, "probe: %s\n", why.c_str());
        return 1;
    }
    std::string mode = argv[1];
    if (mode == "copy-loop") {
        std::vector<std::uint8_t> data(65536, std::uint8_t(std::atoi(argv[3])));
        int stored = 0;
        for (int i = 0, n = std::atoi(argv[4]); i < n; ++i) {
            if (!board->DeclareTypes({EntryType::Tiff})) return 1;
            stored += board->SetData(EntryType::Tiff, data.data(), data.size());
        }
        return stored > 0 ? 0 : 1;
    }
    EntryType type;
    if (!TypeOf(argv[3], &type)) return 2;
    if (mode == "copy") {
        std::ifstream in(argv[4], std::ios::binary);
        std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!board->DeclareTypes({type}, &why) || !board->SetData(type, data.data(), data.size(), &why)) {
            std::fprintf(stderr, "probe: %s\n", why.c_str());
            return 1;
        }
        return 0;
    }
    if (mode == "paste") {
        std::vector<std::uint8_t> data;
        if (!board->GetData(type, data, &why)) {
            std::fprintf(stderr, "probe: %s\n", why.c_str());
            return 1;
        }
        std::ofstream out(argv[4], std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        return out ? 0 : 1;
    }
    return 2;
}
