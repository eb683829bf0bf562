// The pasteboard: what was last copied, kept as typed entries in a private folder of the user
// (mode 0700, files 0600), so that the service and its workers, each opening the same folder,
// share one board.
//
// The folder holds a contents file (the change count and the types offered) and one file per
// entry named after the change count. Each is written whole to a temporary file and renamed
// over the old one, so a reader sees either the old or the new file, never a part. Declaring
// new contents raises the change count and removes the entries of older contents; a reader
// that raced with it finds no data rather than another copy's data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv::pasteboard {

enum class EntryType { Tiff, Pdf, FileNames };

// The largest entry kept or read; a larger one is refused.
constexpr std::size_t kMaxEntryBytes = std::size_t(1) << 30;

class Pasteboard {
public:
    // The board kept in folder, made with mode 0700 when missing (its parent must exist). Null,
    // with the reason in why, when the folder is a link, not a folder, or not the user's own;
    // a folder of the user that others may read is made private again.
    static std::unique_ptr<Pasteboard> Open(const std::string& folder, std::string* why = nullptr);

    // New contents that offer exactly these types, with no data yet; the old contents go.
    // False when the store cannot be written.
    bool DeclareTypes(const std::vector<EntryType>& types, std::string* why = nullptr);
    // The data of one type of the contents this object declared last. False when another
    // copy has declared since, the type is not offered, the data is too large or the write
    // fails.
    bool SetData(EntryType type, const void* data, std::size_t length, std::string* why = nullptr);

    // The types the current contents offer, in the order declared.
    std::vector<EntryType> Types() const;
    // The current contents' data of a type; false when it has none.
    bool GetData(EntryType type, std::vector<std::uint8_t>& out, std::string* why = nullptr) const;
    // Raised by every declaration; 0 for a board never written.
    long ChangeCount() const;

    const std::string& Folder() const { return folder_; }

private:
    explicit Pasteboard(std::string folder) : folder_(std::move(folder)) {}

    std::string folder_;
    long declared_ = 0; // the change count of this object's last declaration
};

// File names as an XML property list: an array of strings.
std::string FileNamesToPropertyList(const std::vector<std::string>& names);
// Reads such a list; false, with the reason in why, for anything that is not an array of
// strings.
bool FileNamesFromPropertyList(const std::uint8_t* data, std::size_t length, std::vector<std::string>& names,
                               std::string* why = nullptr);

} // namespace kv::pasteboard
