// Real processes: duoquill-relay over TLS on loopback (test CA trusted through SSL_CERT_FILE)
// and two `duoquill-cli chat` processes with their own HOME and key label, one started by a
// contact's name. Line limits, empty lines, the client's timers and a misbehaving peer are shown
// in-process (tests/Client); here what takes the real programs: the display bytes (plain lines in
// a log), exit statuses, a killed process, a killed relay and one that is not there. (The start
// sequence's order is the in-process client test's; its lines' bytes, the display test's.) Then
// both chat again, steady, through SOCKS5 proxies: the test kit's proxy, which records what it
// was asked and alone knows the relay's onion name, and Debian's microsocks with a username and
// password. (The start-up refusals: CommandLineTest; the proxy's failures:
// WebSocketTransportTest, shown and retried as any connect error.)

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <memory>
#include <tuple>

#include "Kit/ChatCliProcess.h"
#include "Kit/RelayProcess.h"
#include "Kit/Socks5TestProxy.h"
#include "Kit/TestCertificates.h"

namespace duoquill::test {
namespace {

TEST(ChatEndToEnd, UnreachableRelayThenChatKilledPeerRestartedRelayEndOfInputThenSteadyThroughProxies) {
    const ChatUser alice("alice", {{"NO_COLOR", "1"}});
    ChatUser bob("bob");
    // What the user sees when the chat cannot start or cannot reach the relay, in a terminal with
    // NO_COLOR set: every try says that it failed, none that a peer is awaited, and no byte is an
    // escape. A relay URL that can reach no room ends the chat, and `chat --json` says so too.
    {
        ChatCliProcess lone(alice, bob.publicKey(), "wss://127.0.0.1:" + std::to_string(freeLoopbackPort()), true);
        ASSERT_TRUE(lone.waitFor("[connect error] ")) << lone.standardError();
        ASSERT_TRUE(lone.waitFor(" (3 times)\n", 20s)) << lone.standardError();
        EXPECT_EQ(lone.timesShown("waiting for peer..."), 0u) << lone.standardError();
        EXPECT_EQ(lone.standardError().find('\x1b'), std::string::npos) << lone.standardError();
    }
    // Which URLs can reach no room: ChatMachine's table; here, that both ways out say so.
    const auto person = alice.run({"chat", bob.publicKey(), "wss://"});
    EXPECT_EQ(person.exitStatus, 1);
    EXPECT_TRUE(person.standardError.ends_with(" Invalid relay URL\n")) << person.standardError;
    const auto program = alice.run({"chat", "--json", bob.publicKey(), "wss://127.0.0.1:notaport"});
    EXPECT_TRUE(program.exitStatus == 1 && program.standardOutput.ends_with(
        R"({"jsonrpc":"2.0","method":"error","params":{"code":1,"message":"Invalid relay URL"}})" "\n"))
        << program.standardOutput;

    auto relay = std::make_unique<RelayProcess>();
    // Alice chats with Bob by name: the contact's key was replaced, its relay kept, and her next
    // chat says so once.
    ASSERT_EQ(alice.run({"add", "bob", "A2sX0fLhLEJH-Lzm5WOkQPJ3A32BLeszoPShOUXYmMKW", relay->url()}).exitStatus, 0);
    ASSERT_EQ(alice.run({"add", "bob", bob.publicKey(), "--replace"}).exitStatus, 0);
    const std::string replaced = "Warning: the key saved for 'bob' was replaced (was A2sX0fLhLEJH";
    const auto startAlice = [&] { return std::make_unique<ChatCliProcess>(alice, "bob", ""); };
    auto a = startAlice();
    // Bob types the relay URL with a trailing "/": the same room all the same.
    ChatCliProcess b(bob, alice.publicKey(), relay->url() + "/");
    ASSERT_TRUE(a->waitFor(std::string(kConnectedLine) + "\n")) << a->standardError();
    ASSERT_TRUE(b.waitFor(kConnectedLine)) << b.standardError();
    EXPECT_EQ(a->timesShown(replaced), 1u);

    const std::vector<std::string> lines{"1", std::string(2000, 'z'), "h\xC3\xA9llo w\xC3\xB6rld \xE2\x9C\x93", "last"};
    for (const auto& line : lines) a->type(line);
    for (const auto& line : lines) b.type("re: " + line);
    ASSERT_TRUE(b.waitFor("peer > last\n")) << b.standardError();
    ASSERT_TRUE(a->waitFor("peer > re: last\n")) << a->standardError();
    std::vector<std::string> toB, toA;
    for (const auto& line : lines) toB.push_back("peer > " + line + "\n"), toA.push_back("peer > re: " + line + "\n");
    EXPECT_TRUE(inOrder(plainText(b.standardError()), toB)) << b.standardError();
    EXPECT_TRUE(inOrder(plainText(a->standardError()), toA)) << a->standardError();

    // Alice's process is killed without a word and started again while Bob types before, during
    // and after the gap: the new process shows each line once, in order (one shown by the
    // killed process may come again only if its confirmation had not left yet).
    b.type("before the gap");
    ASSERT_TRUE(a->waitFor("peer > before the gap\n")) << a->standardError();
    a.reset();
    b.type("during the gap");
    ASSERT_TRUE(b.waitFor("peer reconnecting...", 10s)) << b.standardError();
    b.type("still in the gap");
    a = startAlice();
    b.type("while alice starts");
    // Bob answers the returning hello at once, not after its 5-second grace.
    ASSERT_TRUE(a->waitFor(kConnectedLine, 4s)) << a->standardError();
    EXPECT_EQ(a->timesShown(replaced), 0u);
    ASSERT_TRUE(b.waitFor(kConnectedLine, 30s, 2)) << b.standardError();
    b.type("after the gap");
    ASSERT_TRUE(a->waitFor("peer > after the gap\n")) << a->standardError();
    EXPECT_LE(a->timesShown("peer > before the gap\n"), 1u);
    const std::vector<std::string> gap{"peer > during the gap\n", "peer > still in the gap\n",
                                       "peer > while alice starts\n", "peer > after the gap\n"};
    for (const auto& line : gap) EXPECT_EQ(a->timesShown(line), 1u) << line;
    EXPECT_TRUE(inOrder(plainText(a->standardError()), gap)) << a->standardError();
    EXPECT_EQ(b.timesShown("queued"), 0u);
    a->type("after the crash");
    ASSERT_TRUE(b.waitFor("peer > after the crash\n"));

    const auto port = relay->port();
    relay->stop(SIGKILL);
    relay = std::make_unique<RelayProcess>(
        RelayProcess::Options{.arguments = {"--listen", "127.0.0.1:" + std::to_string(port)}});
    ASSERT_TRUE(a->waitFor(kConnectedLine, 30s, 2)) << a->standardError();
    ASSERT_TRUE(b.waitFor(kConnectedLine, 30s, 3)) << b.standardError();
    b.type("after the relay");
    ASSERT_TRUE(a->waitFor("peer > after the relay\n"));

    // End of input quits like /quit (typed /quit and a restart after it: tests/Client): the peer
    // hears the goodbye.
    const auto waiting = b.timesShown("waiting for peer...");
    a->closeInput();
    EXPECT_EQ(a->waitForExit(), std::optional<int>(0));
    ASSERT_TRUE(b.waitFor(" peer left\n", 10s)) << b.standardError();
    ASSERT_TRUE(b.waitFor("waiting for peer...", 10s, waiting + 1)) << b.standardError();
    b.closeInput();
    EXPECT_EQ(b.waitForExit(), std::optional<int>(0));

    // Standard error a pipe, as a log: plain lines, an ASCII banner, no prompt, no escape byte.
    b.waitForEndOfOutput();
    const std::string log = b.standardError();
    EXPECT_TRUE(log.starts_with("+----") && log.ends_with(" disconnected: quit\n")) << log;
    EXPECT_TRUE(log.find('\x1b') == std::string::npos && log.find("> \n") == std::string::npos) << log;

    // Steady and proxied: each banner says so, and every line arrives once and in order, one too
    // long for a single cover frame among them. A steady line waits for the next 2-to-5-second
    // tick (a long one for several), hence the long waits. Alice's proxy comes from the option,
    // Bob's is saved with the contact, which wins over his variable.
    Socks5TestProxy recording({.names = {{std::string(kOnionRelayName), "127.0.0.1"}}});
    // Debian's microsocks, which takes only user "duo", password "quill".
    const auto socksPort = freeLoopbackPort();
    const std::string socksArguments = " -i 127.0.0.1 -p " + std::to_string(socksPort) + " -u duo -P quill";
    RunningProcess microsocks("/bin/sh", {"-c", "exec microsocks" + socksArguments});
    for (int tries = 0; tries < 500 && !listensOnLoopback(socksPort); ++tries) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(listensOnLoopback(socksPort)) << "microsocks did not start (scripts/bootstrap installs it)";
    bob.setForLaterRuns("DUOQUILL_PROXY", "socks5h://127.0.0.1:" + std::to_string(freeLoopbackPort()));
    // microsocks connects to the first address a name resolves to, and "localhost" may be ::1 first while the
    // relay listens on 127.0.0.1 alone (Debian 13): Bob's relay is named by its IPv4 address.
    const auto add = bob.run(
        {"add", "alice", alice.publicKey(), "wss://127.0.0.1:" + std::to_string(port), "--steady", "--proxy",
         "socks5h://duo:quill@127.0.0.1:" + std::to_string(socksPort)});
    ASSERT_EQ(add.exitStatus, 0) << add.standardError;
    const std::string onionRelay = "wss://" + std::string(kOnionRelayName) + ":" + std::to_string(port);
    a = std::make_unique<ChatCliProcess>(alice, bob.publicKey(), onionRelay, false,
                                         std::vector<std::string>{"--steady", "--proxy", recording.url()});
    ChatCliProcess steadyBob(bob, "alice", "");
    for (const ChatCliProcess* side : {a.get(), &steadyBob}) {
        ASSERT_TRUE(side->waitFor(kConnectedLine)) << side->standardError();
        EXPECT_EQ(side->timesShown("| mode   steady: "), 1u) << side->standardError();
    }
    const std::vector<std::string> steadyLines{"through tor, as it were", std::string(3000, 'l'), "three"};
    std::vector<std::string> shown;
    for (const auto& line : steadyLines) a->type(line), shown.push_back("peer > " + line + "\n");
    steadyBob.type(std::string(3000, 'm'));
    ASSERT_TRUE(steadyBob.waitFor("peer > three\n", 60s)) << steadyBob.standardError();
    ASSERT_TRUE(a->waitFor("peer > " + std::string(3000, 'm') + "\n", 30s)) << a->standardError();
    EXPECT_TRUE(inOrder(plainText(steadyBob.standardError()), shown)) << steadyBob.standardError();
    for (const auto& line : shown) EXPECT_EQ(steadyBob.timesShown(line), 1u);

    const auto requests = recording.requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        EXPECT_EQ(std::tuple(int{request.addressType}, request.address, request.port),
                  std::tuple(3, std::string(kOnionRelayName), port));
        // The chat's own credentials, the same on every reconnection of this chat.
        EXPECT_TRUE(request.username.size() == 32 && std::ranges::all_of(request.username, ::isxdigit));
        EXPECT_EQ(request.username, requests.front().username);
        EXPECT_NE(request.password, request.username);
    }
    a->closeInput();
    steadyBob.closeInput();
    EXPECT_EQ(a->waitForExit(), std::optional<int>(0));
    EXPECT_EQ(steadyBob.waitForExit(), std::optional<int>(0));
}

}  // namespace
}  // namespace duoquill::test
