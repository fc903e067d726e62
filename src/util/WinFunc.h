#pragma once

#include <signal.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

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

inline bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string AsciiUpperCase(std::string_view text);
std::string AsciiLowerCase(std::string_view text);

// Whether the environment variable is set to a text that is not empty.
bool EnvironmentSet(const char* name);

// Blocks SIGINT and SIGTERM in the calling thread and in the threads it starts from then
// on, so that only the program's own wait for them takes them. Returns the two.
sigset_t BlockStopSignals();

// Local date in the short date format, a blank, local time in the long time format,
// as the process locale gives them (strftime %x and %X). Formatted once a second on
// each thread that asks.
std::string DateTimeText();

// The whole file, or FileError.
std::string ReadWholeFile(std::string_view name);

// A script file split into lines: a line ends at CR, LF or CR LF; a break at the very
// end adds no empty line. FileError when it cannot be read.
std::vector<std::string> LoadTextLines(std::string_view name);
std::vector<std::string> SplitTextLines(std::string_view text);

// A whole decimal number with optional sign within the signed 32-bit range, or nothing.
std::optional<int32_t> ParseInt32(std::string_view text);

// Opens for reading with O_CLOEXEC; an invalid descriptor when it cannot be opened.
UniqueFd OpenForReading(std::string_view name);

// The whole file behind a descriptor, or FileError naming it.
std::string ReadWholeFile(const UniqueFd& file, std::string_view name);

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
