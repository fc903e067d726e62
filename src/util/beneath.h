#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/fd.h"

namespace velk {

// What a name below a folder leads to, worked out on descriptors alone: a link that is
// swapped in while the name is looked up cannot carry the open out of the folder.
struct BeneathFile {
    bool outside = false;  // the name leads out of the folder (whether anything is there or not)
    bool regular = false;  // a regular file is there
    UniqueFd file;         // that file open for reading, when it lies inside and can be opened
    uint64_t size = 0;     // its size when it was opened
};

// A folder whose files are opened only beneath it. Links are followed where they stay
// inside (absolute ones too, and ones that step out and come back); a name that leads
// out is told as such and never opened. A name too long for the file system finds no
// file, as a look-up by name would.
class BeneathFolder {
public:
    explicit BeneathFolder(std::string_view folder);
    // name: relative to the folder, "\" or "/" separators, leading separators ignored.
    BeneathFile Open(std::string_view name) const;
    // Whether the folder was there when it was opened, and which one it was.
    bool Valid() const { return folder_.Valid(); }
    bool SameAs(uint64_t device, uint64_t inode) const { return Valid() && device == device_ && inode == inode_; }

private:
    BeneathFile Walk(const std::string& relative, bool tooLong) const;

    std::size_t folderLength_ = 0;
    UniqueFd folder_;
    uint64_t device_ = 0;
    uint64_t inode_ = 0;
};

}  // namespace velk
