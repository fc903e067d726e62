#pragma once

// Building POST requests and reading what the server made of them.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "support/TestServer.h"
#include "support/cases/form.h"

namespace velk::test {

using cases::kBoundary;
using cases::Multipart;
using cases::MultipartType;
using cases::Post;
using cases::PostHead;

// The newest connection row's Parameter cell with every stored upload name shown as
// "\POST-*", for exact comparison.
inline std::string MaskUploads(const std::string& text) {
    static const std::regex upload(R"(\\POST-[0-9]+-[0-9_-]+)");
    return std::regex_replace(text, upload, "\\POST-*");
}

inline std::string LastParameter(TestServer& server) { return server.LastRow()[int(LogColumn::Parameter)]; }

// The files in the app folder's Input folder, name to content.
inline std::map<std::string, std::string> InputFiles(const TempAppDir& dir) {
    std::map<std::string, std::string> files;
    std::filesystem::path input = dir.path() / "Input";
    if (!std::filesystem::exists(input)) return files;
    for (const auto& entry : std::filesystem::directory_iterator(input))
        files[entry.path().filename().string()] = dir.Read("Input/" + entry.path().filename().string());
    return files;
}

// Slots that hold a connection; the one the listener has reserved for its next accept
// does not count.
inline int ConnectionSlots(Server& server) {
    int count = 0;
    for (const ClientSlot& slot : server.Slots()) count += slot.Busy && slot.Thread != nullptr;
    return count;
}

// Polls until the condition holds or a generous limit passes; the result of the last check.
inline bool Eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Bytes that hold every byte value, CR LF pairs, lone CRs and NULs.
inline std::string BinaryContent(std::size_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    uint32_t state = seed;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = char(state >> 24);
        if (i % 97 == 5) bytes[i] = '\r';
        if (i % 97 == 6) bytes[i] = '\n';
    }
    return bytes;
}

}  // namespace velk::test
