#pragma once

#include <string>
#include <string_view>

namespace velk {

class AClientThread;

// Creates the upload file in AppDir + "Input" and returns its UploadValue
// ("\POST-<ClientID>-<stamp>", with a suffix when that name is taken).
std::string CreateUploadFile(AClientThread& client);
void WriteUploadChunk(AClientThread& client, std::string_view bytes);
// Closes the upload file if one is open; does nothing otherwise.
void CloseUploadFile(AClientThread& client);

}  // namespace velk
