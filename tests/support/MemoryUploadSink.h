#pragma once

// File parts kept in memory, for the decoder tables and the fuzz targets. Names are made
// as the server makes them, numbered.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/form_body.h"

namespace velk {

class MemoryUploadSink final : public UploadSink {
public:
    struct File {
        std::string fieldName;
        std::string clientName;
        std::string uploadValue;
        std::string content;
        bool ended = false;
        bool operator==(const File&) const = default;
    };

    std::optional<std::string> BeginFile(std::string_view fieldName, std::string_view clientName) override {
        // A part that is still open ends here, as a new upload file closes the one before.
        if (File* open = Open()) open->ended = true;
        File& file = files_.emplace_back();
        file.fieldName = fieldName;
        file.clientName = clientName;
        file.uploadValue = "\\POST-1-" + std::to_string(files_.size());
        return file.uploadValue;
    }
    bool Write(std::string_view bytes) override {
        File* open = Open();
        if (!open) return false;
        open->content.append(bytes);
        return true;
    }
    bool TakeBack(uint64_t size) override {
        File* open = Open();
        if (!open || size > open->content.size()) return false;
        open->content.resize(std::size_t(size));
        return true;
    }
    bool EndFile() override {
        File* open = Open();
        if (!open) return false;
        open->ended = true;
        return true;
    }

    const std::vector<File>& Files() const { return files_; }
    std::vector<File> TakeFiles() { return std::move(files_); }

private:
    File* Open() { return files_.empty() || files_.back().ended ? nullptr : &files_.back(); }

    std::vector<File> files_;
};

}  // namespace velk
