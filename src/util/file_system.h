#pragma once

// The file work of a request whose failures a real disk does not make on demand: writing
// an upload, asking how full the disk is, the nameless file a long answer overflows into,
// and the page file read while it is sent. The server does this work through one
// FileSystem, the disk itself unless it was given another.

#include <sys/statvfs.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/beneath.h"
#include "util/fd.h"

namespace velk {

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // As write, pwrite and pread: the bytes moved, or -1 with errno set.
    virtual long Write(int fd, const char* bytes, std::size_t count) = 0;
    virtual long WriteAt(int fd, const char* bytes, std::size_t count, uint64_t offset) = 0;
    virtual long ReadAt(int fd, char* into, std::size_t count, uint64_t offset) = 0;
    // As fstatvfs: false when the file system of fd cannot say.
    virtual bool SpaceOf(int fd, struct statvfs& disk) = 0;
    // A file for reading and writing without a name in folder (ending in "/"): it goes
    // when its descriptor closes. Invalid when it cannot be made.
    virtual UniqueFd MakeNamelessFile(const std::string& folder) = 0;
    // name beneath folder, as BeneathFolder::Open finds it.
    virtual BeneathFile Open(const BeneathFolder& folder, std::string_view name) = 0;
};

// The disk itself.
class DiskFileSystem final : public FileSystem {
public:
    long Write(int fd, const char* bytes, std::size_t count) override;
    long WriteAt(int fd, const char* bytes, std::size_t count, uint64_t offset) override;
    long ReadAt(int fd, char* into, std::size_t count, uint64_t offset) override;
    bool SpaceOf(int fd, struct statvfs& disk) override;
    UniqueFd MakeNamelessFile(const std::string& folder) override;
    BeneathFile Open(const BeneathFolder& folder, std::string_view name) override;
};

}  // namespace velk
