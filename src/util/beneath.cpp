#include "util/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <optional>
#include <vector>

#include "util/text.h"

namespace velk {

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
    if (HasNulByte(path)) return;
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
    if (!folder_.Valid() || HasNulByte(name)) return Missing(false);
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

}  // namespace velk
