#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/TestServer.h"

namespace velk::test {

// A fresh server per test, with small error pages that say which one ran.
class ScriptFixture : public ::testing::Test {
protected:
    ScriptFixture() {
        dir().Write("system/404.velk", "NF #FILE");
        dir().Write("system/403.velk", "FORBIDDEN");
    }

    TempAppDir& dir() { return server_.dir(); }
    TestServer& server() { return server_; }
    void Page(const std::string& relative, std::string_view content) { dir().Write("HTML/" + relative, content); }
    std::string Get(const std::string& target) { return server_.Get(target); }
    std::string Body(const std::string& target) { return BodyOf(server_.Get(target)); }
    // Writes the page script t.velk and returns the body it produces for the query.
    std::string RunScript(std::string_view script, const std::string& query = "") {
        Page("t.velk", script);
        return Body("/t.velk" + query);
    }

    // The head that a finished page gets, with its Date line as WithoutDate leaves it.
    static std::string FinalHead(std::size_t length, const std::string& type = "text/html") {
        return "HTTP/1.1 200 OK\r\nDate: *\r\nServer: Velk Server - Beta for Win\r\nContent-Length: " +
               std::to_string(length) + "\r\nConnection: close\r\nContent-Type: " + type + "\r\n\r\n";
    }
    static constexpr std::string_view kSmallHead = "HTTP/1.1 200 OK\r\nDate: *\r\nServer: Velk Server - Beta for Win\r\n\r\n";

private:
    TestServer server_;
};

}  // namespace velk::test
