// SubstitutePlaceholders. The input's first line is the request path, each further line but the
// last a visitor variable "name=value", and the last line the one to substitute.
// The result must be the plain rule's (ReferenceSubstitute), within the line ceiling,
// and made with work that grows with the sizes that went in and came out only.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/connection.h"
#include "util/stream.h"
#include "support/StringStream.h"
#include "harness.h"
#include "script/placeholders.h"
#include "support/OfflineClient.h"
#include "support/ReferenceSubstitute.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& line, const std::string& result) {
    std::fprintf(stderr, "fuzz_substitute: %s\n--- line ---\n%s\n--- result ---\n%s\n", what, line.c_str(),
                 result.c_str());
    std::abort();
}

constexpr std::size_t kReferenceBytes = 2048;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    for (;;) {
        std::size_t lf = input.find('\n');
        parts.emplace_back(input.substr(0, lf));
        if (lf == std::string_view::npos) break;
        input.remove_prefix(lf + 1);
    }
    if (parts.size() < 2) return 0;

    // One server for the run; a fresh record for each input, so no index of an earlier
    // path is reused. Only the variables set below live in the server.
    static velk::Server server("/nonexistent/velk-offline/", velk::fuzz::FuzzSettings());
    velk::StringStream nothing;
    velk::Connection client(server, nothing, velk::test::OfflineClient::kClientId);
    client.PeerIP = "127.0.0.1";
    client.LocalIP = "127.0.0.2";
    server.variables().RemoveVariablesOf(client.PeerIP);
    client.Page.Target = parts.front();
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) server.variables().SetVariable(parts[i], client.PeerIP);

    const std::string& line = parts.back();
    const std::size_t limit = server.settings().MaxLineBytes;
    velk::SubstituteWork work;
    std::optional<std::string> limited = velk::SubstitutePlaceholders(client.Page, line, limit, &work);
    if (limited && limited->size() > limit) Fail("the result passed the line ceiling", line, *limited);
    std::size_t inputs = line.size() + client.Page.Target.size() + 64;
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) inputs += parts[i].size();
    // A line that would pass the ceiling stops there, so its work is bounded by it.
    std::size_t made = limited ? limited->size() : limit;
    if (work.steps > 64 * (inputs + made)) {
        std::fprintf(stderr, "fuzz_substitute: %llu steps for %zu bytes in, %zu out\n",
                     static_cast<unsigned long long>(work.steps), inputs, made);
        Fail("more work than the sizes allow", line, limited.value_or("<over the ceiling>"));
    }
    if (!limited) return 0;
    const std::string& result = *limited;

    if (line.find('#') == std::string::npos && result != line) Fail("a line without placeholders changed", line, result);
    bool nulIn = false;
    for (const std::string& part : parts) nulIn = nulIn || part.find('\0') != std::string::npos;
    if (!nulIn && result.find('\0') != std::string::npos) Fail("the absent marker reached the line", line, result);
    if (velk::SubstitutePlaceholders(client.Page, line, limit) != result) Fail("two substitutions differ", line, result);

    // The plain rule rescans the whole line after each replacement: its cost grows with the
    // square of the sizes, so it checks the inputs whose structure it can judge quickly.
    // The ways a placeholder joins across a replacement show in short lines already.
    if (inputs + result.size() > kReferenceBytes) return 0;
    velk::test::ReferenceRequest reference{client.Page.Target, client.Page.ClientID, client.LocalIP, client.PeerIP,
                                           [&](std::string_view name) {
                                               return server.variables().GetVariable(name, client.PeerIP);
                                           }};
    if (velk::test::ReferenceSubstitute(reference, line) != result) Fail("differs from the plain rule", line, result);
    return 0;
}
