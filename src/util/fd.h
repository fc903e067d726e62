#pragma once

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

// Linux gives EAGAIN and EWOULDBLOCK one number: a non-blocking call's "not now" is
// told by comparing errno with EAGAIN alone.
static_assert(EAGAIN == EWOULDBLOCK);

// A descriptor that closes itself. Every descriptor the server opens is close-on-exec,
// so plug-in programs inherit none of them.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release();
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

// Thrown for a file that exists but cannot be opened or read; a connection that meets
// it ends like any failure no step handles.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Paths are written with "\" as separator; the file system here wants "/".
std::string ToPlatformPath(std::string_view path);

// True when a regular file of exactly this name exists ("\" read as "/"; no patterns;
// a folder does not count).
bool FileExists(std::string_view name);
bool FolderExists(std::string_view name);

// Opens for reading with O_CLOEXEC; an invalid descriptor when it cannot be opened.
UniqueFd OpenForReading(std::string_view name);

// The whole file, or FileError.
std::string ReadWholeFile(std::string_view name);

// The whole file behind a descriptor, or FileError naming it.
std::string ReadWholeFile(const UniqueFd& file, std::string_view name);


// Writes text to name through a temporary file beside it and a rename, so a reader
// never sees half a file. The temporary file is made new (without a name until it is
// whole, or under a fresh name made exclusively), so no link planted beside the target is
// followed. Throws std::system_error with the reason when it fails.
void ReplaceFileAtomically(const std::string& name, std::string_view text);

// A folder of the server's own (Input, output), opened without following a link in its
// last name. fd is invalid when there is no folder of that name; link tells that a
// link stood there.
struct OwnFolder {
    UniqueFd fd;
    bool link = false;
};
OwnFolder OpenOwnFolder(const std::string& path);

}  // namespace velk
