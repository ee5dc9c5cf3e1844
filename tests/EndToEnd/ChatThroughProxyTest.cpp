// Real chats through SOCKS5 proxies to a real relay: the test kit's proxy, which records what
// it was asked and alone knows the relay's onion name, and Debian's microsocks with a username
// and password. (The start-up refusals: CommandLineTest; the proxy's failures:
// WebSocketTransportTest, shown and retried as any connect error.)

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "Kit/ChatCliProcess.h"
#include "Kit/RelayProcess.h"
#include "Kit/Socks5TestProxy.h"
#include "Kit/TestCertificates.h"

namespace duoquill::test {
namespace {

std::string relayAt(std::string_view host, std::uint16_t port) {
    return "wss://" + std::string(host) + ":" + std::to_string(port);
}

// A microsocks on loopback that takes only user "duo", password "quill".
class Microsocks {
public:
    Microsocks() : port_(freeLoopbackPort()) {
        const auto found = runProcess("/bin/sh", {"-c", "command -v microsocks"});
        const std::string path = found.exitStatus == 0 ? found.standardOutput.substr(0, found.standardOutput.find('\n'))
                                                       : "/usr/bin/microsocks";
        process_ = std::make_unique<RunningProcess>(
            path, std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port_), "-u", "duo", "-P", "quill"});
        for (int tries = 0; tries < 500 && !listensOnLoopback(port_); ++tries) std::this_thread::sleep_for(10ms);
        if (!listensOnLoopback(port_)) throw std::runtime_error("microsocks did not start (scripts/bootstrap installs it)");
    }
    std::string url() const { return "socks5h://duo:quill@127.0.0.1:" + std::to_string(port_); }

private:
    std::uint16_t port_;
    std::unique_ptr<RunningProcess> process_;
};

// Both clients steady as well: each banner says so, and every line arrives once and in order,
// one too long for a single cover frame among them. A steady line waits for the next
// 2-to-5-second tick (a long one for several), hence the long waits.
TEST(ChatThroughProxy, BothEndsChatSteadyThroughSocks5ProxiesAndTheRelaysNameIsNeverResolvedLocally) {
    RelayProcess relay;
    Socks5TestProxy recording({.names = {{std::string(kOnionRelayName), "127.0.0.1"}}});
    Microsocks microsocks;
    // Alice's proxy from the option, Bob's saved with the contact, which wins over his variable.
    const ChatUser alice("alice");
    const ChatUser bob("bob", {{"DUOQUILL_PROXY", "socks5h://127.0.0.1:" + std::to_string(freeLoopbackPort())}});
    // microsocks connects to the first address a name resolves to, and "localhost" may be ::1 first while the
    // relay listens on 127.0.0.1 alone (Debian 13): Bob's relay is named by its IPv4 address.
    const auto add = bob.run(
        {"add", "alice", alice.publicKey(), relayAt("127.0.0.1", relay.port()), "--steady", "--proxy", microsocks.url()});
    ASSERT_EQ(add.exitStatus, 0) << add.standardError;
    ChatCliProcess a(alice, bob.publicKey(), relayAt(kOnionRelayName, relay.port()), false,
                     {"--steady", "--proxy", recording.url()});
    ChatCliProcess b(bob, "alice", "");
    for (const ChatCliProcess* side : {&a, &b}) {
        ASSERT_TRUE(side->waitFor(kConnectedLine)) << side->standardError();
        EXPECT_EQ(side->timesShown("| mode   steady: "), 1u) << side->standardError();
    }
    const std::vector<std::string> lines{"through tor, as it were", std::string(3000, 'l'), "three"};
    std::vector<std::string> shown;
    for (const auto& line : lines) a.type(line), shown.push_back("peer > " + line + "\n");
    b.type(std::string(3000, 'm'));
    ASSERT_TRUE(b.waitFor("peer > three\n", 60s)) << b.standardError();
    ASSERT_TRUE(a.waitFor("peer > " + std::string(3000, 'm') + "\n", 30s)) << a.standardError();
    EXPECT_TRUE(inOrder(plainText(b.standardError()), shown)) << b.standardError();
    for (const auto& line : shown) EXPECT_EQ(b.timesShown(line), 1u);

    const auto requests = recording.requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        EXPECT_EQ(request.addressType, 3);
        EXPECT_EQ(request.address, kOnionRelayName);
        EXPECT_EQ(request.port, relay.port());
        // The chat's own credentials, the same on every reconnection of this chat.
        EXPECT_EQ(request.username.size(), 32u);
        EXPECT_TRUE(std::all_of(request.username.begin(), request.username.end(), ::isxdigit));
        EXPECT_EQ(request.username, requests.front().username);
        EXPECT_NE(request.password, request.username);
    }
    a.closeInput();
    b.closeInput();
    EXPECT_EQ(a.waitForExit(), std::optional<int>(0));
    EXPECT_EQ(b.waitForExit(), std::optional<int>(0));
}

}  // namespace
}  // namespace duoquill::test
