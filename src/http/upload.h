#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/form_body.h"

namespace velk {

class AClientThread;

// Creates the upload file in AppDir + "Input" and returns its UploadValue
// ("\POST-<ClientID>-<stamp>", with a suffix when that name is taken); nothing when the
// file system has too little room left. FileError when the file cannot be made.
std::optional<std::string> CreateUploadFile(AClientThread& client);
// False when the disk is too full or the write fails; the file keeps what it got.
bool WriteUploadChunk(AClientThread& client, std::string_view bytes);
// Closes the upload file if one is open; does nothing otherwise.
void CloseUploadFile(AClientThread& client);

// The connection's upload files. Content lines of a typical file are a few hundred
// bytes; gathering them saves a write per line. The reader flushes before it waits for
// the client again, so an upload that breaks off keeps every line that arrived.
class UploadFileSink final : public UploadSink {
public:
    explicit UploadFileSink(AClientThread& client) : client_(client) {}

    std::optional<std::string> BeginFile(std::string_view fieldName, std::string_view clientName) override;
    bool Write(std::string_view bytes) override;
    bool TakeBack(uint64_t size) override;
    bool EndFile() override;
    bool Flush() override;

private:
    AClientThread& client_;
    std::string pending_;
    uint64_t flushed_ = 0;
};

}  // namespace velk
