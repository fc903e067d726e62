#pragma once

// The record of one connection that never had a socket, over a server that never
// listens: enough for the steps that only work on text, such as the placeholders and
// the script lines. Free of any test framework, so the fuzz targets use it too.

#include <memory>
#include <string>

#include "core/Server.h"
#include "core/connection.h"

namespace velk::test {

inline constexpr const char* kOfflineAppDir = "/nonexistent/velk-offline/";

// One server for many offline connections in turn. A server starts threads and a record
// does not, so a fuzz target keeps one of these for the process and takes a fresh record
// for each input.
class OfflineServer {
public:
    static constexpr int kClientId = 3;

    explicit OfflineServer(Settings settings = {}) : server(kOfflineAppDir, settings) {}
    // A fresh record of the client, whose visitor has no variables yet.
    std::unique_ptr<Connection> NewClient() {
        auto client = std::make_unique<Connection>(server, -1, kClientId);
        Prepare(*client);
        server.variables().RemoveVariablesOf(client->PeerIP);
        return client;
    }
    static void Prepare(Connection& client) {
        client.PeerIP = "127.0.0.1";
        client.LocalIP = "127.0.0.2";
    }

    Server server;
};

struct OfflineClient {
    static constexpr int kClientId = OfflineServer::kClientId;

    explicit OfflineClient(Settings settings = {}) : server(kOfflineAppDir, settings), client(server, -1, kClientId) {
        OfflineServer::Prepare(client);
    }
    // A variable of this client's visitor, set as "#SET" would set it.
    void Set(const std::string& assignment) { server.variables().SetVariable(assignment, client.PeerIP); }

    Server server;
    Connection client;
};

}  // namespace velk::test
