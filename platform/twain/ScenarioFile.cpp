// Scenario files: one "key = value" per line; blank lines and lines starting with '#' are
// skipped. Numbers take C notation (0x1101). Keys:
//   source = manufacturer|family|product     (the first one replaces the built-in source)
//   generated_sources = N                    (N more sources "Virtual Scanner 1".."N")
//   user_select, pages, cancel_at_page, end_after_page, preferred_memory_size = number
//   open_delay_ms = milliseconds that opening a source takes (at most 60000)
//   route = event | callback
//   close_after_transfers, native_as_pointer = 0 | 1
//   oversized_enumeration_cap, unterminated_str32_cap = capability id
//   fault = dg,dat,msg,rc,cc[,perform[,skip[,times]]]   (* for any dg, dat or msg)
//   barcode = page,type,x,y,confidence,rotation,text
#include "platform/twain/VirtualScanner.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kvtwain {

namespace {

std::string Trim(const std::string& s) {
    const auto a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

bool Number(const std::string& text, long long& out, long long lo, long long hi) {
    const std::string t = Trim(text);
    if (t.empty()) return false;
    errno = 0;
    char* end = nullptr;
    out = std::strtoll(t.c_str(), &end, 0);
    return errno == 0 && *end == 0 && out >= lo && out <= hi;
}

std::vector<std::string> Split(const std::string& text, char by, std::size_t most) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (parts.size() + 1 < most) {
        const auto next = text.find(by, at);
        if (next == std::string::npos) break;
        parts.push_back(text.substr(at, next - at));
        at = next + 1;
    }
    parts.push_back(text.substr(at));
    return parts;
}

}  // namespace

bool LoadScenarioFile(const std::string& path, Scenario& scenario, std::string* why) {
    std::ifstream in(path);
    if (!in) {
        if (why) *why = "cannot read the file";
        return false;
    }
    Scenario s;
    bool ownSources = false;
    std::string line;
    int lineNumber = 0;
    auto bad = [&](const std::string& what) {
        if (why) *why = "line " + std::to_string(lineNumber) + ": " + what;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineNumber;
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) return bad("no '='");
        const std::string key = Trim(line.substr(0, eq));
        const std::string value = Trim(line.substr(eq + 1));
        long long n = 0;
        auto number = [&](long long lo, long long hi) { return Number(value, n, lo, hi); };
        if (key == "source" || key == "generated_sources") {
            if (!ownSources) s.sources.clear(), ownSources = true;
            if (key == "source") {
                auto parts = Split(value, '|', 3);
                if (parts.size() != 3) return bad("a source needs manufacturer|family|product");
                s.sources.push_back({Trim(parts[0]), Trim(parts[1]), Trim(parts[2])});
            } else {
                if (!number(0, 4096)) return bad("bad source count");
                for (long long i = 1; i <= n; ++i)
                    s.sources.push_back({"Kovrane", "Virtual Scanners", "Virtual Scanner " + std::to_string(i)});
            }
        } else if (key == "user_select") {
            if (!number(-1, 4096)) return bad("bad index");
            s.userSelectIndex = static_cast<int>(n);
        } else if (key == "pages" || key == "cancel_at_page" || key == "end_after_page") {
            if (!number(0, 10000)) return bad("bad page number");
            (key == "pages" ? s.pages : key == "cancel_at_page" ? s.cancelAtPage : s.endAfterPage) = static_cast<int>(n);
        } else if (key == "open_delay_ms") {
            if (!number(0, 60000)) return bad("expected 0 to 60000");
            s.openDelayMs = static_cast<int>(n);
        } else if (key == "preferred_memory_size") {
            if (!number(0, 0x7FFFFFFF)) return bad("bad size");
            s.preferredMemorySize = static_cast<std::uint32_t>(n);
        } else if (key == "route") {
            if (value != "event" && value != "callback") return bad("route is event or callback");
            s.route = value == "event" ? Route::Event : Route::Callback;
        } else if (key == "close_after_transfers" || key == "native_as_pointer") {
            if (!number(0, 1)) return bad("expected 0 or 1");
            (key == "native_as_pointer" ? s.nativeAsPointer : s.closeRequestAfterTransfers) = n != 0;
        } else if (key == "oversized_enumeration_cap" || key == "unterminated_str32_cap") {
            if (!number(0, 0xFFFF)) return bad("bad capability id");
            (key == "oversized_enumeration_cap" ? s.oversizedEnumerationCap : s.unterminatedStr32Cap) =
                static_cast<std::uint16_t>(n);
        } else if (key == "fault") {
            auto parts = Split(value, ',', 8);
            if (parts.size() < 5) return bad("a fault needs dg,dat,msg,rc,cc");
            Fault f;
            long long v[8] = {0, 0, 0, 0, 0, 0, 0, 1};
            for (std::size_t i = 0; i < parts.size(); ++i) {
                if (i < 3 && Trim(parts[i]) == "*") {
                    v[i] = -1;
                    continue;
                }
                if (!Number(parts[i], v[i], i == 7 ? -1 : 0, i == 0 ? 0xFFFFFFFFLL : 0xFFFF)) return bad("bad fault field");
            }
            f.dg = v[0] < 0 ? kAnyGroup : static_cast<std::uint32_t>(v[0]);
            f.dat = v[1] < 0 ? kAnyTriplet : static_cast<std::uint16_t>(v[1]);
            f.msg = v[2] < 0 ? kAnyTriplet : static_cast<std::uint16_t>(v[2]);
            f.rc = static_cast<std::uint16_t>(v[3]);
            f.cc = static_cast<std::uint16_t>(v[4]);
            f.perform = v[5] != 0;
            f.skip = static_cast<int>(v[6]);
            f.times = static_cast<int>(v[7]);
            s.faults.push_back(f);
        } else if (key == "barcode") {
            auto parts = Split(value, ',', 7);
            if (parts.size() != 7) return bad("a barcode needs page,type,x,y,confidence,rotation,text");
            long long f[6];
            for (int i = 0; i < 6; ++i)
                if (!Number(parts[i], f[i], i == 0 ? 1 : 0, i == 0 ? 10000 : 0xFFFFFFFFLL)) return bad("bad barcode field");
            if (s.barcodes.size() < static_cast<std::size_t>(f[0])) s.barcodes.resize(static_cast<std::size_t>(f[0]));
            s.barcodes[static_cast<std::size_t>(f[0] - 1)].push_back(
                {static_cast<std::uint32_t>(f[1]), static_cast<std::uint32_t>(f[2]), static_cast<std::uint32_t>(f[3]),
                 static_cast<std::uint32_t>(f[4]), static_cast<std::uint32_t>(f[5]), parts[6]});
        } else {
            return bad("unknown key " + key);
        }
    }
    scenario = s;
    return true;
}

}  // namespace kvtwain
