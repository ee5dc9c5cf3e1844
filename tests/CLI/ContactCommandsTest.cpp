// The contact commands and the safety code, run as real processes against a user's keychain.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <tuple>

#include "Duoquill/Base/CryptoCore.h"
#include "Duoquill/Identity/KeyHelpers.h"
#include "Kit/ChatCliProcess.h"

namespace duoquill::test {
namespace {

// G and 2G of P-256, as `pubkey` prints them; G also as raw hex, which `add` saves in that form.
const std::string kG = "A2sX0fLhLEJH-Lzm5WOkQPJ3A32BLeszoPShOUXYmMKW";
const std::string kGHex =
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
const std::string k2G = "A3zyexiNA09-ilI4AwS1GsPAiWnid_IbNaYLSPxHZpl4";
const std::string kRelay = "wss://relay.example.org";

void expectRefused(const ProcessResult& r, const std::string& standardError) {
    EXPECT_EQ(std::tuple(r.exitStatus, r.standardOutput, r.standardError), std::tuple(1, "", standardError));
}

// Runs SQL on the user's keychain, as another program could.
void onKeychain(const ChatUser& user, const std::string& statements) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((user.home() + "/.local/share/duoquill/keychain.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << statements;
    sqlite3_close(db);
}

// As another identity label of the same user.
ProcessResult runAs(const ChatUser& user, const std::string& label, const std::vector<std::string>& arguments,
                    const std::string& input = {}) {
    auto options = user.processOptions();
    options.environment["DUOQUILL_KEY_LABEL"] = label;
    options.standardInput = input;
    return runProcess(cliPath().string(), arguments, options);
}

TEST(ContactCommands, AddListReplaceRemoveAndEveryRefusal) {
    const ChatUser alice("alice");
    const std::string badName = "Error: a contact name is 1 to 32 characters of a-z, 0-9, '.', '_' and '-'\n";
    for (const std::string& name : std::vector<std::string>{"Bob", "", "a b", "bob/x", "b\xc3\xa9", std::string(33, 'b')}) {
        SCOPED_TRACE(name);
        expectRefused(alice.run({"add", name, kG}), badName);
    }
    expectRefused(alice.run({"add", kG, k2G}), "Error: a contact name cannot be a key\n");
    expectRefused(alice.run({"add", "bob", "not-a-key"}), "Error: invalid peer public key\n");
    expectRefused(alice.run({"add", "bob", kG, "ws://relay.example.org"}), "Error: relay URL must use wss://\n");
    expectRefused(alice.run({"add", "bob", kG, "wss://relay.example.org/\x1b[2J"}),
                  "Error: relay URL must not contain control characters\n");
    expectRefused(alice.run({"add", "bob"}), "Error: add requires <name> <peer-pubkey-b64url> [<wss://relay-url>]\n");
    // The user's own key, in any of its written forms.
    const std::string ownHex = hexString(KeyHelpers::p256PublicKey(alice.publicKey()).raw());
    const std::string ownKey = "Error: that is your own key\n", relay = "wss://127.0.0.1:1/";
    expectRefused(alice.run({"add", "me", alice.publicKey()}), ownKey);
    expectRefused(alice.run({"add", "--replace", "me", ownHex, relay}), ownKey);
    expectRefused(alice.run({"chat", alice.publicKey(), relay}), ownKey);
    expectRefused(alice.run({"chat", "--json", ownHex, relay}), ownKey);
    EXPECT_EQ(alice.run({"contacts"}).standardOutput, "");  // nothing refused was saved

    const std::string longest(32, '.');
    EXPECT_EQ(alice.run({"add", "bob", kGHex, kRelay}).standardError, "Saved bob\n");
    EXPECT_EQ(alice.run({"add", longest, k2G}).exitStatus, 0);
    const std::string pad(31, ' ');
    const std::string bobLine = "bob" + pad + "A2sX0fLhLEJH\xE2\x80\xA6  " + kRelay + "  not verified\n";
    const std::string longestLine = longest + "  A3zyexiNA09-\xE2\x80\xA6  -  not verified\n";
    EXPECT_EQ(alice.run({"contacts"}).standardOutput, longestLine + bobLine);

    // Another key under a saved name needs --replace; the relay is kept.
    expectRefused(alice.run({"add", "bob", k2G}),
                  "Error: 'bob' is saved with another key (A2sX0fLhLEJH\xE2\x80\xA6); add --replace to change it\n");
    EXPECT_EQ(alice.run({"add", "--replace", "bob", k2G}).standardError, "Updated bob\n");
    const std::string bobReplaced = "bob" + pad + "A3zyexiNA09-\xE2\x80\xA6  " + kRelay + "  not verified";
    EXPECT_EQ(alice.run({"contacts"}).standardOutput, longestLine + bobReplaced + "\n");

    // A saved proxy is listed without its credentials; it and the steady mode are kept by an
    // update that names neither, and survive a keychain whose table predates them (the columns
    // come back).
    expectRefused(alice.run({"add", "bob", k2G, "--proxy", "socks5://127.0.0.1:9050"}),
                  "Error: the proxy must be given as socks5h://HOST:PORT\n");
    onKeychain(alice, "ALTER TABLE contacts DROP COLUMN proxy; ALTER TABLE contacts DROP COLUMN steady");
    EXPECT_EQ(alice.run({"contacts"}).standardOutput, longestLine + bobReplaced + "\n");
    EXPECT_EQ(alice.run({"add", "bob", k2G, "--steady", "--proxy=socks5h://me:s3cret@127.0.0.1:9050"}).standardError,
              "Updated bob\n");
    EXPECT_EQ(alice.run({"add", "bob", k2G}).exitStatus, 0);
    EXPECT_EQ(alice.run({"contacts"}).standardOutput, longestLine + bobReplaced + "  proxy 127.0.0.1:9050  steady\n");
    EXPECT_EQ(alice.run({"add", "bob", k2G, "--proxy", ""}).exitStatus, 0);
    EXPECT_EQ(alice.run({"contacts"}).standardOutput, longestLine + bobReplaced + "  steady\n");
    EXPECT_EQ(alice.run({"add", "--no-steady", "bob", k2G}).exitStatus, 0);
    EXPECT_EQ(alice.run({"contacts"}).standardOutput, longestLine + bobReplaced + "\n");

    // Contacts belong to the identity label.
    EXPECT_EQ(runAs(alice, "work", {"contacts"}).standardOutput, "");

    expectRefused(alice.run({"chat", longest}),
                  "Error: no relay saved for '" + longest + "'; give one: duoquill-cli chat " + longest + " <wss://relay-url>\n");
    EXPECT_EQ(alice.run({"remove", "bob"}).standardError, "Removed bob\n");
    expectRefused(alice.run({"remove", "bob"}), "Error: no contact named 'bob'\n");
    expectRefused(alice.run({"verify", "bob"}), "Error: no contact named 'bob'\n");
    EXPECT_EQ(alice.run({"contacts"}).standardOutput, longestLine);

    // A contact that holds the user's own key (saved before this was refused) is neither chatted
    // with nor verified; another identity of the same user is a peer like any other.
    ASSERT_EQ(alice.run({"add", "me", kG, relay}).exitStatus, 0);
    onKeychain(alice, "UPDATE contacts SET peer_key = '" + alice.publicKey() + "' WHERE name = 'me'");
    expectRefused(alice.run({"chat", "me"}), ownKey);
    expectRefused(alice.run({"verify", "me"}, "yes\n"), ownKey);
    const std::string work = runAs(alice, "work", {"keygen"}).standardOutput.substr(0, 44);
    EXPECT_EQ(alice.run({"add", "work", work}).standardError, "Saved work\n");
}

TEST(ContactCommands, SafetyCodeIsTheSameOnBothSidesOnlyYesMarksTheKeyVerifiedAndANewIdentityTakesTheMarkOff) {
    const ChatUser alice("alice"), bob("bob");
    ASSERT_EQ(alice.run({"add", "bob", bob.publicKey()}).exitStatus, 0);
    ASSERT_EQ(bob.run({"add", "alice", alice.publicKey()}).exitStatus, 0);

    const auto declined = alice.run({"verify", "bob"}, "no\n");
    const auto confirmed = bob.run({"verify", alice.publicKey()}, "yes\n");  // by key: marks the contact holding it
    EXPECT_EQ(std::pair(declined.exitStatus, confirmed.exitStatus), std::pair(1, 0));
    EXPECT_EQ(declined.standardOutput, confirmed.standardOutput);
    // Three lines of four groups of five digits.
    const std::string row = "00000 00000 00000 00000\n";
    std::string layout = declined.standardOutput;
    std::ranges::replace_if(layout, [](char c) { return c >= '0' && c <= '9'; }, '0');
    EXPECT_EQ(layout, row + row + row);
    EXPECT_NE(confirmed.standardError.find("alice is verified."), std::string::npos);
    EXPECT_NE(alice.run({"contacts"}).standardOutput.find("  not verified\n"), std::string::npos);
    EXPECT_NE(bob.run({"contacts"}).standardOutput.find("  verified\n"), std::string::npos);
    EXPECT_EQ(alice.run({"verify", "bob"}, "").exitStatus, 1);  // no answer is no

    // A replaced key is unverified again and gives another code.
    ASSERT_EQ(alice.run({"add", "bob", kG, "--replace"}).exitStatus, 0);
    const auto replaced = alice.run({"verify", "bob"}, "yes\n");
    EXPECT_EQ(replaced.exitStatus, 0);
    EXPECT_NE(replaced.standardOutput, confirmed.standardOutput);
    EXPECT_EQ(alice.run({"contacts"}).standardOutput.find("not verified"), std::string::npos);

    // Every safety code involves the identity: a new one leaves no contact of its label verified.
    ASSERT_EQ(alice.run({"add", "carol", k2G}).exitStatus, 0);
    ASSERT_EQ(runAs(alice, "work", {"keygen"}).exitStatus, 0);
    ASSERT_EQ(runAs(alice, "work", {"add", "bob", bob.publicKey()}).exitStatus, 0);
    ASSERT_EQ(runAs(alice, "work", {"verify", "bob"}, "yes\n").exitStatus, 0);

    const auto renewed = alice.run({"keygen"});
    EXPECT_EQ(std::pair(renewed.exitStatus, renewed.standardError),
              std::pair(0, std::string("identity key created in software\n"
                                       "1 contact is no longer verified: every safety code changed with the new key.\n")));
    const std::string listed = alice.run({"contacts"}).standardOutput;
    EXPECT_EQ(listed.find("  verified\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("bob"), std::string::npos);
    EXPECT_NE(runAs(alice, "work", {"contacts"}).standardOutput.find("  verified\n"), std::string::npos);
    EXPECT_EQ(alice.run({"keygen"}).standardError, "identity key created in software\n");
}

}  // namespace
}  // namespace duoquill::test
