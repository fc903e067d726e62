#include "http/upload.h"

#include "core/client.h"

namespace velk {

std::string CreateUploadFile(AClientThread&) { return {}; }

void WriteUploadChunk(AClientThread&, std::string_view) {}

void CloseUploadFile(AClientThread& client) { client.UploadFile.Reset(); }

}  // namespace velk
