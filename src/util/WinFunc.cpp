#include "util/WinFunc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <system_error>

namespace velk {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
}

int UniqueFd::Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::string ToPlatformPath(std::string_view path) {
    std::string result(path);
    for (char& c : result)
        if (c == '\\') c = '/';
    return result;
}

namespace {

bool StatName(std::string_view name, struct stat& st) {
    // A name holding a NUL byte can name no file.
    if (name.find('\0') != std::string_view::npos) return false;
    return ::stat(ToPlatformPath(name).c_str(), &st) == 0;
}

}  // namespace

bool FileExists(std::string_view name) {
    struct stat st {};
    return StatName(name, st) && S_ISREG(st.st_mode);
}

bool FolderExists(std::string_view name) {
    struct stat st {};
    return StatName(name, st) && S_ISDIR(st.st_mode);
}

std::string AsciiUpperCase(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return result;
}

std::string AsciiLowerCase(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return result;
}

std::string DateTimeText() {
    std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char buffer[128];
    std::size_t n = std::strftime(buffer, sizeof buffer, "%x %X", &local);
    return std::string(buffer, n);
}

UniqueFd OpenForReading(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return UniqueFd();
    return UniqueFd(::open(ToPlatformPath(name).c_str(), O_RDONLY | O_CLOEXEC));
}

std::string ReadWholeFile(std::string_view name) {
    UniqueFd fd = OpenForReading(name);
    if (!fd.Valid()) throw FileError("cannot open " + std::string(name));
    std::string content;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError("cannot read " + std::string(name));
        }
        if (n == 0) break;
        content.append(buffer, std::size_t(n));
    }
    return content;
}

std::vector<std::string> SplitTextLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.emplace_back(text.substr(start, i - start));
            i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

std::vector<std::string> LoadTextLines(std::string_view name) { return SplitTextLines(ReadWholeFile(name)); }

std::optional<int32_t> ParseInt32(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t pos = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        pos = 1;
    }
    if (pos == text.size()) return std::nullopt;
    int64_t value = 0;
    for (; pos < text.size(); ++pos) {
        char c = text[pos];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > int64_t(INT32_MAX) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return int32_t(value);
}

void ReplaceFileAtomically(const std::string& name, std::string_view text) {
    std::string temp = name + ".tmp";
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.Valid()) throw std::system_error(errno, std::generic_category(), "Cannot create file " + name);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::unlink(temp.c_str());
            throw std::system_error(error, std::generic_category(), "Cannot write file " + name);
        }
        done += std::size_t(n);
    }
    fd.Reset();
    if (::rename(temp.c_str(), name.c_str()) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        throw std::system_error(error, std::generic_category(), "Cannot replace file " + name);
    }
}

}  // namespace velk
