/*
 * Finds the folder where scans are kept and writes each scanned page there as its own uncompressed
 * TIFF. The folder comes from the user's XDG settings, or else is Pictures under the home folder,
 * and is created when missing. A page goes straight to a newly created file, which is removed
 * again if writing fails. A separate check tells whether a page's size in points survives being
 * stored as a whole-number resolution. No state is kept between calls.
 */
#include "platform/scanner/ScanFiles.h"

#include "platform/image/ImageCodecs.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::scanner {

namespace {

// A non-empty HOME wins over the password database entry of the real user; the result is empty
// when neither gives a folder.
std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir) return found->pw_dir;
    return {};
}

// The value of XDG_PICTURES_DIR in a user-dirs file: a quoted path, absolute or relative to
// $HOME; empty when the file does not name one.
std::string PicturesFromUserDirs(const std::string& file, const std::string& home) {
    std::ifstream in(file);
    std::string line;
    std::string found;
    while (std::getline(in, line)) {
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        const std::string key = "XDG_PICTURES_DIR=";
        if (line.compare(start, key.size(), key) != 0) continue;
        std::string value = line.substr(start + key.size());
        if (value.size() < 2 || value.front() != '"') continue;
        std::size_t close = value.find('"', 1);
        if (close == std::string::npos) continue;
        value = value.substr(1, close - 1);
        if (value.rfind("$HOME", 0) == 0) {
            // Dropping the five characters of $HOME turns "$HOME/Scans" into home + "/Scans".
            value = home + value.substr(5);
        } else if (value.empty() || value.front() != '/') {
            continue;
        }
        // A setting that names the home folder itself means "no Pictures folder".
        if (value == home || value == home + "/") continue;
        // The loop goes on, so the last usable line wins.
        found = value;
    }
    return found;
}

// Creates missing parents first by recursing on the path up to its last slash. An existing path
// succeeds only if it is a directory.
bool MakeFolders(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    std::size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash))) return false;
    if (mkdir(path.c_str(), 0777) == 0) return true;
    // Another process may create the folder between the stat and the mkdir, which still counts as
    // success.
    return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

} // namespace

std::string UserPicturesFolder() {
    std::string home = HomeFolder();
    if (home.empty()) return {};
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored.
    std::string configFolder = config && *config == '/' ? std::string(config) : home + "/.config";
    std::string folder = PicturesFromUserDirs(configFolder + "/user-dirs.dirs", home);
    if (folder.empty()) folder = home + "/Pictures";
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return MakeFolders(folder) ? folder : std::string();
}

bool WriteScanPage(const ScanTarget& target, int pageNumber, const kv::image::BitmapRepresentation& page,
                   std::string* path, std::string* why) {
    const std::string& name = target.documentName;
    // Refusing slashes and dot names keeps the file directly inside the target folder.
    if (target.folder.empty() || name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return Fail(why, "no valid folder or document name for the scan");
    std::size_t dot = name.find_last_of('.');
    // A leading dot does not start an extension, so ".scan" is all stem. Page 2 of "scan.tiff"
    // becomes "scan-2.tiff", and "scan-2_2.tiff" if that is taken.
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string extension = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
    if (pageNumber > 1) stem += "-" + std::to_string(pageNumber);

    for (int attempt = 1; attempt <= 1000; ++attempt) {
        std::string candidate = target.folder + "/" + stem + (attempt > 1 ? "_" + std::to_string(attempt) : "") + extension;
        // O_EXCL tests and claims the name in one step, so an existing file is never overwritten.
        int fd = open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return Fail(why, "the scan file cannot be created: " + std::string(std::strerror(errno)));
        }
        // Written where it goes, without a copy of the whole file in memory first.
        errno = 0;
        std::string problem;
        bool ok = kv::image::EncodeTiffToFile(fd, {&page}, kv::image::TiffCompression::None, &problem);
        // Saved at once, because close and unlink may change errno.
        int savedErrno = errno;
        // Some write errors surface only at close, so its failure also fails the page.
        if (close(fd) != 0 && ok) {
            ok = false;
            savedErrno = errno;
            problem.clear();
        }
        if (!ok) {
            unlink(candidate.c_str());
            return Fail(why, "the scan file cannot be written: " +
                                 (problem.empty() ? std::string(std::strerror(savedErrno)) : problem));
        }
        if (path) *path = candidate;
        return true;
    }
    return Fail(why, "no free name for the scan file");
}

bool ScanFileReadsBackAsPage(const kv::image::BitmapRepresentation& page) {
    // A reader takes the size from the stored resolution (pixels * 72 / dpi), as the decoder of
    // this layer does for resolutions between 1 and 100000 dpi.
    auto whole = [](int pixels, double points) {
        if (!(points > 0)) return false;
        // For 2550 pixels and 612 points this gives 300 dpi, which leads back to exactly 612. With
        // 613 points, 299.5 rounds to 300, yields 612, and the check fails.
        double dpi = std::round(pixels * 72.0 / points);
        return dpi >= 1 && dpi <= 100000 && pixels * 72.0 / dpi == points;
    };
    kv::image::PointSize size = page.Size();
    return whole(page.PixelsWide(), size.width) && whole(page.PixelsHigh(), size.height);
}

} // namespace kv::scanner
