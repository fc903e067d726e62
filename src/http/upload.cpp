#include "http/upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "util/fd.h"
#include "util/file_system.h"
#include "util/text.h"

namespace velk {

namespace {

// Local date "-" local time, in the host's formats, without the characters that do not
// belong in a file name: ":", "." and the "/" of a date such as 12/20/24.
std::string UploadStamp() {
    std::string stamp = DateTimeText('-');
    std::erase_if(stamp, [](char c) { return c == ':' || c == '.' || c == '/'; });
    return stamp;
}

// The value for the n-th upload of a name: the name itself, then name_2, name_3, ...
std::string Candidate(const std::string& value, uint32_t n) {
    return n == 1 ? value : value + "_" + std::to_string(n);
}

// The lowest n whose name is free, with the names taken so far forming a run from 1 on;
// a gallop and then a halving keep this to a few look-ups however many share a second.
uint32_t FirstFreeNumber(const UniqueFd& folder, const std::string& name) {
    auto taken = [&](uint32_t n) {
        struct stat st {};
        // Anything of that name counts, a dangling link included; so does a name that cannot be checked.
        return ::fstatat(folder.Get(), Candidate(name, n).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
    };
    if (!taken(1)) return 1;
    uint32_t low = 1;  // taken
    uint32_t high = 2;
    while (taken(high)) {
        if (high >= (1u << 30)) throw FileError("no free name for an upload file");
        low = high;
        high *= 2;
    }
    while (high - low > 1) {  // low taken, high free
        uint32_t middle = low + (high - low) / 2;
        (taken(middle) ? low : high) = middle;
    }
    return high;
}

// What an upload leaves free: the threshold, or the share of the file system's size
// when that is smaller.
uint64_t Floor(uint64_t threshold, uint64_t total, uint64_t percent) {
    const uint64_t share = total / 100 * percent + total % 100 * percent / 100;
    return std::min(threshold, share);
}

uint64_t MinFreeBytes(const struct statvfs& disk, const Settings& settings) {
    return Floor(settings.UploadMinFreeBytes, uint64_t(disk.f_blocks) * disk.f_frsize, settings.UploadMinFreePercent);
}

// Whether the file system would keep at least the floors free after bytes more and
// inodes more were used. A file system that cannot say is not stopped here; a write
// that fails still ends the upload.
bool LeavesEnoughFree(const struct statvfs& disk, const Settings& settings, uint64_t bytes, uint64_t inodes) {
    const uint64_t freeBytes = uint64_t(disk.f_bavail) * disk.f_frsize;
    const uint64_t minBytes = MinFreeBytes(disk, settings);
    if (freeBytes < minBytes || freeBytes - minBytes < bytes) return false;
    // Some file systems make inodes as they go and report none in all.
    if (disk.f_files == 0) return true;
    const uint64_t freeInodes = disk.f_favail;
    const uint64_t minInodes = Floor(settings.UploadMinFreeInodes, disk.f_files, settings.UploadMinFreePercent);
    return freeInodes >= minInodes && freeInodes - minInodes >= inodes;
}

uint64_t CountEntries(const UniqueFd& folder) {
    int copy = ::openat(folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return 0;
    DIR* entries = ::fdopendir(copy);
    if (!entries) {
        ::close(copy);
        return 0;
    }
    uint64_t count = 0;
    while (const dirent* entry = ::readdir(entries)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") ++count;
    }
    ::closedir(entries);
    return count;
}

}  // namespace

bool InputFileCount::Take(const UniqueFd& folder) {
    {
        std::lock_guard lock(mutex_);
        if (known_ && count_ < limit_) {
            ++count_;
            return true;
        }
    }
    // Read outside the lock: a folder of many files takes a while.
    const uint64_t counted = CountEntries(folder);
    std::lock_guard lock(mutex_);
    count_ = counted;
    known_ = true;
    if (count_ >= limit_) return false;
    ++count_;
    return true;
}

void InputFileCount::GiveBack() {
    std::lock_guard lock(mutex_);
    if (count_ > 0) --count_;
}

std::optional<RoomAboveFloor> RoomAboveUploadFloor(FileSystem& files, int fd, const Settings& settings) {
    struct statvfs disk {};
    if (!files.SpaceOf(fd, disk)) return std::nullopt;
    RoomAboveFloor room;
    const uint64_t freeBytes = uint64_t(disk.f_bavail) * disk.f_frsize;
    const uint64_t minBytes = MinFreeBytes(disk, settings);
    room.bytes = freeBytes > minBytes ? freeBytes - minBytes : 0;
    // Some file systems make inodes as they go and report none in all.
    room.inodes = disk.f_files == 0 ||
                  uint64_t(disk.f_favail) > Floor(settings.UploadMinFreeInodes, disk.f_files, settings.UploadMinFreePercent);
    return room;
}

std::optional<std::string> CreateUploadFile(FormBody& body, const UploadPlace& place) {
    CloseUploadFile(body);
    const Settings& settings = place.settings;
    // The 257th part of one request ends it; the parts stored so far stay.
    if (++body.UploadParts > settings.MaxUploadFilesPerRequest) {
        body.Refusal = 413;
        return std::nullopt;
    }
    const std::string folderName = place.appDir + "Input";
    const std::string path = ToPlatformPath(folderName);
    ::mkdir(path.c_str(), 0755);
    OwnFolder folder = OpenOwnFolder(path);
    if (folder.link) throw FileError(folderName + " is a link: not followed");
    if (!folder.fd.Valid()) throw FileError("cannot make the upload folder " + folderName);
    struct statvfs disk {};
    if (place.files.SpaceOf(folder.fd.Get(), disk) && !LeavesEnoughFree(disk, settings, 0, 1)) return std::nullopt;
    InputFileCount& count = place.inputFiles;
    if (!count.Take(folder.fd)) {
        body.Refusal = 507;
        return std::nullopt;
    }

    const std::string base = "\\POST-" + std::to_string(place.clientId) + "-" + UploadStamp();
    // A name that is taken is never reused: an earlier upload is never replaced. The
    // file is made beneath the folder's descriptor and never through a link.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string value = Candidate(base, FirstFreeNumber(folder.fd, base.substr(1)));
        std::string name = value.substr(1);
        int fd = ::openat(folder.fd.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                          0644);
        if (fd >= 0) {
            body.UploadFile.Reset(fd);
            body.UploadRoom = 0;
            return value;
        }
        if (errno != EEXIST) break;
    }
    count.GiveBack();
    throw FileError("cannot create an upload file in " + folderName);
}

bool WriteUploadChunk(FormBody& body, const UploadPlace& place, std::string_view bytes) {
    // An upload must not fill the disk the server, its logs and others live on. Small
    // writes (a slow client's every few bytes) ask the file system once a piece.
    if (bytes.size() > body.UploadRoom) {
        const Settings& settings = place.settings;
        struct statvfs disk {};
        if (place.files.SpaceOf(body.UploadFile.Get(), disk)) {
            if (!LeavesEnoughFree(disk, settings, bytes.size(), 0)) return false;
            const uint64_t above = uint64_t(disk.f_bavail) * disk.f_frsize - MinFreeBytes(disk, settings);
            body.UploadRoom = std::max<uint64_t>(bytes.size(), std::min<uint64_t>(above, settings.UploadPieceBytes));
        } else {
            body.UploadRoom = bytes.size();
        }
    }
    body.UploadRoom -= bytes.size();
    while (!bytes.empty()) {
        long written = place.files.Write(body.UploadFile.Get(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        // A disk that is full or failing ends the upload; the file keeps what it got.
        if (written <= 0) return false;
        bytes.remove_prefix(std::size_t(written));
    }
    place.events.BodyMoved(place.ticket, body.BodyReceived, place.contentLength);
    return true;
}

void CloseUploadFile(FormBody& body) { body.UploadFile.Reset(); }

std::optional<std::string> UploadFileSink::BeginFile(std::string_view, std::string_view) {
    std::optional<std::string> value = CreateUploadFile(body_, place_);
    pending_.clear();
    flushed_ = 0;
    return value;
}

bool UploadFileSink::Write(std::string_view bytes) {
    pending_.append(bytes);
    return pending_.size() < place_.settings.UploadPieceBytes || Flush();
}

bool UploadFileSink::Flush() {
    if (pending_.empty()) return true;
    if (!WriteUploadChunk(body_, place_, pending_)) return false;
    flushed_ += pending_.size();
    pending_.clear();
    return true;
}

bool UploadFileSink::TakeBack(uint64_t size) {
    if (size >= flushed_) {
        pending_.resize(std::size_t(size - flushed_));
        return true;
    }
    pending_.clear();
    // The file is the connection's own, made by CreateUploadFile.
    if (::ftruncate(body_.UploadFile.Get(), off_t(size)) != 0) return false;
    flushed_ = size;
    return true;
}

bool UploadFileSink::EndFile() {
    if (!Flush()) return false;
    CloseUploadFile(body_);
    pending_.clear();
    flushed_ = 0;
    return true;
}

}  // namespace velk
