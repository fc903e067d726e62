// velk-seeds OUTDIR: writes the seed corpora of the fuzz targets into OUTDIR/<target>/, one
// file per case of the tests' own tables, named after the case.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "support/cases/form.h"
#include "support/cases/request.h"
#include "support/cases/resolve.h"
#include "support/cases/script.h"
#include "support/cases/substitute.h"

namespace {

namespace fs = std::filesystem;

// Targets into the resolution fuzz target's own planted folders: links out of HTML,
// secrets beside it and entries that trade places with links while requests run. No test
// builds that world, so no table holds them.
constexpr std::string_view kResolveWorldTargets[] = {
    "/out/secret.txt",    "/out/",         "/out/x.velk",      "/out/sub/a.htm",      "/up/secret.txt",
    "/up",                "/docs/upup/",   "/docs/sub/",       "/root/etc/hostname",  "/leak.txt",
    "/docs/leak.htm",     "/leak.velk",    "/d/",              "/e/page.htm",         "/e/",
    "/loop/x.htm",        "/dangling",     "/\\..\\secret.txt", "/%2e%2e/secret.txt", "//secret.txt",
    "/c:/secret.txt",     "/race/page.htm", "/race/s.velk",    "/race/dir/",          "/race/dir/a.htm",
    "/race/f/",           "/race/dir/none.htm", "/up/HTML/race/page.htm",
};

// Head quirks that the tests send inline rather than from a table.
constexpr std::pair<const char*, std::string_view> kRequestQuirks[] = {
    {"lone-lf", "GET /index.html HTTP/1.1\nHost: x\r\n\r\n"},
    {"nul-bytes", std::string_view("GET /index.html\0 HTTP/1.1\r\nA: \0\0\r\n\r\n", 36)},
    {"length-no-blank", "POST /page.velk HTTP/1.1\r\ncontent-length:12\r\n\r\na=1"},
    {"length-two-blanks", "POST /page.velk HTTP/1.1\r\nCONTENT-LENGTH:  3\r\n\r\na=1"},
    {"two-lengths", "POST /page.velk HTTP/1.1\r\nContent-Length: 99\r\nContent-Length: 3\r\n\r\na=1"},
    {"dot-dot", "GET /../secret.txt HTTP/1.1\r\n\r\n"},
    {"query-slash", "GET /page.velk?u=a/b HTTP/1.1\r\n\r\n"},
};

// Multipart bodies under boundaries no test uses: the machine's other choices of boundary
// and length. The first byte is the fuzz target's choice (boundary, length off by).
constexpr std::pair<const char*, std::string_view> kMultipartQuirks[] = {
    {"short-boundary", "\x81--a\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--a--\r\n"},
    {"dash-boundary", "\x82----\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n"
                      "Content-Type: a\r\n\r\n--\r\n---\r\n\r\n------\r\n"},
    {"cr-boundary", "\x83--x\r\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n"
                    "Content-Type: a\r\n\r\nx\r\rx\r\n\r\n--x\r--\r\n"},
    {"short-length", "\x54------VelkFuzz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n"
                     "Content-Type: a\r\n\r\nabcdef\r\n------VelkFuzz--\r\n"},
    {"long-length", "\x90------VelkFuzz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n"
                    "Content-Type: a\r\n\r\nabcdef\r\n------VelkFuzz--\r\n"},
};

// A file name from a case's words: letters and digits, runs of anything else as one "-".
std::string Slug(std::string_view words) {
    std::string slug;
    for (unsigned char c : words) {
        if (std::isalnum(c))
            slug += char(std::tolower(c));
        else if (!slug.empty() && slug.back() != '-')
            slug += '-';
    }
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    return slug.empty() ? "empty" : slug;
}

class Corpus {
public:
    Corpus(const fs::path& root, const char* target) : folder_(root / target) {
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    // A second seed of the same name gets a number.
    void Add(const std::string& name, std::string_view bytes) {
        fs::path file = folder_ / name;
        for (int n = 2; fs::exists(file); ++n) file = folder_ / (name + "-" + std::to_string(n));
        std::ofstream out(file, std::ios::binary);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        if (!out) throw fs::filesystem_error("cannot write", file, std::make_error_code(std::errc::io_error));
    }

private:
    fs::path folder_;
};

// The substitution target's input: the request path, the visitor's variables, the line.
std::string SubstituteInput(std::string_view requestPath, const std::string& variables, std::string_view line) {
    return std::string(requestPath) + "\n" + variables + std::string(line);
}

// Whole requests: the head reader takes their heads, the connection target all of them.
void WriteRequest(const fs::path& root, const char* target) {
    Corpus corpus(root, target);
    for (const auto& c : velk::cases::kUnanswered) corpus.Add(Slug(c.name), c.bytes);
    for (const auto& c : velk::cases::kRefused) corpus.Add("refused-" + Slug(c.name), c.bytes);
    for (const auto& c : velk::cases::kContentTypes)
        corpus.Add("get-" + Slug(c.target), "GET " + std::string(c.target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    for (const auto& c : velk::cases::DecodeCases())
        corpus.Add("post-" + Slug(c.name), velk::cases::Post(c.target, c.type, c.body));
    for (const auto& [name, bytes] : kRequestQuirks) corpus.Add(name, bytes);
}

// Each form case whose content type the target can choose, under the target's boundary,
// with a Content-Length that counts the body exactly.
void WriteFormBody(const fs::path& root) {
    Corpus corpus(root, "form_body");
    constexpr unsigned char kExactLength = 16 << 3;
    for (const auto& c : velk::cases::DecodeCases(velk::cases::kFuzzBoundary)) {
        const std::string type = c.type.value_or("");
        for (unsigned char index = 0; index < std::size(velk::cases::kFormBodyTypes); ++index)
            if (type == velk::cases::kFormBodyTypes[index]) corpus.Add(Slug(c.name), char(kExactLength | index) + c.body);
    }
}

// The multipart cases under the target's first boundary, with their exact length.
void WriteMultipart(const fs::path& root) {
    Corpus corpus(root, "multipart");
    constexpr unsigned char kExactLength = 32 << 2;
    for (const auto& c : velk::cases::DecodeCases(velk::cases::kFuzzBoundary))
        if (c.type == velk::cases::kFormBodyTypes[0]) corpus.Add(Slug(c.name), char(kExactLength) + c.body);
    for (const auto& [name, bytes] : kMultipartQuirks) corpus.Add(name, bytes);
}

void WriteScript(const fs::path& root) {
    Corpus corpus(root, "script");
    for (const auto& c : velk::cases::kScriptLines) corpus.Add(Slug(c.name), c.script);
    for (const auto& c : velk::cases::kEndCodes)
        corpus.Add("end-" + Slug(c.argument), "before\n#END" + std::string(c.argument) + "\nafter");
    for (const auto& c : velk::cases::kPlaceholderPages) corpus.Add("placeholders-" + Slug(c.name), c.script);
    for (const auto& c : velk::cases::kPluginOutputs) {
        corpus.Add("plugin-page-" + Slug(c.name), c.page);
        if (!c.output.empty()) corpus.Add("plugin-output-" + Slug(c.name), c.output);
    }
}

void WriteSubstitute(const fs::path& root) {
    Corpus corpus(root, "substitute");
    std::string variables;
    for (const char* assignment : velk::cases::kSubstituteVariables) variables.append(assignment).append("\n");
    int row = 0;
    for (const auto& c : velk::cases::kSubstituteRows)
        corpus.Add("row-" + std::to_string(++row), SubstituteInput(c.requestPath, variables, c.text));
    // A page's "#SET" lines become the variables and its last line the line.
    for (const auto& c : velk::cases::kPlaceholderPages) {
        std::string path = "\\d\\t.velk" + std::string(c.query);
        for (char& ch : path)
            if (ch == '/') ch = '\\';
        std::string_view script = c.script;
        std::string sets;
        for (std::size_t lf; (lf = script.find('\n')) != std::string_view::npos; script.remove_prefix(lf + 1))
            if (script.substr(0, 5) == "#SET ") sets.append(script.substr(5, lf - 5)).append("\n");
        corpus.Add("page-" + Slug(c.name), SubstituteInput(path, sets, script));
    }
}

void WriteResolve(const fs::path& root) {
    Corpus corpus(root, "resolve");
    for (const auto& c : velk::cases::kResolveTargets) corpus.Add(Slug(c.name), c.target);
    for (std::string_view target : kResolveWorldTargets) corpus.Add("world-" + Slug(target), target);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: velk-seeds OUTDIR\n");
        return 2;
    }
    try {
        const fs::path root = argv[1];
        WriteRequest(root, "request");
        WriteRequest(root, "connection");
        WriteFormBody(root);
        WriteMultipart(root);
        WriteScript(root);
        WriteSubstitute(root);
        WriteResolve(root);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velk-seeds: %s\n", error.what());
        return 1;
    }
    return 0;
}
