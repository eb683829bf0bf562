#include "platform/pasteboard/Pasteboard.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::pasteboard {

namespace {

constexpr const char* kContentsFile = "contents";
constexpr const char* kLockFile = ".lock";
constexpr const char* kContentsMagic = "kovrane-pasteboard 1";
// A contents file says little: a count and at most a few type names.
constexpr std::size_t kMaxContentsBytes = 4096;

bool Fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

const char* TypeName(EntryType type) {
    switch (type) {
    case EntryType::Tiff: return "tiff";
    case EntryType::Pdf: return "pdf";
    case EntryType::FileNames: return "filenames";
    }
    return "";
}

bool TypeOfName(std::string_view name, EntryType* type) {
    for (EntryType t : {EntryType::Tiff, EntryType::Pdf, EntryType::FileNames})
        if (name == TypeName(t)) {
            *type = t;
            return true;
        }
    return false;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads a regular file of the folder, not following a link, up to limit bytes.
bool ReadEntryFile(const std::string& path, std::size_t limit, std::vector<std::uint8_t>& out, std::string* why) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return Fail(why, errno == ENOENT ? "no such entry" : "the entry cannot be opened");
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(why, "the entry is not a file");
    if (std::uint64_t(st.st_size) > limit) return Fail(why, "the entry is too large");
    std::vector<std::uint8_t> bytes(std::size_t(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Fail(why, "the entry cannot be read");
        done += std::size_t(n);
    }
    out = std::move(bytes);
    return true;
}

// Writes the bytes whole to a new file of the folder and renames it to name.
bool WriteWhole(const std::string& folder, const std::string& name, const void* data, std::size_t length,
                std::string* why) {
    static std::atomic<unsigned> counter{0};
    std::string temp = folder + "/." + name + ".tmp." + std::to_string(::getpid()) + "." +
                       std::to_string(counter.fetch_add(1));
    int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0) return Fail(why, "the entry cannot be created");
    bool ok = true;
    {
        FileDescriptor fd(raw);
        ok = ::fchmod(fd.get(), 0600) == 0;
        const auto* p = static_cast<const std::uint8_t*>(data);
        std::size_t done = 0;
        while (ok && done < length) {
            ssize_t n = ::write(fd.get(), p + done, length - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ok = false;
            else done += std::size_t(n);
        }
        ok = ok && ::fsync(fd.get()) == 0;
    }
    if (ok) ok = ::rename(temp.c_str(), (folder + "/" + name).c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return Fail(why, "the entry cannot be written");
    }
    return true;
}

struct Contents {
    long count = 0;
    std::vector<EntryType> types;
};

// The contents file; a missing or damaged one reads as a board never written.
Contents ReadContents(const std::string& folder) {
    Contents contents;
    std::vector<std::uint8_t> bytes;
    if (!ReadEntryFile(folder + "/" + kContentsFile, kMaxContentsBytes, bytes, nullptr)) return contents;
    std::string text(bytes.begin(), bytes.end());
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (lines.size() < 2 || lines[0] != kContentsMagic) return contents;
    char* end = nullptr;
    errno = 0;
    long count = std::strtol(lines[1].c_str(), &end, 10);
    if (errno != 0 || end == lines[1].c_str() || *end != '\0' || count <= 0) return contents;
    Contents read;
    read.count = count;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        EntryType type;
        if (!TypeOfName(lines[i], &type)) return contents;
        read.types.push_back(type);
    }
    return read;
}

std::string EntryName(long count, EntryType type) { return std::to_string(count) + "." + TypeName(type); }

// Writers of the board take this lock, so that a declaration and the data stored for it do not
// interleave with another process's.
class BoardLock {
public:
    explicit BoardLock(const std::string& folder)
        : fd_(::open((folder + "/" + kLockFile).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
        while (fd_.get() >= 0 && ::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                locked_ = false;
                return;
            }
        }
        locked_ = fd_.get() >= 0;
    }
    bool Held() const { return locked_; }

private:
    FileDescriptor fd_;
    bool locked_ = false;
};

// Removes the entries of contents other than count, and temporary files this process left.
void RemoveOldEntries(const std::string& folder, long count) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::string keepPrefix = std::to_string(count) + ".";
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        std::size_t dot = name.find('.');
        if (dot == 0 || dot == std::string::npos || name.compare(0, keepPrefix.size(), keepPrefix) == 0) continue;
        EntryType type;
        bool numbered = name.find_first_not_of("0123456789") == dot;
        if (numbered && TypeOfName(std::string_view(name).substr(dot + 1), &type))
            ::unlinkat(::dirfd(dir), name.c_str(), 0);
    }
    ::closedir(dir);
}

