#include "util/WinFunc.h"

#include <fcntl.h>
#include <pthread.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <system_error>

namespace velk {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
}

int UniqueFd::Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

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
    // A name holding a NUL byte can name no file.
    if (name.find('\0') != std::string_view::npos) return false;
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

std::string AsciiUpperCase(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return result;
}

std::string AsciiLowerCase(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return result;
}

bool EnvironmentSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

sigset_t BlockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

std::string DateTimeText() {
    // The text changes once a second; every answer asks for it.
    thread_local std::time_t formatted = -1;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != formatted) {
        std::tm local {};
        localtime_r(&now, &local);
        char buffer[128];
        std::size_t n = std::strftime(buffer, sizeof buffer, "%x %X", &local);
        text.assign(buffer, n);
        formatted = now;
    }
    return text;
}

UniqueFd OpenForReading(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return UniqueFd();
    return UniqueFd(::open(ToPlatformPath(name).c_str(), O_RDONLY | O_CLOEXEC));
}

std::string ReadWholeFile(std::string_view name) {
    return ReadWholeFile(OpenForReading(name), name);
}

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

std::vector<std::string> SplitTextLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.emplace_back(text.substr(start, i - start));
            i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

std::vector<std::string> LoadTextLines(std::string_view name) { return SplitTextLines(ReadWholeFile(name)); }

std::optional<int32_t> ParseInt32(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t pos = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        pos = 1;
    }
    if (pos == text.size()) return std::nullopt;
    int64_t value = 0;
    for (; pos < text.size(); ++pos) {
        char c = text[pos];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > int64_t(INT32_MAX) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return int32_t(value);
}

namespace {

// Links followed in one look-up before the name counts as missing, as the kernel's own
// limit makes a loop of links end.
constexpr int kMaxLinksFollowed = 40;
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

struct WalkedFolder {
    UniqueFd fd;
    uint64_t device = 0;
    uint64_t inode = 0;
};

std::optional<WalkedFolder> Folder(UniqueFd fd) {
    struct stat info {};
    if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    return WalkedFolder{std::move(fd), uint64_t(info.st_dev), uint64_t(info.st_ino)};
}

// A piece of the name still to walk; pieces of the name itself, unlike those of a link
// met on the way, mark where a missing part is placed.
struct Piece {
    std::string name;
    bool own;
};

void PushPieces(std::vector<Piece>& pending, std::string_view path, bool own) {
    std::vector<Piece> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start) pieces.push_back({std::string(path.substr(start, slash - start)), own});
        start = slash + 1;
    }
    // The next piece to walk is taken from the back.
    pending.insert(pending.end(), pieces.rbegin(), pieces.rend());
}

// A regular file, with its size; anything else is not a file to read. The file keeps
// the O_NONBLOCK it was opened with (so that a FIFO cannot stall the open): reads of a
// regular file never wait for it.
BeneathFile Found(UniqueFd fd, bool outside) {
    BeneathFile result;
    result.outside = outside;
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return result;
    result.regular = true;
    if (outside) return result;
    result.size = uint64_t(info.st_size);
    result.file = std::move(fd);
    return result;
}

BeneathFile Missing(bool outside) {
    BeneathFile result;
    result.outside = outside;
    return result;
}

}  // namespace

