#pragma once

// The record of one connection that never had a socket, over a server that never
// listens: enough for the steps that only work on text, such as the placeholders.
// Free of any test framework, so the fuzz targets use it too.

#include <string>

#include "core/Server.h"
#include "core/client.h"

namespace velk::test {

struct OfflineClient {
    static constexpr int kClientId = 3;

    explicit OfflineClient(Settings settings = {})
        : server("/nonexistent/velk-offline/", settings), client(server, -1, kClientId) {
        client.PeerIP = "127.0.0.1";
        client.LocalIP = "127.0.0.2";
    }
    // A variable of this client's visitor, set as "#SET" would set it.
    void Set(const std::string& assignment) { server.variables().SetVariable(assignment, client.PeerIP); }

    Server server;
    AClientThread client;
};

}  // namespace velk::test
