#pragma once

// A disk that fails when a test says so. The files stay the real ones of the test's app
// folder; what the disk says of itself and which operations fail are held here, so that
// a full disk, a failing write, a file that shrinks while it is read, a nameless file
// that cannot be made and a page that cannot be opened are each one line of a test.
// Everything not named fails as nothing would: it goes to the disk itself.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "util/file_system.h"

namespace velk::test {

class FakeFileSystem final : public FileSystem {
public:
    // The disk says it holds size bytes with freeBytes of them free, and inodes inodes
    // with freeInodes free (0 inodes: it keeps no count of them, as some file systems
    // do); every byte written through Write or WriteAt uses up one of the free bytes.
    void SetDisk(uint64_t size, uint64_t freeBytes, uint64_t inodes = 0, uint64_t freeInodes = 0);
    // Write fails (EIO) once it has written this many bytes in all; the write that
    // reaches the mark writes what fits.
    void FailWritesAfter(uint64_t bytes);
    // The file of this name (below the folder it is opened in, "/" or "\" separators)
    // reads as if it ended after keep bytes.
    void ShrinkFile(std::string_view name, uint64_t keep);
    // The file of this name is there, a regular file, but cannot be opened.
    void LockFile(std::string_view name);
    // No nameless file can be made.
    void RefuseNamelessFiles();

    long Write(int fd, const char* bytes, std::size_t count) override;
    long WriteAt(int fd, const char* bytes, std::size_t count, uint64_t offset) override;
    long ReadAt(int fd, char* into, std::size_t count, uint64_t offset) override;
    bool SpaceOf(int fd, struct statvfs& disk) override;
    UniqueFd MakeNamelessFile(const std::string& folder) override;
    BeneathFile Open(const BeneathFolder& folder, std::string_view name) override;

private:
    static std::string Key(std::string_view name);
    // Takes up what was written from the free space.
    void Used(long written);

    DiskFileSystem disk_;
    std::mutex mutex_;
    std::optional<uint64_t> size_;
    uint64_t free_ = 0;
    uint64_t inodes_ = 0;
    uint64_t freeInodes_ = 0;
    std::optional<uint64_t> writeLimit_;
    uint64_t written_ = 0;
    std::map<std::string, uint64_t> shrunk_;  // by name
    std::map<int, uint64_t> shrunkOpen_;      // by descriptor, as opened
    std::set<std::string> locked_;
    bool noNameless_ = false;
};

}  // namespace velk::test
