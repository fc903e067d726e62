/*
 * Hands file operations to the real disk and bends the result where a test has asked for it. Every
 * public call holds the one mutex, so a test can change the settings while other threads work on
 * files. Files are named when shrunk but read by descriptor, so Open carries the mark from name to
 * descriptor; ShrinkFile therefore has to come before the open it is meant for.
 */
#include "support/FakeFileSystem.h"

#include <algorithm>
#include <cerrno>

namespace velk::test {

std::string FakeFileSystem::Key(std::string_view name) {
    std::string key(name);
    std::replace(key.begin(), key.end(), '\\', '/');
    // A name of slashes alone becomes empty, as the search then finds nothing and the erase takes
    // the whole string.
    key.erase(0, key.find_first_not_of('/'));
    return key;
}

void FakeFileSystem::SetDisk(uint64_t size, uint64_t freeBytes, uint64_t inodes, uint64_t freeInodes) {
    std::lock_guard lock(mutex_);
    // Having a size is what switches SpaceOf and Used from the real disk to these numbers.
    size_ = size;
    free_ = freeBytes;
    inodes_ = inodes;
    freeInodes_ = freeInodes;
}

void FakeFileSystem::FailWritesAfter(uint64_t bytes) {
    std::lock_guard lock(mutex_);
    writeLimit_ = bytes;
}

void FakeFileSystem::ShrinkFile(std::string_view name, uint64_t keep) {
    std::lock_guard lock(mutex_);
    shrunk_[Key(name)] = keep;
}

void FakeFileSystem::LockFile(std::string_view name) {
    std::lock_guard lock(mutex_);
    locked_.insert(Key(name));
}

void FakeFileSystem::RefuseNamelessFiles() {
    std::lock_guard lock(mutex_);
    noNameless_ = true;
}

void FakeFileSystem::Used(long written) {
    // Called with the mutex held. Stops at 0, where the unsigned count would otherwise wrap round
    // to a huge free space.
    if (written > 0 && size_) free_ -= std::min<uint64_t>(free_, uint64_t(written));
}

long FakeFileSystem::Write(int fd, const char* bytes, std::size_t count) {
    std::lock_guard lock(mutex_);
    if (writeLimit_) {
        if (written_ >= *writeLimit_) {
            errno = EIO;
            return -1;
        }
        // With a limit of 10 and 8 written, a write of 5 is cut to 2; the next one fails.
        count = std::size_t(std::min<uint64_t>(count, *writeLimit_ - written_));
    }
    long n = disk_.Write(fd, bytes, count);
    if (n > 0) written_ += uint64_t(n);
    Used(n);
    return n;
}

long FakeFileSystem::WriteAt(int fd, const char* bytes, std::size_t count, uint64_t offset) {
    std::lock_guard lock(mutex_);
    long n = disk_.WriteAt(fd, bytes, count, offset);
    Used(n);
    return n;
}

long FakeFileSystem::ReadAt(int fd, char* into, std::size_t count, uint64_t offset) {
    std::lock_guard lock(mutex_);
    auto shrunk = shrunkOpen_.find(fd);
    if (shrunk != shrunkOpen_.end()) {
        // Reads as the end of the file, and keeps the subtraction below from wrapping.
        if (offset >= shrunk->second) return 0;
        count = std::size_t(std::min<uint64_t>(count, shrunk->second - offset));
    }
    return disk_.ReadAt(fd, into, count, offset);
}

bool FakeFileSystem::SpaceOf(int fd, struct statvfs& disk) {
    std::lock_guard lock(mutex_);
    if (!size_) return disk_.SpaceOf(fd, disk);
    disk = {};
    // Blocks of one byte make the block counts equal to bytes.
    disk.f_bsize = disk.f_frsize = 1;
    disk.f_blocks = fsblkcnt_t(*size_);
    disk.f_bfree = disk.f_bavail = fsblkcnt_t(free_);
    disk.f_files = fsfilcnt_t(inodes_);
    disk.f_ffree = disk.f_favail = fsfilcnt_t(freeInodes_);
    return true;
}

UniqueFd FakeFileSystem::MakeNamelessFile(const std::string& folder) {
    std::lock_guard lock(mutex_);
    if (noNameless_) return UniqueFd();
    UniqueFd file = disk_.MakeNamelessFile(folder);
    // The new file may have been given the number of a shrunk one closed since.
    if (file.Valid()) shrunkOpen_.erase(file.Get());
    return file;
}

BeneathFile FakeFileSystem::Open(const BeneathFolder& folder, std::string_view name) {
    const std::string key = Key(name);
    std::lock_guard lock(mutex_);
    if (locked_.count(key)) {
        // Regular but without a valid descriptor; the disk is not asked at all.
        BeneathFile locked;
        locked.regular = true;
        return locked;
    }
    BeneathFile file = disk_.Open(folder, name);
    auto shrunk = shrunk_.find(key);
    if (file.file.Valid()) {
        // A descriptor number comes back once its file is closed: only the latest open counts.
        if (shrunk != shrunk_.end())
            shrunkOpen_[file.file.Get()] = shrunk->second;
        else
            shrunkOpen_.erase(file.file.Get());
    }
    return file;
}

}  // namespace velk::test