void AppendEscaped(std::string& out, const std::string& text) {
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
}

void AppendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// A reader of the one property-list shape the board keeps: an array of strings.
class PlistReader {
public:
    explicit PlistReader(std::string_view text) : text_(text) {}

    bool Read(std::vector<std::string>& names, std::string* why) {
        SkipProlog();
        if (!Tag("plist", true)) return Fail(why, "no plist element");
        SkipSpace();
        if (Take("<array/>")) {
            names.clear();
        } else {
            if (!Take("<array>")) return Fail(why, "the list is not an array");
            std::vector<std::string> read;
            for (;;) {
                SkipSpace();
                if (Take("</array>")) break;
                std::string value;
                if (Take("<string/>")) {
                    read.push_back(value);
                    continue;
                }
                if (!Take("<string>")) return Fail(why, "an element of the array is not a string");
                if (!ReadText(value)) return Fail(why, "a string of the array is ill-formed");
                if (!Take("</string>")) return Fail(why, "a string of the array is not closed");
                read.push_back(std::move(value));
            }
            names = std::move(read);
        }
        SkipSpace();
        if (!Take("</plist>")) return Fail(why, "the plist element is not closed");
        SkipSpace();
        if (at_ != text_.size()) return Fail(why, "bytes follow the plist element");
        return true;
    }

private:
    void SkipSpace() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    bool Take(std::string_view token) {
        if (text_.substr(at_, token.size()) != token) return false;
        at_ += token.size();
        return true;
    }
    // Skips until past the end token; false when it never comes.
    bool SkipPast(std::string_view end) {
        std::size_t found = text_.find(end, at_);
        if (found == std::string_view::npos) return false;
        at_ = found + end.size();
        return true;
    }
    // The XML declaration, the document type and comments.
    void SkipProlog() {
        for (;;) {
            SkipSpace();
            if (Take("<?")) {
                if (!SkipPast("?>")) return;
            } else if (Take("<!--")) {
                if (!SkipPast("-->")) return;
            } else if (Take("<!DOCTYPE")) {
                if (!SkipPast(">")) return;
            } else {
                return;
            }
        }
    }
    // An opening tag of the name, with attributes when allowed.
    bool Tag(std::string_view name, bool attributes) {
        std::size_t start = at_;
        if (!Take("<") || !Take(name)) return at_ = start, false;
        if (Take(">")) return true;
        if (!attributes || at_ >= text_.size() || (text_[at_] != ' ' && text_[at_] != '\t' && text_[at_] != '\n'))
            return at_ = start, false;
        std::size_t end = text_.find('>', at_);
        if (end == std::string_view::npos || text_[end - 1] == '/') return at_ = start, false;
        at_ = end + 1;
        return true;
    }
    bool ReadText(std::string& out) {
        while (at_ < text_.size() && text_[at_] != '<') {
            char c = text_[at_];
            if (c != '&') {
                out += c;
                ++at_;
                continue;
            }
            std::size_t end = text_.find(';', at_);
            if (end == std::string_view::npos || end - at_ > 12) return false;
            std::string_view entity = text_.substr(at_ + 1, end - at_ - 1);
            at_ = end + 1;
            if (entity == "amp") out += '&';
            else if (entity == "lt") out += '<';
            else if (entity == "gt") out += '>';
            else if (entity == "quot") out += '"';
            else if (entity == "apos") out += '\'';
            else if (entity.size() > 1 && entity[0] == '#') {
                bool hex = entity[1] == 'x';
                std::string digits(entity.substr(hex ? 2 : 1));
                if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
                                          std::string::npos)
                    return false;
                unsigned long cp = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
                if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
                AppendUtf8(out, cp);
            } else {
                return false;
            }
        }
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

} // namespace

