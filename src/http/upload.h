#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/form_body.h"
#include "monitor/ConnectionEvents.h"
#include "util/Settings.h"

namespace velk {

class UniqueFd;
class FileSystem;

// How many files the upload folder holds, kept without reading the folder for every
// upload: it is counted when first needed and again whenever the count reaches the limit
// (files removed meanwhile give their places back then).
class InputFileCount {
public:
    explicit InputFileCount(uint64_t limit) : limit_(limit) {}
    // A place for one more file in the folder; false when it holds the limit already.
    bool Take(const UniqueFd& folder);
    // The file a place was taken for was not made.
    void GiveBack();

private:
    std::mutex mutex_;
    const uint64_t limit_;
    uint64_t count_ = 0;
    bool known_ = false;
};

// Where a request's upload files go, and who hears how far its body has come.
struct UploadPlace {
    const Settings& settings;
    const std::string& appDir;
    InputFileCount& inputFiles;
    FileSystem& files;
    int clientId;
    int32_t contentLength;
    ConnectionEvents& events;
    MonitorTicket ticket;
};

// Creates the upload file in AppDir + "Input" and returns its UploadValue
// ("\POST-<ClientID>-<stamp>", with a suffix when that name is taken); nothing when the
// file system has too little room left, the request has made its most file parts (Refusal
// 413) or the folder holds its most files (507). The folder is not followed when it is a
// link, nor any name beneath it. FileError when the file cannot be made.
std::optional<std::string> CreateUploadFile(FormBody& body, const UploadPlace& place);
// False when the disk is too full or the write fails; the file keeps what it got.
bool WriteUploadChunk(FormBody& body, const UploadPlace& place, std::string_view bytes);
// Closes the upload file if one is open; does nothing otherwise.
void CloseUploadFile(FormBody& body);
// What the file system of the descriptor's file has free above the upload floor (bytes,
// and whether inodes are left above theirs); nothing when it cannot say.
struct RoomAboveFloor {
    uint64_t bytes = 0;
    bool inodes = true;
};
std::optional<RoomAboveFloor> RoomAboveUploadFloor(FileSystem& files, int fd, const Settings& settings);

// The connection's upload files. Content lines of a typical file are a few hundred
// bytes; gathering them saves a write per line. The reader flushes before it waits for
// the client again, so an upload that breaks off keeps every line that arrived.
class UploadFileSink final : public UploadSink {
public:
    UploadFileSink(FormBody& body, const UploadPlace& place) : body_(body), place_(place) {}

    std::optional<std::string> BeginFile(std::string_view fieldName, std::string_view clientName) override;
    bool Write(std::string_view bytes) override;
    bool TakeBack(uint64_t size) override;
    bool EndFile() override;
    bool Flush() override;

private:
    FormBody& body_;
    const UploadPlace& place_;
    std::string pending_;
    uint64_t flushed_ = 0;
};

}  // namespace velk