BeneathFolder::BeneathFolder(std::string_view folder) {
    std::string path = ToPlatformPath(folder);
    folderLength_ = path.size();
    if (path.find('\0') != std::string::npos) return;
    folder_.Reset(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (folder_.Valid() && ::fstat(folder_.Get(), &info) == 0) {
        device_ = uint64_t(info.st_dev);
        inode_ = uint64_t(info.st_ino);
    } else {
        folder_.Reset();
    }
}

BeneathFile BeneathFolder::Open(std::string_view name) const {
    // No folder, no file; a NUL would cut the name short.
    if (!folder_.Valid() || name.find('\0') != std::string_view::npos) return Missing(false);
    std::string relative = ToPlatformPath(name);
    relative.erase(0, relative.find_first_not_of('/'));
    if (relative.empty()) relative.push_back('.');
    const bool tooLong = folderLength_ + 1 + relative.size() >= PATH_MAX;
    if (!tooLong) {
        // One call settles the usual names: the kernel walks them and refuses to leave.
        open_how how{};
        how.flags = kReadFlags;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        UniqueFd fd(int(::syscall(SYS_openat2, folder_.Get(), relative.c_str(), &how, sizeof how)));
        if (fd.Valid()) return Found(std::move(fd), false);
        // A missing part met beneath the folder: the name stayed inside up to it.
        if (errno == ENOENT || errno == ENOTDIR) return Missing(false);
        // Absolute links, links that step out (and maybe back), unreadable files, loops
        // and kernels without openat2 are walked one piece at a time.
    }
    return Walk(relative, tooLong);
}

// Every piece is opened from the descriptor of the folder before it and never followed
// by the kernel, so the walk goes exactly where the entries it met lead, swapped or not.
// The folders walked are kept from the deepest known ancestor on: the name lies inside
// when the folder itself is among them.
BeneathFile BeneathFolder::Walk(const std::string& relative, bool tooLong) const {
    std::deque<WalkedFolder> chain;
    {
        std::optional<WalkedFolder> start = Folder(UniqueFd(::fcntl(folder_.Get(), F_DUPFD_CLOEXEC, 0)));
        if (!start) return Missing(false);
        chain.push_back(std::move(*start));
    }
    auto inside = [&] {
        for (const WalkedFolder& folder : chain)
            if (folder.device == device_ && folder.inode == inode_) return true;
        return false;
    };
    std::vector<Piece> pending;
    PushPieces(pending, relative, true);
    int links = 0;
    bool insideBefore = true;  // where the name's own piece now being walked starts
    while (!pending.empty()) {
        const Piece piece = pending.back();
        pending.pop_back();
        if (piece.own) insideBefore = inside();
        if (piece.name == ".") continue;
        if (piece.name == "..") {
            if (chain.size() > 1) {
                chain.pop_back();
                continue;
            }
            std::optional<WalkedFolder> parent =
                Folder(UniqueFd(::openat(chain.back().fd.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC)));
            if (!parent) return Missing(!insideBefore);
            // The top of the file system is its own parent.
            if (parent->device != chain.back().device || parent->inode != chain.back().inode) {
                chain.clear();
                chain.push_back(std::move(*parent));
            }
            continue;
        }
        const bool last = pending.empty();
        const int dir = chain.back().fd.Get();
        UniqueFd fd;
        int readError = 0;
        if (last && !tooLong) {
            fd.Reset(::openat(dir, piece.name.c_str(), kReadFlags | O_NOFOLLOW));
            if (!fd.Valid()) readError = errno;
        }
        const bool readable = fd.Valid();
        if (!fd.Valid()) fd.Reset(::openat(dir, piece.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.Valid()) return Missing(!insideBefore);
        struct stat info {};
        if (::fstat(fd.Get(), &info) != 0) return Missing(!insideBefore);
        if (S_ISLNK(info.st_mode)) {
            if (++links > kMaxLinksFollowed) return Missing(!insideBefore);
            char target[PATH_MAX];
            ssize_t length = ::readlinkat(fd.Get(), "", target, sizeof target);
            if (length <= 0 || std::size_t(length) >= sizeof target) return Missing(!insideBefore);
            std::string_view text(target, std::size_t(length));
            if (text[0] == '/') {
                std::optional<WalkedFolder> top = Folder(UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)));
                if (!top) return Missing(!insideBefore);
                chain.clear();
                chain.push_back(std::move(*top));
            }
            PushPieces(pending, text, false);
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            std::optional<WalkedFolder> folder = Folder(std::move(fd));
            if (!folder) return Missing(!insideBefore);
            chain.push_back(std::move(*folder));
            continue;
        }
        // A file taken for a folder names nothing; where it lies places the name.
        if (!last) return Missing(!inside());
        if (readable) return Found(std::move(fd), !inside());
        // A link when it was opened for reading, something else now: swapped meanwhile,
        // so the piece is looked at again.
        if (readError == ELOOP) {
            if (++links > kMaxLinksFollowed) return Missing(!insideBefore);
            pending.push_back(piece);
            continue;
        }
        // There but not to be read (or a name too long to open): no descriptor.
        BeneathFile result;
        result.outside = !inside();
        result.regular = S_ISREG(info.st_mode) && !tooLong;
        return result;
    }
    // The name ends at a folder.
    return Missing(!inside());
}

namespace {

void WriteAll(const UniqueFd& fd, std::string_view text, const std::string& name) {
    std::size_t done = 0;
    while (done < text.size()) {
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
    return name + "." + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".tmp";
}

}  // namespace

void ReplaceFileAtomically(const std::string& name, std::string_view text) {
    std::size_t slash = name.rfind('/');
    std::string folder = slash == std::string::npos ? std::string(".") : name.substr(0, slash + 1);
    // Written whole while it has no name; a name only to be renamed over the target.
    UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
    if (fd.Valid()) {
        WriteAll(fd, text, name);
        ::fchmod(fd.Get(), 0644);
        const std::string self = "/proc/self/fd/" + std::to_string(fd.Get());
        for (unsigned attempt = 0; attempt < 100; ++attempt) {
            std::string temp = FreshName(name, attempt);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                if (errno == EEXIST) continue;
                break;  // no /proc, or links not allowed here: the named way below
            }
            if (::rename(temp.c_str(), name.c_str()) != 0) {
                int error = errno;
                ::unlink(temp.c_str());
                throw std::system_error(error, std::generic_category(), "Cannot replace file " + name);
            }
            return;
        }
    }
    for (unsigned attempt = 0;; ++attempt) {
        std::string temp = FreshName(name, attempt);
        fd.Reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.Valid()) {
            if (errno == EEXIST && attempt < 100) continue;
            throw std::system_error(errno, std::generic_category(), "Cannot create file " + name);
        }
        try {
            WriteAll(fd, text, name);
        } catch (...) {
            ::unlink(temp.c_str());
            throw;
        }
        fd.Reset();
        if (::rename(temp.c_str(), name.c_str()) != 0) {
            int error = errno;
            ::unlink(temp.c_str());
            throw std::system_error(error, std::generic_category(), "Cannot replace file " + name);
        }
        return;
    }
}

OwnFolder OpenOwnFolder(const std::string& path) {
    OwnFolder folder;
    folder.fd.Reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.fd.Valid() && (errno == ELOOP || errno == ENOTDIR)) {
        struct stat info {};
        folder.link = ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
    }
    return folder;
}

}  // namespace velk
