#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/status.h"
#include "util/fd.h"
#include "util/file_system.h"

namespace velk {

struct Settings;

// The response body: optionally the bytes of a file (a static page, sent from the file
// piece by piece rather than held in memory), followed by bytes in memory. The bytes in
// memory stay below a limit: what would pass it goes on in an unlinked temporary file,
// so the body may grow far beyond what one connection may hold.
// The overflow of a response body would take the disk below the upload floor.
struct BodyPastDiskFloor : RequestRefused {
    BodyPastDiskFloor()
        : RequestRefused(Status::InsufficientStorage, "the response body would take the disk below its floor") {}
};

class ResponseBody {
public:
    // Where the overflow goes: memoryLimit bytes at most stay in memory; the temporary
    // file is made in folder (ending in "/"), or in /tmp when that fails. It keeps the
    // upload floor of settings when given. Every file of the body is made, written and
    // read through files, which must outlive the body; called before anything else.
    void SetOverflow(std::size_t memoryLimit, std::string folder, FileSystem& files, const Settings* floor = nullptr);
    // FileError when the overflow file cannot be made or written, BodyPastDiskFloor when
    // it would pass the floor.
    void Append(std::string_view bytes);
    void Clear();
    // The whole content becomes the file's bytes.
    void ReplaceWithFile(UniqueFd file, uint64_t size);
    uint64_t Size() const { return FileSize() + memory_.size(); }
    // The bytes after the file part.
    const std::string& Memory() const { return memory_; }
    // Reads up to count bytes of the file part at offset; FileError when that fails.
    std::size_t ReadFile(uint64_t offset, char* into, std::size_t count) const;
    // The file part: the page file's bytes, then those that overflowed from memory.
    uint64_t FileSize() const { return fileSize_ + overflowSize_; }

private:
    void Overflow(std::string_view bytes);

    UniqueFd file_;
    uint64_t fileSize_ = 0;
    UniqueFd overflow_;
    uint64_t overflowSize_ = 0;
    std::size_t memoryLimit_ = SIZE_MAX;
    std::string overflowFolder_;
    FileSystem* files_ = nullptr;
    const Settings* floor_ = nullptr;
    uint64_t overflowRoom_ = 0;  // what may be written before the disk is asked again
    std::string memory_;
};

}  // namespace velk
