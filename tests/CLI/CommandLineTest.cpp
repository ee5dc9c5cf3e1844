// Black-box tests of the argument dispatch: the real binary, its exact bytes and statuses.

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "Kit/ChatCliProcess.h"
#include "Kit/Paths.h"
#include "Kit/Process.h"

namespace duoquill::test {
namespace {

const std::string kUsage =
    "Usage:\n"
    "  duoquill-cli keygen                              Generate P-256 SE key, print pubkey\n"
    "  duoquill-cli pubkey                              Print existing pubkey (base64url)\n"
    "  duoquill-cli chat <peer-pubkey-b64url> <wss://\xE2\x80\xA6> Interactive encrypted chat";

// A valid compressed key (the generator point).
const std::string kValidKey = "AmsX0fLhLEJH-Lzm5WOkQPJ3A32BLeszoPShOUXYmMKW";

ProcessResult cli(const std::vector<std::string>& args, const TempDir& home = TempDir(),
                  std::map<std::string, std::string> environment = {}) {
    ProcessOptions options;
    options.environment = std::move(environment);
    options.environment["HOME"] = home.str();
    options.unsetEnvironment = {"XDG_DATA_HOME", "DUOQUILL_KEY_LABEL", "DUOQUILL_PROXY", "DUOQUILL_STEADY"};
    return runProcess(cliPath().string(), args, options);
}

// What a run ended with, as one value to compare: status, standard output, standard error.
std::tuple<int, std::string, std::string> outcome(const ProcessResult& r) {
    return {r.exitStatus, r.standardOutput, r.standardError};
}

TEST(CommandLine, EveryRefusalHasItsExactTextAndStatusOneAndRunsNothing) {
    std::vector<std::pair<std::vector<std::string>, std::string>> cases = {{{}, kUsage}};
    // Unknown commands are echoed as typed.
    const std::vector<std::string> words{"KEYGEN", "Keygen", "", "-help", "--HELP", "ke\xff\xfe" "gen\xc3",
                                         std::string(100 * 1024, 'x')};
    for (const auto& word : words) cases.push_back({{word}, "Unknown command: " + word + "\n" + kUsage});
    const std::string needsTwo = "Error: chat requires <peer-pubkey-b64url> <wss://relay-url>\n" + kUsage;
    cases.insert(cases.end(), {{{"chat"}, needsTwo}, {{"chat", kValidKey}, needsTwo}});
    // The relay URL is checked before the key.
    for (const std::string url : {"ws://relay.example/", "WSS://relay.example/", "https://x", "", "wss:/x"}) {
        cases.push_back({{"chat", "not-a-key", url}, "Error: relay URL must use wss://\n"});
    }
    const std::vector<std::string> keys{"", "abc", std::string(44, 'A'), "\xff\xfe", std::string(5000, '0')};
    for (const auto& key : keys) {
        cases.push_back({{"chat", key, "wss://relay.example/", "extra"}, "Error: invalid peer public key\n"});
    }
    // An onion relay is never looked up: without a proxy it is refused, before the key is read.
    // Only socks5h:// proxies are taken, from the environment too.
    const std::string onion = "wss://abcdefghijklmnop.onion/", notSocks5h = "Error: the proxy must be given as socks5h://HOST:PORT\n";
    cases.push_back({{"chat", "not-a-key", onion}, "Error: a .onion relay needs --proxy\n"});
    cases.push_back({{"chat", "--proxy=socks5://127.0.0.1:9050", "not-a-key", onion}, notSocks5h});
    EXPECT_EQ(outcome(cli({"chat", "not-a-key", onion}, TempDir(), {{"DUOQUILL_PROXY", "socks5://h:1"}})),
              std::tuple(1, "", notSocks5h));
    // A mistyped option never runs a command as if absent (keygen --bogus made a new identity);
    // chat alone still ignores operands past its two, as it always has. The contact commands show
    // the whole help, which has them.
    const std::string relay = "wss://127.0.0.1:1/", help = cli({"--help"}).standardOutput;
    const std::vector<std::pair<std::vector<std::string>, std::string>> unknownWords = {
        {{"keygen", "--bogus"}, "Unknown option: --bogus\n"}, {{"keygen", "--forc"}, "Unknown option: --forc\n"},
        {{"keygen", "now"}, "Unexpected argument: now\n"}, {{"keygen", "-f"}, "Unexpected argument: -f\n"},
        {{"pubkey", "--force"}, "Unknown option: --force\n"}, {{"pubkey", "x"}, "Unexpected argument: x\n"},
        {{"chat", kValidKey, relay, "--jsno"}, "Unknown option: --jsno\n"},
        {{"chat", "--replace", kValidKey, relay}, "Unknown option: --replace\n"},
        {{"chat", kValidKey, relay, "--proxy"}, "Option --proxy needs a value\n"},
        {{"--version", "x"}, "Unexpected argument: x\n"}, {{"--help", "--all"}, "Unknown option: --all\n"},
        {{"add", "bob", kValidKey, "wss://relay.example/", "extra"}, "Unexpected argument: extra\n"},
        {{"add", "--force", "bob", kValidKey}, "Unknown option: --force\n"}, {{"contacts", "--all"}, "Unknown option: --all\n"},
        {{"remove", "bob", "carol"}, "Unexpected argument: carol\n"}, {{"verify", "bob", "--yes"}, "Unknown option: --yes\n"},
    };
    for (const auto& [args, line] : unknownWords) {
        const bool usage = args[0] == "keygen" || args[0] == "pubkey" || args[0] == "chat" || args[0].starts_with("--");
        cases.push_back({args, line + (usage ? kUsage : help)});
    }
    for (const auto& [args, standardError] : cases) {
        SCOPED_TRACE(args.empty() ? "no arguments" : args.back().substr(0, 40));
        const TempDir home;
        EXPECT_EQ(outcome(cli(args, home)), std::tuple(1, "", standardError));
        EXPECT_FALSE(std::filesystem::exists(home.path() / ".local")) << "the command ran";
    }
    // A fifth argument is ignored: the chat starts, and ends at once for want of a key.
    const std::string noKey = "[error] No local key. Run 'keygen' first.\n";
    EXPECT_EQ(outcome(cli({"chat", kValidKey, relay, "fifth"})), std::tuple(1, "", noKey));
}

// The chat's proxy and steady mode: the option over the contact's over the environment's, and
// the banner says what was chosen (the proxy as host and port only). The chat ends at once: its
// input is empty.
TEST(CommandLine, ChatOptionsComeFromTheCommandLineThenTheContactThenTheEnvironment) {
    const ChatUser alice("alice");
    const std::string peer = "A3zyexiNA09-ilI4AwS1GsPAiWnid_IbNaYLSPxHZpl4", relay = "wss://127.0.0.1:1";
    ASSERT_EQ(alice.run({"add", "bob", peer, relay, "--steady", "--proxy", "socks5h://me:s3cret@127.0.0.1:9050"}).exitStatus, 0);
    ASSERT_EQ(alice.run({"add", "carol", "A2sX0fLhLEJH-Lzm5WOkQPJ3A32BLeszoPShOUXYmMKW", relay}).exitStatus, 0);
    const std::string steadyLine = "| mode   steady: ", proxyLine = "| proxy  ";
    struct Case {
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        std::string proxy;  // the banner's, "" for none
        bool steady;
    };
    const Case cases[] = {
        {{"chat", "bob"}, {}, "127.0.0.1:9050", true},
        {{"chat", "--no-steady", "--proxy", "", "bob"}, {{"DUOQUILL_STEADY", "1"}, {"DUOQUILL_PROXY", "socks5h://h:1"}}, "", false},
        {{"chat", "bob", "--proxy=socks5h://127.0.0.2:1080"}, {{"DUOQUILL_PROXY", "socks5h://h:1"}}, "127.0.0.2:1080", true},
        {{"chat", "carol"}, {{"DUOQUILL_STEADY", "1"}, {"DUOQUILL_PROXY", "socks5h://[::1]:9050"}}, "[::1]:9050", true},
        {{"chat", "carol", "--steady", "--no-steady"}, {{"DUOQUILL_STEADY", "1"}}, "", false},
        {{"chat", "--json", "--steady", peer, relay}, {{"DUOQUILL_STEADY", "0"}, {"DUOQUILL_PROXY", "socks5h://h:2"}}, "h:2", true},
        {{"chat", peer, relay}, {{"DUOQUILL_STEADY", ""}}, "", false},
    };
    const auto chat = [&](const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment) {
        auto options = alice.processOptions();
        for (const auto& [name, value] : environment) options.environment[name] = value;
        return runProcess(cliPath().string(), arguments, options);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[1] + " " + c.arguments.back());
        const auto r = chat(c.arguments, c.environment);
        EXPECT_EQ(r.exitStatus, 0) << r.standardError;
        EXPECT_EQ(r.standardError.find(steadyLine) != std::string::npos, c.steady) << r.standardError;
        EXPECT_EQ(r.standardError.find(proxyLine + c.proxy + " ") != std::string::npos, !c.proxy.empty()) << r.standardError;
        EXPECT_EQ(r.standardError.find("s3cret"), std::string::npos);
    }
    EXPECT_EQ(chat({"chat", "carol"}, {{"DUOQUILL_STEADY", "yes"}}).standardError, "Error: DUOQUILL_STEADY must be 1 or 0\n");
}

// Asked for, the version and the usage (with the contact commands) are answers, not refusals: on
// standard output, with status 0. Both programs name the version of the CMake project they
// were built from; "-help" and "--HELP" stay unknown words.
TEST(CommandLine, VersionAndHelpAreAnswersOnStandardOutput) {
    const std::string project = readFile(sourceDir() / "CMakeLists.txt");
    const auto at = project.find("project(duoquill VERSION ");
    ASSERT_NE(at, std::string::npos);
    const std::string version = project.substr(at + 25, project.find(' ', at + 25) - at - 25);
    for (const auto& [path, name] : {std::pair(cliPath(), "duoquill-cli"), std::pair(relayPath(), "duoquill-relay")}) {
        const std::string expected = std::string(name) + " " + version + "\n";
        EXPECT_EQ(outcome(runProcess(path.string(), {"--version"})), std::tuple(0, expected, ""));
    }
    const auto help = cli({"--help"});
    EXPECT_EQ(outcome(cli({"-h"})), outcome(help));
    EXPECT_EQ(std::pair(help.exitStatus, help.standardError), std::pair(0, std::string()));
    EXPECT_TRUE(help.standardOutput.starts_with(kUsage + "\n")) << help.standardOutput;
    for (const std::string command : {"verify", "chat --json", "chat --steady"}) {
        EXPECT_NE(help.standardOutput.find("duoquill-cli " + command + " <name|peer-key>"), std::string::npos);
    }
}

}  // namespace
}  // namespace duoquill::test
