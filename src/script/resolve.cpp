#include "script/resolve.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/Server.h"
#include "core/client.h"
#include "script/error_pages.h"
#include "script/interpreter.h"
#include "util/WinFunc.h"

namespace velk {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIndexPage = "index.velk";
constexpr std::string_view kFolderFallback = "_dir.velk";
constexpr std::string_view kFolderScript = "\\_get.velk";
constexpr std::string_view kScriptExtension = ".VELK";

bool HasDotDotSegment(std::string_view name) {
    std::size_t start = 0;
    for (;;) {
        std::size_t end = name.find('\\', start);
        std::string_view segment = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (segment == "..") return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

// The name as the file system resolves it: links followed through the longest prefix
// that exists, the missing rest appended as written.
fs::path ResolvedPath(const std::string& name) {
    const std::string path = ToPlatformPath(name);
    // Where each prefix that could be resolved ends: before every separator, and at the end.
    std::vector<std::size_t> ends;
    for (std::size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/' && path[i - 1] != '/') ends.push_back(i);
    ends.push_back(path.size());
    // A prefix resolves only when every shorter one does, so the longest that resolves is
    // found by halving: a request path of many thousand segments costs a few look-ups,
    // not one per segment.
    fs::path real;
    std::size_t resolved = 0;  // prefixes known to resolve: ends[0 .. resolved)
    std::size_t unresolved = ends.size();
    while (resolved < unresolved) {
        std::size_t middle = resolved + (unresolved - resolved) / 2;
        std::error_code error;
        fs::path candidate = fs::canonical(path.substr(0, ends[middle]), error);
        if (error) {
            unresolved = middle;
        } else {
            real = std::move(candidate);
            resolved = middle + 1;
        }
    }
    if (resolved == 0) return fs::path(path).lexically_normal();
    std::size_t restStart = path.find_first_not_of('/', ends[resolved - 1]);
    if (restStart == std::string::npos) return real;
    return real / fs::path(path.substr(restStart));
}

// Compared by whole components, so a sibling "HTML2" is not inside "HTML".
bool LiesInside(const std::string& root, const std::string& name) {
    fs::path base = ResolvedPath(root);
    fs::path target = ResolvedPath(name);
    auto [baseEnd, targetEnd] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
    return baseEnd == base.end();
}

// Tells whether names below the root lie inside it. The kernel answers most questions in
// one walk from a descriptor of the root (openat2, which refuses to leave it); what it
// cannot settle is left to LiesInside.
class Containment {
public:
    explicit Containment(const std::string& root) : root_(root) {}

    // name is the root followed by "\" and a relative name.
    bool Inside(const std::string& name) {
        if (InsideByWalk(name)) return true;
        return LiesInside(root_, name);
    }

private:
    // True when the walk shows the name inside; false when it cannot tell. A walk that
    // stops at a missing part (or at a file taken for a folder) has stayed inside up to
    // it, and the rest is only written.
    // An absolute link (even one back into the root), a magic link, a walk that went
    // outside or a kernel without openat2 all leave the question to LiesInside.
    bool InsideByWalk(const std::string& name) {
        if (name.size() <= root_.size() || name.compare(0, root_.size(), root_) != 0 || name[root_.size()] != '\\' ||
            name.find('\0') != std::string::npos)
            return false;
        if (!rootOpened_) {
            rootOpened_ = true;
            rootFd_.Reset(::open(ToPlatformPath(root_).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
        if (!rootFd_.Valid()) return false;
        // "./" keeps a name that starts with more separators relative.
        std::string relative(1, '.');
        relative += ToPlatformPath(std::string_view(name).substr(root_.size()));
        open_how how{};
        how.flags = O_PATH | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        UniqueFd file(int(::syscall(SYS_openat2, rootFd_.Get(), relative.c_str(), &how, sizeof how)));
        return file.Valid() || errno == ENOENT || errno == ENOTDIR;
    }

    const std::string& root_;
    UniqueFd rootFd_;
    bool rootOpened_ = false;
};

bool Refused(Containment& containment, const std::string& root, const std::string& pageName) {
    if (pageName.empty() || pageName[0] != '\\') return true;
    // A NUL would cut the name short where the file system reads it.
    if (pageName.find('\0') != std::string::npos) return true;
    if (HasDotDotSegment(pageName)) return true;
    return !containment.Inside(root + pageName);
}

bool EndsWithScriptExtension(std::string_view name) {
    return name.size() >= kScriptExtension.size() &&
           AsciiUpperCase(name.substr(name.size() - kScriptExtension.size())) == kScriptExtension;
}

void SendStaticFile(AClientThread& client, const std::string& fileName) {
    UniqueFd file = OpenForReading(fileName);
    if (!file.Valid()) throw FileError("cannot open " + fileName);
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0) throw FileError("cannot read " + fileName);
    client.ResponseBody.ReplaceWithFile(std::move(file), uint64_t(info.st_size));
}

}  // namespace

void ResolvePage(AClientThread& client, const std::string& path) {
    const std::string& root = client.DocumentRoot;

    std::string pagePath = path.substr(0, path.find('?'));
    std::string pageName;
    bool folderRequest = true;
    if (!pagePath.empty() && pagePath.back() == '\\') {
        pageName = pagePath + std::string(kIndexPage);
    } else if (pagePath.find('.') == std::string::npos) {
        pageName = pagePath + "\\" + std::string(kIndexPage);
        pagePath += '\\';
    } else {
        pageName = pagePath;
        folderRequest = false;
    }

    client.server().monitor().AddSystemLogLine(pageName);

    Containment containment(root);
    if (Refused(containment, root, pageName)) {
        RunErrorPage(client, 403);
        return;
    }

    if (folderRequest && !FileExists(root + pageName)) {
        std::string fallback = pagePath + std::string(kFolderFallback);
        if (FileExists(root + fallback)) {
            if (!containment.Inside(root + fallback)) {
                RunErrorPage(client, 403);
                return;
            }
            pageName = fallback;
        }
    }

    std::string pageFolder = pageName.substr(0, pageName.rfind('\\'));
    std::string folderScript = root + pageFolder + std::string(kFolderScript);
    if (FolderExists(root + pageFolder) && FileExists(folderScript)) {
        if (!containment.Inside(folderScript)) {
            RunErrorPage(client, 403);
            return;
        }
        RunScriptFile(client, folderScript, false);
        if (client.Closing) return;
    }

    std::string fileName = root + pageName;
    if (!FileExists(fileName)) {
        RunErrorPage(client, 404);
        return;
    }
    if (EndsWithScriptExtension(pageName))
        RunScriptFile(client, fileName, true);
    else
        SendStaticFile(client, fileName);
}

}  // namespace velk
