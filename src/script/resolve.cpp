/*
 * Turns a request path into a page beneath the document root, then runs it as a script or serves
 * it as it is. The page name is built and its text checked before a file is opened. A folder
 * without its index page can fall back to a second page. The folder's own script runs next and may
 * end the request before the page's turn comes.
 */
#include "script/resolve.h"

#include <memory>
#include <string_view>

#include "http/response.h"
#include "http/static_file.h"
#include "http/status.h"
#include "script/error_pages.h"
#include "script/interpreter.h"
#include "script/page.h"
#include "script/site.h"
#include "monitor/MonitorModel.h"
#include "util/beneath.h"
#include "util/fd.h"
#include "util/file_system.h"
#include "util/text.h"

namespace velk {

namespace {

constexpr std::string_view kIndexPage = "index.velk";
constexpr std::string_view kFolderFallback = "_dir.velk";
// Starts with the separator because it is joined to a folder name that has none at its end; the
// two names above follow a path that already ends in one.
constexpr std::string_view kFolderScript = "\\_get.velk";
constexpr std::string_view kScriptExtension = ".VELK";

// Compares whole segments, so "\a\..\b" is caught while "\a..b" passes.
bool HasDotDotSegment(std::string_view name) {
    std::size_t start = 0;
    for (;;) {
        std::size_t end = name.find('\\', start);
        std::string_view segment = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (segment == "..") return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

bool Refused(std::string_view pageName) {
    if (pageName.empty() || pageName[0] != '\\') return true;
    // A NUL would cut the name short where the file system reads it.
    if (HasNulByte(pageName)) return true;
    return HasDotDotSegment(pageName);
}

bool EndsWithScriptExtension(std::string_view name) {
    // The name's end is upper-cased before comparing, so "\Page.Velk" counts as a script too; the
    // constant must stay upper case.
    return name.size() >= kScriptExtension.size() &&
           AsciiUpperCase(name.substr(name.size() - kScriptExtension.size())) == kScriptExtension;
}

// The server keeps its HTML folder open; any other root is opened for the request.
std::shared_ptr<const BeneathFolder> RootFolder(PageRun& page, const std::string& root) {
    Site& site = page.site;
    // Compared as text: another spelling of the same folder is opened anew.
    if (root == site.HtmlPath()) return site.HtmlFolder();
    return std::make_shared<const BeneathFolder>(root);
}

}  // namespace

ScriptStep ResolvePage(PageRun& page, const std::string& path, int32_t& status) {
    const std::string& root = page.DocumentRoot;

    std::string pagePath = path.substr(0, path.find('?'));
    std::string pageName;
    bool folderRequest = true;
    if (!pagePath.empty() && pagePath.back() == '\\') {
        pageName = pagePath + std::string(kIndexPage);
    } else if (pagePath.find('.') == std::string::npos) {
        // A path without any dot names a folder: "\docs?x=1" becomes "\docs\index.velk", and an
        // empty path "\index.velk". A dot anywhere, as in "\v1.2\docs", makes it a file name.
        pageName = pagePath + "\\" + std::string(kIndexPage);
        pagePath += '\\';
    } else {
        pageName = pagePath;
        folderRequest = false;
    }

    // Logged before the checks, so refused names appear too, and a folder request shows its index
    // page even when the fallback answers.
    page.site.monitor().AddSystemLogLine(pageName);

    auto refuse = [&page, &status] {
        status = Status::Forbidden;
        return RunErrorPage(page, Status::Forbidden);
    };
    if (Refused(pageName)) return refuse();
    // Each file is opened beneath the root and read from that descriptor: what was
    // checked is what is read, however the entries change meanwhile.
    std::shared_ptr<const BeneathFolder> folder = RootFolder(page, root);
    const BeneathFolder& html = *folder;
    FileSystem& files = page.site.files();
    BeneathFile file = files.Open(html, pageName);
    if (file.outside) return refuse();

    if (folderRequest && !file.regular) {
        std::string fallbackName = pagePath + std::string(kFolderFallback);
        BeneathFile fallback = files.Open(html, fallbackName);
        if (fallback.regular) {
            if (fallback.outside) return refuse();
            // The fallback's name replaces the index page's, so the second opening below looks for
            // the fallback again, even if the folder script has made an index page by then.
            pageName = std::move(fallbackName);
            file = std::move(fallback);
        }
    }

    // The folder script runs before the page is opened for good: it may make, refresh
    // or remove the page.
    std::string pageFolder = pageName.substr(0, pageName.rfind('\\'));
    // For "\index.velk" the page folder is empty, which gives "\_get.velk" directly under the
    // root.
    BeneathFile folderScript = files.Open(html, pageFolder + std::string(kFolderScript));
    if (folderScript.regular) {
        if (folderScript.outside) return refuse();
        const ScriptStep step =
            RunScriptFile(page, folderScript.file, root + pageFolder + std::string(kFolderScript), false);
        // The page is skipped here, and status keeps the value the caller passed in.
        if (!step.GoesOn()) return step;
        folderScript.file.Reset();
        file = files.Open(html, pageName);
        if (file.outside) return refuse();
    }

    if (!file.regular) {
        status = Status::NotFound;
        return RunErrorPage(page, Status::NotFound);
    }
    std::string fileName = root + pageName;
    // Set before the script runs; a script that ends the page early reports that through the
    // returned step.
    status = Status::Ok;
    if (EndsWithScriptExtension(pageName)) return RunScriptFile(page, file.file, fileName, true);
    ServeStaticFile(page.response.Body, std::move(file), fileName);
    return ScriptStep::GoOn();
}

}  // namespace velk
