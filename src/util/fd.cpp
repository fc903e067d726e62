/*
 * Holds the owner of a file descriptor and the file helpers built on it. Names given to the
 * look-ups and to opening for reading have their separators turned to "/" first, while the writing
 * side and OpenOwnFolder take paths as they are. Look-ups report failure in their result,
 * whole-file reads throw FileError, and writes throw std::system_error. Replacing a file goes from
 * a fully written temporary file to a rename, with a second way of making that file when the first
 * is not to be had.
 */
#include "util/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/text.h"

namespace velk {

// Release comes first, so a descriptor moved onto itself is kept, not closed.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    Reset(other.Release());
    return *this;
}

// The caller owns the returned descriptor and must close it; this object's destructor then has
// nothing to close.
int UniqueFd::Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// Must not be given the descriptor already held: it would be closed and its stale number kept.
void UniqueFd::Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::string ToPlatformPath(std::string_view path) {
    std::string result(path);
    for (char& c : result)
        if (c == '\\') c = '/';
    return result;
}

namespace {

bool StatName(std::string_view name, struct stat& st) {
    // c_str() ends at the first NUL, so without this test a longer name would be looked up as its
    // shorter beginning.
    if (HasNulByte(name)) return false;
    return ::stat(ToPlatformPath(name).c_str(), &st) == 0;
}

}  // namespace

bool FileExists(std::string_view name) {
    struct stat st {};
    return StatName(name, st) && S_ISREG(st.st_mode);
}

bool FolderExists(std::string_view name) {
    struct stat st {};
    return StatName(name, st) && S_ISDIR(st.st_mode);
}

UniqueFd OpenForReading(std::string_view name) {
    if (HasNulByte(name)) return UniqueFd();
    return UniqueFd(::open(ToPlatformPath(name).c_str(), O_RDONLY | O_CLOEXEC));
}

std::string ReadWholeFile(std::string_view name) {
    return ReadWholeFile(OpenForReading(name), name);
}

// Reads from the descriptor's current position, so a second call on the same regular file yields
// an empty string.
std::string ReadWholeFile(const UniqueFd& fd, std::string_view name) {
    if (!fd.Valid()) throw FileError("cannot open " + std::string(name));
    std::string content;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError("cannot read " + std::string(name));
        }
        if (n == 0) break;
        content.append(buffer, std::size_t(n));
    }
    return content;
}


namespace {

void WriteAll(const UniqueFd& fd, std::string_view text, const std::string& name) {
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so the next round goes on from done.
        ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "Cannot write file " + name);
        }
        done += std::size_t(n);
    }
}

// A name beside the target that nothing else has: made with O_EXCL, which neither opens
// nor follows anything already there.
std::string FreshName(const std::string& name, unsigned attempt) {
    // For "out/a.txt", process 812 and attempt 0 this gives "out/a.txt.812-0.tmp". Staying in the
    // target's folder lets rename work, which cannot cross file systems.
    return name + "." + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".tmp";
}

// Fresh names tried before the folder is taken to refuse them.
constexpr unsigned kFreshNameAttempts = 100;

// The whole temporary file takes the target's place; where it cannot, it goes.
void RenameOver(const std::string& temp, const std::string& name) {
    if (::rename(temp.c_str(), name.c_str()) == 0) return;
    // Kept because unlink may overwrite errno.
    int error = errno;
    ::unlink(temp.c_str());
    throw std::system_error(error, std::generic_category(), "Cannot replace file " + name);
}

}  // namespace

void ReplaceFileAtomically(const std::string& name, std::string_view text) {
    std::size_t slash = name.rfind('/');
    // The slash is kept, so "/a.txt" gives "/" and not an empty path.
    std::string folder = slash == std::string::npos ? std::string(".") : name.substr(0, slash + 1);
    // Written whole while it has no name; a name only to be renamed over the target.
    UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
    if (fd.Valid()) {
        WriteAll(fd, text, name);
        ::fchmod(fd.Get(), 0644);
        // Following this /proc link gives the unnamed file a name, so fd must stay open until
        // linkat is done.
        const std::string self = "/proc/self/fd/" + std::to_string(fd.Get());
        for (unsigned attempt = 0; attempt < kFreshNameAttempts; ++attempt) {
            std::string temp = FreshName(name, attempt);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                if (errno == EEXIST) continue;
                break;  // no /proc, or links not allowed here: the named way below
            }
            RenameOver(temp, name);
            return;
        }
    }
    for (unsigned attempt = 0;; ++attempt) {
        std::string temp = FreshName(name, attempt);
        fd.Reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.Valid()) {
            if (errno == EEXIST && attempt < kFreshNameAttempts) continue;
            throw std::system_error(errno, std::generic_category(), "Cannot create file " + name);
        }
        try {
            WriteAll(fd, text, name);
        } catch (...) {
            ::unlink(temp.c_str());
            throw;
        }
        fd.Reset();
        RenameOver(temp, name);
        return;
    }
}

OwnFolder OpenOwnFolder(const std::string& path) {
    OwnFolder folder;
    folder.fd.Reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.fd.Valid() && (errno == ELOOP || errno == ENOTDIR)) {
        struct stat info {};
        // ENOTDIR also comes from a plain file, so lstat decides whether a link stood there.
        folder.link = ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
    }
    return folder;
}

}  // namespace velk