std::unique_ptr<Pasteboard> Pasteboard::Open(const std::string& folder, std::string* why) {
    if (folder.empty()) {
        Fail(why, "no pasteboard folder");
        return nullptr;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        Fail(why, "the pasteboard folder cannot be made: " + std::string(std::strerror(errno)));
        return nullptr;
    }
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        Fail(why, "the pasteboard folder is not a folder");
        return nullptr;
    }
    if (st.st_uid != ::geteuid()) {
        Fail(why, "the pasteboard folder belongs to another user");
        return nullptr;
    }
    if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        Fail(why, "the pasteboard folder cannot be made private");
        return nullptr;
    }
    return std::unique_ptr<Pasteboard>(new Pasteboard(folder));
}

bool Pasteboard::DeclareTypes(const std::vector<EntryType>& types, std::string* why) {
    BoardLock lock(folder_);
    if (!lock.Held()) return Fail(why, "the pasteboard cannot be locked");
    long count = ReadContents(folder_).count + 1;
    std::string text = std::string(kContentsMagic) + "\n" + std::to_string(count) + "\n";
    for (EntryType t : types) text += std::string(TypeName(t)) + "\n";
    if (!WriteWhole(folder_, kContentsFile, text.data(), text.size(), why)) return false;
    declared_ = count;
    RemoveOldEntries(folder_, count);
    return true;
}

bool Pasteboard::SetData(EntryType type, const void* data, std::size_t length, std::string* why) {
    if (!data && length != 0) return Fail(why, "no data");
    if (length > kMaxEntryBytes) return Fail(why, "the data is too large for the pasteboard");
    BoardLock lock(folder_);
    if (!lock.Held()) return Fail(why, "the pasteboard cannot be locked");
    Contents contents = ReadContents(folder_);
    if (declared_ == 0 || contents.count != declared_) return Fail(why, "the pasteboard has changed");
    bool offered = false;
    for (EntryType t : contents.types) offered = offered || t == type;
    if (!offered) return Fail(why, "the type was not declared");
    return WriteWhole(folder_, EntryName(declared_, type), data ? data : "", length, why);
}

std::vector<EntryType> Pasteboard::Types() const { return ReadContents(folder_).types; }

long Pasteboard::ChangeCount() const { return ReadContents(folder_).count; }

bool Pasteboard::GetData(EntryType type, std::vector<std::uint8_t>& out, std::string* why) const {
    Contents contents = ReadContents(folder_);
    bool offered = false;
    for (EntryType t : contents.types) offered = offered || t == type;
    if (!offered) return Fail(why, "the pasteboard offers no such type");
    return ReadEntryFile(folder_ + "/" + EntryName(contents.count, type), kMaxEntryBytes, out, why);
}

std::string FileNamesToPropertyList(const std::vector<std::string>& names) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<array>\n";
    for (const auto& name : names) {
        out += "\t<string>";
        AppendEscaped(out, name);
        out += "</string>\n";
    }
    out += "</array>\n</plist>\n";
    return out;
}

bool FileNamesFromPropertyList(const std::uint8_t* data, std::size_t length, std::vector<std::string>& names,
                               std::string* why) {
    if (!data || length == 0) return Fail(why, "no property list");
    if (length > kMaxEntryBytes) return Fail(why, "the property list is too large");
    PlistReader reader(std::string_view(reinterpret_cast<const char*>(data), length));
    return reader.Read(names, why);
}

} // namespace kv::pasteboard
