/*
 * Checks how an identity is sealed into a blob and opened again, from the byte format up to the
 * cryptography. seal produces a tag and three length-prefixed fields (key reference, ephemeral
 * public key, box); open reads them back, gets the element key through the reference and decrypts
 * the box. The tests take good blobs apart, damage one part and look at the error that open gives.
 * A software element with a scripted owner lets them count and refuse prompts. The last test
 * compares the construction byte for byte with a Python script run as a child process.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <variant>

#include "kit/base/hex.h"
#include "kit/crypto/p256.h"
#include "kit/crypto/scripted_random.h"
#include "kit/identity/sealed_blob.h"
#include "kit/identity/secure_enclave_sealing.h"
#include "kit/identity/software_enclave_sealing.h"

namespace qs {
namespace {

using Kind = IdentityVaultError::Kind;

Bytes unhex(std::string_view text) { return hexDecode(text).value(); }
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes plainOf(const SecretBytes& s) { return Bytes(s.view().begin(), s.view().end()); }

// These 32 bytes fix the box length used in the tests below: a 12-byte nonce, 32 bytes of
// ciphertext and a 16-byte tag make 60.
const Bytes identityBytes = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");

// A software element whose owner answers as told and is counted.
struct Machine {
  // The callback holds this, so a Machine must stay where it was built. The members it touches are
  // declared after sealing and are not yet set while sealing is constructed, so the callback must
  // not run that early. Two machines with the default key count as the same machine; another key
  // makes a foreign one.
  explicit Machine(Bytes key = Bytes(SoftwareEnclaveSealing::machineKeySize, 0x11))
      : sealing(SecretBytes(key), [this](std::string_view reason) {
          ++asked;
          lastReason = std::string(reason);
          return ownerSays;
        }) {}

  SoftwareEnclaveSealing sealing;
  bool ownerSays = true;
  int asked = 0;
  std::string lastReason;
};

// A failed seal is recorded as a test failure but does not stop the test; the caller goes on with
// an empty blob, which reads as an unknown form.
Bytes sealed(IdentitySealing& sealing, ByteView plaintext, bool ownerRequired = false) {
  auto blob = sealing.seal(plaintext, ownerRequired);
  EXPECT_TRUE(blob.ok()) << (blob.ok() ? "" : blob.error().text);
  return blob.ok() ? blob.value() : Bytes{};
}

// Meant for blobs known to be well formed: if read returns a ReadError instead, std::get throws
// std::bad_variant_access.
SealedBlob fields(ByteView blob) { return std::get<SealedBlob>(SealedBlob::read(blob)); }

// ---------------------------------------------------------------------------------------------
// The format

TEST(SealedBlob, ReadsItsFieldsAndIgnoresWhatFollows) {
  const SealedBlob blob{bytesOf("ref"), Bytes(65, 0x04), Bytes(60, 0xee)};
  const Bytes encoded = *blob.encode();
  // The first 12 bytes are the tag (5), the length 0003, the three bytes of the reference and the
  // length 0041, which is 65. Lengths take two bytes, high byte first.
  EXPECT_EQ(hexDigits(ByteView(encoded).first(12)), "5153534531" "0003" "726566" "0041");
  EXPECT_EQ(encoded.size(), 5u + 2 + 3 + 2 + 65 + 2 + 60);
  EXPECT_EQ(fields(encoded), blob);

  Bytes longer = encoded;
  longer.insert(longer.end(), {1, 2, 3});
  EXPECT_EQ(fields(longer), blob);

  const SealedBlob empty{};
  // Empty fields are legal: the tag and three zero lengths, 11 bytes in total.
  EXPECT_EQ(hexDigits(*empty.encode()), "5153534531" "0000" "0000" "0000");
  EXPECT_EQ(fields(*empty.encode()), empty);

  EXPECT_FALSE((SealedBlob{Bytes(SealedBlob::maxFieldSize + 1), {}, {}}.encode()));
  EXPECT_TRUE((SealedBlob{Bytes(SealedBlob::maxFieldSize), {}, {}}.encode()));
}

TEST(SealedBlob, TellsAnUnknownFormFromADamagedOne) {
  using Error = SealedBlob::ReadError;
  // The five tag bytes decide which error comes back. Unless they match exactly, the form is
  // unknown; once they match, a missing or overrunning part is damage. For example, 0,4,1,2,3
  // after the tag claims four bytes and has three, and five zero bytes give two empty fields but
  // just one byte of the third length.
  struct Case {
    const char* name;
    Bytes blob;
    Error error;
  } cases[] = {
      {"empty", {}, Error::unknownForm},
      {"four bytes of the tag", bytesOf("QSSE"), Error::unknownForm},
      {"another version", bytesOf("QSSE2") + Bytes{0, 0, 0, 0, 0, 0}, Error::unknownForm},
      {"lower case", bytesOf("qsse1") + Bytes{0, 0, 0, 0, 0, 0}, Error::unknownForm},
      {"the tag alone", bytesOf("QSSE1"), Error::damaged},
      {"the tag and one byte", bytesOf("QSSE1") + Bytes{0}, Error::damaged},
      {"first field runs past the end", bytesOf("QSSE1") + Bytes{0, 4, 1, 2, 3}, Error::damaged},
      {"second length missing", bytesOf("QSSE1") + Bytes{0, 1, 9}, Error::damaged},
      {"third length cut", bytesOf("QSSE1") + Bytes{0, 0, 0, 0, 0}, Error::damaged},
      {"third field runs past the end", bytesOf("QSSE1") + Bytes{0, 0, 0, 0, 0, 3, 1, 2}, Error::damaged},
  };
  for (const auto& c : cases) {
    const auto read = SealedBlob::read(c.blob);
    ASSERT_TRUE(std::holds_alternative<Error>(read)) << c.name;
    EXPECT_EQ(std::get<Error>(read), c.error) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Sealing and opening with the software element

TEST(SoftwareEnclaveSealing, AnIdentityBlobHasTheDocumentedLengths) {
  Machine machine;
  const Bytes blob = sealed(machine.sealing, identityBytes);
  const SealedBlob parts = fields(blob);
  EXPECT_EQ(parts.keyReference.size(), SoftwareEnclaveSealing::keyReferenceSize);
  EXPECT_EQ(parts.ephemeralPublicKey.size(), 65u);
  // 0x04 marks an uncompressed point: this byte and two 32-byte coordinates make the 65.
  EXPECT_EQ(parts.ephemeralPublicKey[0], 0x04);
  EXPECT_EQ(parts.box.size(), 60u);
  EXPECT_EQ(blob.size(), 5u + 2 + parts.keyReference.size() + 2 + 65 + 2 + 60);
}

TEST(SoftwareEnclaveSealing, OpensWhatItSealedAndEachSealIsNew) {
  Machine machine;
  const Bytes a = sealed(machine.sealing, identityBytes);
  const Bytes b = sealed(machine.sealing, identityBytes);
  // Plaintext and machine are the same, so the differences below must come from fresh randomness
  // in each seal.
  EXPECT_NE(a, b);
  EXPECT_NE(fields(a).ephemeralPublicKey, fields(b).ephemeralPublicKey);
  EXPECT_NE(fields(a).keyReference, fields(b).keyReference);
  for (const Bytes& blob : {a, b}) {
    auto opened = machine.sealing.open(blob, "why");
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(plainOf(opened.value()), identityBytes);
  }
  EXPECT_EQ(machine.asked, 0);

  // The smallest box: no plaintext at all.
  auto empty = machine.sealing.open(sealed(machine.sealing, {}), "");
  // Without plaintext the box is nonce and tag alone, 12 + 16 = 28 bytes, and that must still pass
  // the size check.
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
}

TEST(SoftwareEnclaveSealing, OpeningErrorsNameTheirCause) {
  Machine machine;
  const Bytes good = sealed(machine.sealing, identityBytes);
  SealedBlob shortBox = fields(good);
  // The changed fields are encoded again with matching lengths, so the blob still parses and the
  // error has to come from a check after the format.
  shortBox.box.resize(SecureEnclaveSealing::minimumBoxSize - 1);
  SealedBlob badPoint = fields(good);
  // Byte 64 is the last byte of y. With x unchanged, the altered y no longer satisfies the curve
  // equation.
  badPoint.ephemeralPublicKey[64] ^= 0x01;
  SealedBlob noPoint = fields(good);
  noPoint.ephemeralPublicKey.assign(65, 0);
  Bytes appended = good;
  appended.insert(appended.end(), {0xde, 0xad});
  Machine elsewhere(Bytes(SoftwareEnclaveSealing::machineKeySize, 0x22));
  const Bytes foreign = sealed(elsewhere.sealing, identityBytes);

  // Where the last byte is dropped, the third length still says 60 while 59 bytes remain, so the
  // result is damage and not a short box.
  struct Case {
    const char* name;
    Bytes blob;
    std::optional<std::string_view> error;  // absent: opens to the identity
  } cases[] = {
      {"four bytes", bytesOf("QSSE"), SecureEnclaveSealing::unknownForm},
      {"another tag", bytesOf("QSSE0") + Bytes(good.begin() + 5, good.end()), SecureEnclaveSealing::unknownForm},
      {"tag and a single byte", bytesOf("QSSE1") + Bytes{0}, SecureEnclaveSealing::damaged},
      {"third length runs past the end", Bytes(good.begin(), good.end() - 1), SecureEnclaveSealing::damaged},
      {"extra bytes appended", appended, std::nullopt},
      {"box shorter than nonce and tag", *shortBox.encode(), SecureEnclaveSealing::incorrectParameterSize},
      {"ephemeral key off the curve", *badPoint.encode(), SecureEnclaveSealing::badEphemeralKey},
      {"ephemeral key all zeros", *noPoint.encode(), SecureEnclaveSealing::badEphemeralKey},
      {"sealed on another machine", foreign, SecureEnclaveSealing::keyNotHere},
  };
  for (const auto& c : cases) {
    auto opened = machine.sealing.open(c.blob, "");
    if (!c.error) {
      ASSERT_TRUE(opened.ok()) << c.name;
      EXPECT_EQ(plainOf(opened.value()), identityBytes) << c.name;
      continue;
    }
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error(), IdentityVaultError::failed(*c.error)) << c.name;
  }
}

TEST(SoftwareEnclaveSealing, AChangedByteAnywhereFailsAndIsNeverCancelled) {
  Machine machine;
  const Bytes good = sealed(machine.sealing, identityBytes);
  // The 5 tag bytes and 2 length bytes come before the reference; 2 more length bytes precede each
  // of the other two fields.
  const std::size_t referenceStart = 7;
  const std::size_t ephemeralStart = referenceStart + SoftwareEnclaveSealing::keyReferenceSize + 2;
  const std::size_t boxStart = ephemeralStart + 65 + 2;
  // ephemeralStart - 3 is the last byte of the reference, because two length bytes lie between. In
  // the box, bytes 0 to 11 are the nonce, 12 to 43 the ciphertext and 44 to 59 the tag. The
  // offsets all lie inside fields, not in lengths, so the blob still parses.
  struct Case {
    const char* name;
    std::size_t offset;
  } cases[] = {
      {"key reference flags", referenceStart},
      {"key reference nonce", referenceStart + 1},
      {"wrapped element key", referenceStart + 20},
      {"key reference tag", ephemeralStart - 3},
      {"ephemeral x", ephemeralStart + 1},
      {"box nonce", boxStart},
      {"ciphertext", boxStart + 12},
      {"last ciphertext byte", boxStart + 12 + 31},
      {"tag", good.size() - 1},
  };
  for (const auto& c : cases) {
    Bytes blob = good;
    blob[c.offset] ^= 0x01;
    auto opened = machine.sealing.open(blob, "");
    ASSERT_FALSE(opened.ok()) << c.name;
    // Just the kind is compared, because the text depends on which check notices the change.
    EXPECT_EQ(opened.error().kind, Kind::failed) << c.name;
  }
}

TEST(SoftwareEnclaveSealing, OwnerRequiredBlobsAskTheOwnerWithTheReason) {
  Machine machine;
  const Bytes locked = sealed(machine.sealing, identityBytes, true);
  const Bytes unlocked = sealed(machine.sealing, identityBytes, false);

  machine.ownerSays = false;
  auto refused = machine.sealing.open(locked, "Unlock the identity");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), IdentityVaultError::cancelled());
  EXPECT_EQ(machine.asked, 1);
  EXPECT_EQ(machine.lastReason, "Unlock the identity");

  // The owner would still refuse here, so success and the unchanged count show that an unlocked
  // blob asks nobody.
  EXPECT_TRUE(machine.sealing.open(unlocked, "no prompt").ok());
  EXPECT_EQ(machine.asked, 1);

  machine.ownerSays = true;
  auto allowed = machine.sealing.open(locked, "again");
  ASSERT_TRUE(allowed.ok());
  EXPECT_EQ(plainOf(allowed.value()), identityBytes);
  EXPECT_EQ(machine.asked, 2);
}

TEST(SoftwareEnclaveSealing, NeverAskSealsWithoutTheOwnerAndConfirmsAtOnce) {
  Machine machine;
  machine.ownerSays = false;
  // Set before sealing, because neverAsk overrides the ownerRequired argument at that point: the
  // true passed below does not end up in the blob.
  machine.sealing.neverAsk = true;
  const Bytes blob = sealed(machine.sealing, identityBytes, true);
  EXPECT_TRUE(machine.sealing.confirmOwner("reason").ok());

  // Opened by a sealing of the same machine that would ask: the key itself does not demand the owner.
  Machine same;
  // The same default machine key lets this one use the reference. Its owner refuses, so a blob
  // that demanded the owner would come back as cancelled.
  same.ownerSays = false;
  auto opened = same.sealing.open(blob, "");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(plainOf(opened.value()), identityBytes);
  EXPECT_EQ(machine.asked + same.asked, 0);
}

TEST(SoftwareEnclaveSealing, OwnerCheckAndConfirmation) {
  Machine machine;
  EXPECT_EQ(machine.sealing.ownerCheck(), OwnerCheck::of(OwnerCheck::Kind::passcode));
  EXPECT_TRUE(machine.sealing.confirmOwner("Turn the lock on").ok());
  EXPECT_EQ(machine.lastReason, "Turn the lock on");
  machine.ownerSays = false;
  EXPECT_EQ(machine.sealing.confirmOwner("x").error(), IdentityVaultError::cancelled());

  // No callback is given, so there is nobody to ask. Sealing with the owner required still works,
  // but confirming and opening such a blob both end as cancelled.
  SoftwareEnclaveSealing nobody(SecretBytes(Bytes(32, 1)));
  EXPECT_EQ(nobody.ownerCheck(), OwnerCheck::unavailable(SecureEnclaveSealing::noLoginPassword));
  EXPECT_EQ(nobody.confirmOwner("x").error(), IdentityVaultError::cancelled());
  // An owner-locked blob cannot be opened when nobody can be asked.
  EXPECT_EQ(nobody.open(sealed(nobody, identityBytes, true), "").error(), IdentityVaultError::cancelled());
}

// ---------------------------------------------------------------------------------------------
// This machine: no secure element

TEST(SecureEnclaveSealing, WithoutASecureElementNothingIsSealedOrOpened) {
  SecureEnclaveSealing none;
  EXPECT_FALSE(none.isAvailable());
  EXPECT_EQ(none.ownerCheck(), OwnerCheck::unavailable("This device has no Secure Enclave."));
  auto blob = none.seal(identityBytes, false);
  ASSERT_FALSE(blob.ok());
  EXPECT_EQ(blob.error(), IdentityVaultError::failed("The Secure Enclave key could not be set up."));

  Machine machine;
  // The form is checked before the key is looked for: a whole blob gives keyNotHere, while a bad
  // tag or a cut length gives its own error.
  EXPECT_EQ(none.open(sealed(machine.sealing, identityBytes), "").error(),
            IdentityVaultError::failed(SecureEnclaveSealing::keyNotHere));
  EXPECT_EQ(none.open(bytesOf("QSSE"), "").error(),
            IdentityVaultError::failed("The stored identity has an unknown form."));
  EXPECT_EQ(none.open(bytesOf("QSSE1") + Bytes{7}, "").error(),
            IdentityVaultError::failed("The stored identity is damaged."));

  EXPECT_EQ(none.confirmOwner("x").error(), IdentityVaultError::cancelled());
  // With neverAsk set, confirmation succeeds even without an element.
  none.neverAsk = true;
  EXPECT_TRUE(none.confirmOwner("x").ok());
}

// ---------------------------------------------------------------------------------------------
// The construction against an independent implementation

std::optional<std::string> oracle(const std::string& arguments) {
  // The shell splits this line, so a value with spaces has to arrive already quoted, as the label
  // does. Stderr is dropped because the exit status tells of failure.
  const std::string command =
      std::string("python3 '") + QS_TEST_TOOLS + "/sealed_identity.py' " + arguments + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  // A missing interpreter and an uncaught Python error both end here, and output already read is
  // thrown away.
  if (::pclose(pipe) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(SecureEnclaveSealing, ConstructionMatchesAnIndependentImplementation) {
  const Bytes elementScalar = unhex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  const Bytes ephemeralScalar = unhex("0000000000000000000000000000000000000000000000000000000000000005");
  const Bytes nonce = unhex("000102030405060708090a0b");
  const Bytes reference = bytesOf("element-key-reference");
  const auto element = P256PrivateKey::fromRaw(elementScalar);
  ASSERT_TRUE(element);
  const std::string label(SecureEnclaveSealing::derivationLabel);

  // sealTo draws the 32-byte ephemeral scalar first and the 12-byte nonce second; another order
  // would give another blob and break the comparison.
  ScriptedRandom random(ephemeralScalar + nonce);
  auto blob = SecureEnclaveSealing::sealTo(element->publicKey(), reference, identityBytes, random);
  ASSERT_TRUE(blob.ok());
  const auto expected = oracle("seal '" + label + "' " + hexDigits(element->publicKey().x963()) + " " +
                               hexDigits(reference) + " " + hexDigits(ephemeralScalar) + " " + hexDigits(nonce) +
                               " " + hexDigits(identityBytes));
  // Skipping leaves the test here, so the round trip below also goes unchecked without Python.
  // Past this point, an oracle that returns nothing is a failure.
  if (!expected) GTEST_SKIP() << "python3 with the cryptography package is not available";
  EXPECT_EQ(hexDigits(blob.value()), *expected);

  // And the other way round, with a blob of random keys sealed here and opened there.
  auto fresh = SecureEnclaveSealing::sealTo(element->publicKey(), reference, identityBytes);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(oracle("open '" + label + "' " + hexDigits(elementScalar) + " " + hexDigits(fresh.value())),
            hexDigits(identityBytes));
  // The private key is passed in directly, so the reference, mere text here, need not lead to a
  // key.
  auto opened = SecureEnclaveSealing::openWith(*element, fields(fresh.value()));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(plainOf(opened.value()), identityBytes);
}

}  // namespace
}  // namespace qs
