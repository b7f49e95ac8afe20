/*
 * Signs manifests and expects verification to accept only the exact signed bytes under the trusted
 * key. SignManifest writes the manifest's text and adds one signature line; VerifiedText checks
 * that line and gives the text back, and VerifyManifest also parses it. The later tests cover the
 * keys themselves: PEM texts that must be refused, and keys and signatures exchanged with the
 * openssl command, which are skipped where it is not installed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ManifestFixture.h"
#include "mirror/ManifestText.h"
#include "mirror/SignedManifest.h"
#include "mirror/SigningKeyFiles.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using test::SampleManifest;
using test::TTempFolder;

// The message of the refusal, or "" when the text verified and parsed.
std::string RefusalOf(std::string_view signedText, const TVerifyKey& key) {
  try {
    VerifyManifest(signedText, key);
  } catch (const TManifestError& error) {
    return error.what();
  }
  return "";
}

constexpr const char* kOpenSsl = "/usr/bin/openssl";

// The exit code of `openssl ARGS…`.
int OpenSsl(std::vector<std::string> args) {
  args.insert(args.begin(), kOpenSsl);
  test::TChildProcess child(args);
  const std::optional<int> status = child.Wait(30s);
  // A child that gives no status within 30 seconds fails the test here. The -1 alone would not do,
  // since some callers expect a code other than 0.
  EXPECT_TRUE(status.has_value()) << child.Output();
  return status.value_or(-1);
}

std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

class SignedManifest : public ::testing::Test {
 protected:
  // The order of these members matters: they are initialised as declared, and both Trusted and
  // Signed are made from Key. Each test gets a new key.
  const TSigningKey Key = TSigningKey::Generate();
  const TVerifyKey Trusted = Key.PublicKey();
  const std::string Signed = SignManifest(SampleManifest(), Key);
};

TEST_F(SignedManifest, IsTheTextAndOneSignatureLine) {
  const std::string text = WriteManifest(SampleManifest());
  // An ASSERT, because the substr below that starts at text.size() would throw if Signed were
  // shorter than the text.
  ASSERT_EQ(Signed.size(), text.size() + kSignatureLineBytes);
  EXPECT_EQ(Signed.substr(0, text.size()), text);
  // "signature ed25519 " is 18 characters, the key id 16, and one space follows. The signature's
  // hex digits and an LF fill the rest of the line.
  EXPECT_EQ(Signed.substr(text.size(), 18 + 16 + 1), "signature ed25519 " + Trusted.KeyId() + " ");
  EXPECT_EQ(VerifyManifest(Signed, Trusted), SampleManifest());
  EXPECT_EQ(VerifiedText(Signed, Trusted), text);
}

// An attacker between the servers changes one byte, wherever it is: in the list,
// an entry's digest, the rollout, the signature itself.
TEST_F(SignedManifest, EveryFlippedByteIsRefused) {
  for (size_t at = 0; at < Signed.size(); ++at) {
    std::string altered = Signed;
    // Flipping the lowest bit often leaves a well-formed text: '2' becomes '3', a digit still.
    // Such a change has to be caught by the signature and not by the syntax.
    altered[at] = static_cast<char>(altered[at] ^ 0x01);
    EXPECT_NE(RefusalOf(altered, Trusted), "") << "byte " << at;
  }
}

TEST_F(SignedManifest, AnotherKeysManifestIsRefusedNamingBothKeys) {
  const TSigningKey other = TSigningKey::Generate();
  const std::string refusal = RefusalOf(SignManifest(SampleManifest(), other), Trusted);
  EXPECT_NE(refusal.find("signed by key " + other.PublicKey().KeyId()), std::string::npos)
      << refusal;
  EXPECT_NE(refusal.find(Trusted.KeyId()), std::string::npos) << refusal;
  // The key id is a name, not a proof: another key's signature under the trusted id.
  std::string forged = SignManifest(SampleManifest(), other);
  // The id starts 18 characters into the signature line, and 16 characters replace 16, so the line
  // keeps its length. With the trusted id in place the refusal must come from checking the
  // signature itself.
  forged.replace(forged.size() - kSignatureLineBytes + 18, 16, Trusted.KeyId());
  EXPECT_NE(RefusalOf(forged, Trusted).find("does not verify"), std::string::npos);
}

TEST_F(SignedManifest, CutOrLengthenedTextIsRefused) {
  const size_t textBytes = Signed.size() - kSignatureLineBytes;
  std::vector<std::string> altered;
  // From the end, these cuts take the last LF; a hex digit with it; the LF and 64 digits, half of
  // the signature; all of the line but its first letter; the whole line, leaving the bare text;
  // and the line together with "end" and its LF.
  for (const size_t cut : {size_t{1}, size_t{2}, size_t{65}, kSignatureLineBytes - 1,
                           kSignatureLineBytes, kSignatureLineBytes + 4}) {
    altered.push_back(Signed.substr(0, Signed.size() - cut));
  }
  // A byte taken out of the text, or added, the signature line kept.
  for (const size_t at : {size_t{0}, textBytes / 2, textBytes - 5, textBytes - 1}) {
    // Signed is copied before each change, so the alterations do not add up. The offset textBytes
    // - 5 is the LF just before the "end" line, and textBytes - 1 is the LF that closes it.
    altered.push_back(std::string(Signed).erase(at, 1));
    altered.push_back(std::string(Signed).insert(at, 1, '\n'));
  }
  altered.push_back(Signed + "\n");
  altered.push_back(Signed.substr(textBytes));
  altered.push_back("");
  for (const std::string& text : altered) EXPECT_NE(RefusalOf(text, Trusted), "") << text.size();
}

// A good signature makes no text a manifest: the signed bytes are parsed as
// strictly as any.
TEST_F(SignedManifest, SignedGarbageIsStillRefused) {
  const std::string garbage = "zelvane-manifest 1\nserial 1\n";
  std::string signedText = garbage;
  // The first 35 characters of a good signature line, label, key id and space, fit any text signed
  // with the same key.
  signedText += Signed.substr(Signed.size() - kSignatureLineBytes, 18 + 16 + 1);
  for (const char c : Key.Sign(garbage)) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Two hex digits for each byte, the high half first: 0xA5 gives "a5". The cast is needed where
    // char is signed, as shifting a negative value would give a negative index.
    signedText += {kHex[static_cast<unsigned char>(c) >> 4], kHex[c & 0xF]};
  }
  signedText += '\n';
  EXPECT_EQ(VerifiedText(signedText, Trusted), garbage);
  EXPECT_NE(RefusalOf(signedText, Trusted).find("line 3"), std::string::npos)
      << RefusalOf(signedText, Trusted);
}

TEST(SigningKey, RefusesTextsThatAreNoEd25519Key) {
  const TSigningKey key = TSigningKey::Generate();
  const std::string publicPem = key.PublicKey().PublicPem();
  std::string privatePem = key.PrivatePem();
  EXPECT_THROW(TSigningKey::FromPem(publicPem), std::runtime_error);
  EXPECT_THROW(TVerifyKey::FromPem(privatePem), std::runtime_error);
  EXPECT_THROW(TSigningKey::FromPem("not a key"), std::runtime_error);
  EXPECT_THROW(TVerifyKey::FromPem(""), std::runtime_error);
  // One byte more than a key file may have.
  EXPECT_THROW(TSigningKey::FromPem(std::string(kMaxKeyFileBytes + 1, '-')), std::runtime_error);
  // One character of the key's body changed breaks its encoding or names another key.
  privatePem[privatePem.find('\n') + 5] ^= 0x01;
  // Both outcomes are allowed, a refusal or a different key; getting the same key id back would
  // mean the change went unnoticed.
  try {
    EXPECT_NE(TSigningKey::FromPem(privatePem).PublicKey().KeyId(), key.PublicKey().KeyId());
  } catch (const std::runtime_error&) {
  }
  TTempFolder tmp;
  try {
    TVerifyKey::LoadPem(tmp / "missing.pem");
    ADD_FAILURE() << "a missing key file was read";
  } catch (const std::runtime_error& error) {
    // The message has to name the path, so that whoever runs the program can tell which file is
    // missing.
    EXPECT_NE(std::string(error.what()).find(tmp / "missing.pem"), std::string::npos);
  }
}

class SigningKeyOpenSsl : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running at all.
    if (!std::filesystem::exists(kOpenSsl)) GTEST_SKIP() << "no " << kOpenSsl;
  }
  TTempFolder Tmp;
};

// Keys made by the openssl command, and signatures checked both ways.
TEST_F(SigningKeyOpenSsl, KeysAndSignaturesAreInterchangeable) {
  const std::string privatePath = Tmp / "key.pem";
  const std::string publicPath = Tmp / "pub.pem";
  ASSERT_EQ(OpenSsl({"genpkey", "-algorithm", "ed25519", "-out", privatePath}), 0);
  ASSERT_EQ(OpenSsl({"pkey", "-in", privatePath, "-pubout", "-out", publicPath}), 0);
  const TSigningKey key = TSigningKey::LoadPem(privatePath);
  const TVerifyKey trusted = TVerifyKey::LoadPem(publicPath);
  EXPECT_EQ(key.PublicKey().KeyId(), trusted.KeyId());
  EXPECT_EQ(key.PublicKey().PublicPem(), FileText(publicPath));

  // Ours signs, openssl verifies; and it does check: a changed text fails.
  const std::string text = WriteManifest(SampleManifest());
  Tmp.Write("text", text);
  Tmp.Write("ours.sig", key.Sign(text));
  // Ed25519 signs the message itself and not a digest made beforehand, hence -rawin. The signature
  // file holds the raw bytes from Sign, not the hex of the signature line.
  EXPECT_EQ(OpenSsl({"pkeyutl", "-verify", "-pubin", "-inkey", publicPath, "-rawin", "-in",
                     Tmp / "text", "-sigfile", Tmp / "ours.sig"}),
            0);
  Tmp.Write("altered", text + " ");
  EXPECT_NE(OpenSsl({"pkeyutl", "-verify", "-pubin", "-inkey", publicPath, "-rawin", "-in",
                     Tmp / "altered", "-sigfile", Tmp / "ours.sig"}),
            0);

  // openssl signs, ours verifies.
  ASSERT_EQ(OpenSsl({"pkeyutl", "-sign", "-inkey", privatePath, "-rawin", "-in", Tmp / "text",
                     "-out", Tmp / "theirs.sig"}),
            0);
  EXPECT_TRUE(trusted.Verify(text, FileText(Tmp / "theirs.sig")));
  EXPECT_FALSE(trusted.Verify(text + " ", FileText(Tmp / "theirs.sig")));
}

// The pair zvud writes is what openssl reads, and its public half is what
// openssl derives from the private one.
TEST_F(SigningKeyOpenSsl, ReadsThePairWeWrite) {
  const TSigningKeyPaths paths = MakeSigningKeyPair(Tmp.Path().string());
  ASSERT_EQ(OpenSsl({"pkey", "-in", paths.Private, "-pubout", "-out", Tmp / "derived.pem"}), 0);
  EXPECT_EQ(FileText(Tmp / "derived.pem"), FileText(paths.Public));
}

TEST_F(SigningKeyOpenSsl, OtherKindsOfKeyAndLockedKeysAreRefused) {
  ASSERT_EQ(OpenSsl({"genpkey", "-algorithm", "x25519", "-out", Tmp / "x25519.pem"}), 0);
  ASSERT_EQ(OpenSsl({"genpkey", "-algorithm", "ed25519", "-aes-256-cbc", "-pass", "pass:secret",
                     "-out", Tmp / "locked.pem"}),
            0);
  // One file is a valid private key of another algorithm; the other is Ed25519 but encrypted, and
  // LoadPem is given no passphrase. Both must be refused with the file's name in the message.
  for (const std::string name : {"x25519.pem", "locked.pem"}) {
    try {
      TSigningKey::LoadPem(Tmp / name);
      ADD_FAILURE() << name << " was taken for a signing key";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(Tmp / name), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace zv
