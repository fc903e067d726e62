#include "http/response_body.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "util/Settings.h"
#include "http/upload.h"

namespace velk {

void ResponseBody::SetOverflow(std::size_t memoryLimit, std::string folder, FileSystem& files, const Settings* floor) {
    memoryLimit_ = memoryLimit;
    overflowFolder_ = std::move(folder);
    files_ = &files;
    floor_ = floor;
}

void ResponseBody::Clear() {
    file_.Reset();
    fileSize_ = 0;
    overflow_.Reset();
    overflowSize_ = 0;
    overflowRoom_ = 0;
    memory_.clear();
}

void ResponseBody::ReplaceWithFile(UniqueFd file, uint64_t size) {
    Clear();
    file_ = std::move(file);
    fileSize_ = size;
}

void ResponseBody::Append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (memory_.size() + bytes.size() < memoryLimit_) {
        memory_.append(bytes);
        return;
    }
    // Memory holds the body's last bytes: they go first, so the order stays.
    Overflow(memory_);
    memory_.clear();
    Overflow(bytes);
}

void ResponseBody::Overflow(std::string_view bytes) {
    if (bytes.empty()) return;
    if (!overflow_.Valid()) {
        // A file without a name: it goes when its descriptor closes, whatever ends the
        // connection.
        overflow_ = files_->MakeNamelessFile(overflowFolder_);
        if (!overflow_.Valid()) overflow_ = files_->MakeNamelessFile("/tmp/");
        if (!overflow_.Valid()) throw FileError("cannot make a file for the response body");
        overflowRoom_ = 0;
    }
    // A long answer must not fill the disk any more than an upload may. The disk is asked
    // once a piece, not for every line.
    if (floor_ && bytes.size() > overflowRoom_) {
        std::optional<RoomAboveFloor> room = RoomAboveUploadFloor(*files_, overflow_.Get(), *floor_);
        if (room && (room->bytes < bytes.size() || (overflowSize_ == 0 && !room->inodes))) throw BodyPastDiskFloor();
        overflowRoom_ = room ? std::max<uint64_t>(bytes.size(), std::min<uint64_t>(room->bytes, floor_->UploadPieceBytes))
                             : bytes.size();
    }
    if (floor_) overflowRoom_ -= bytes.size();
    while (!bytes.empty()) {
        long n = files_->WriteAt(overflow_.Get(), bytes.data(), bytes.size(), overflowSize_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw FileError("cannot write the response body");
        overflowSize_ += uint64_t(n);
        bytes.remove_prefix(std::size_t(n));
    }
}

std::size_t ResponseBody::ReadFile(uint64_t offset, char* into, std::size_t count) const {
    std::size_t done = 0;
    while (done < count) {
        uint64_t at = offset + done;
        bool page = at < fileSize_;
        int fd = page ? file_.Get() : overflow_.Get();
        uint64_t local = page ? at : at - fileSize_;
        std::size_t want = page ? std::size_t(std::min<uint64_t>(count - done, fileSize_ - at)) : count - done;
        long n = files_->ReadAt(fd, into + done, want, local);
        if (n < 0 && errno == EINTR) continue;
        // A file that shrank while it was sent would break its Content-Length.
        if (n <= 0) throw FileError("cannot read the page file");
        done += std::size_t(n);
    }
    return done;
}

}  // namespace velk
