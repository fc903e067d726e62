/*
 * Hands file work to system calls and BeneathFolder and keeps no state, so short counts and errno
 * from reads and writes reach the caller unhandled.
 */
#include "util/file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace velk {

long DiskFileSystem::Write(int fd, const char* bytes, std::size_t count) { return long(::write(fd, bytes, count)); }

long DiskFileSystem::WriteAt(int fd, const char* bytes, std::size_t count, uint64_t offset) {
    return long(::pwrite(fd, bytes, count, off_t(offset)));
}

long DiskFileSystem::ReadAt(int fd, char* into, std::size_t count, uint64_t offset) {
    return long(::pread(fd, into, count, off_t(offset)));
}

bool DiskFileSystem::SpaceOf(int fd, struct statvfs& disk) { return ::fstatvfs(fd, &disk) == 0; }

UniqueFd DiskFileSystem::MakeNamelessFile(const std::string& folder) {
    UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.Valid()) return fd;
    // File systems without O_TMPFILE: a fresh name, gone at once.
    std::string name = folder + "velk-body-XXXXXX";
    // mkostemp writes the chosen name over the X's in place, so the unlink below removes the right
    // file. The folder must end in "/", or the file would land beside it.
    fd.Reset(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.Valid()) ::unlink(name.c_str());
    return fd;
}

BeneathFile DiskFileSystem::Open(const BeneathFolder& folder, std::string_view name) { return folder.Open(name); }

}  // namespace velk
