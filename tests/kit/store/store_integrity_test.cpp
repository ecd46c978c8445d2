/*
 * Checks how a store's values become a code that reveals changes, from the encoded bytes to the
 * secret behind the code. IntegrityCanonical turns preference values into one fixed byte string,
 * StoreIntegrity computes and verifies a code over such bytes with a key of the store's own, and
 * an IntegritySecretSource supplies the secret or makes one. The key depends on the secret and the
 * store's name, so changing either, or the encoding, changes the codes. The later tests drive the
 * sources over fake item stores and file systems, where a secret that cannot be used must be left
 * as it is.
 */
#include "kit/store/store_integrity.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "kit/base/hex.h"
#include "kit/crypto/hmac.h"
#include "kit/crypto/scripted_random.h"
#include "kit/store/file_item_store.h"
#include "kit/store/integrity_canonical.h"
#include "tests/support/fake_item_store.h"
#include "tests/support/fault_file_system.h"

namespace qs {
namespace {

using SecretState = StoreIntegrity::SecretState;

Bytes unhex(std::string_view text) { return hexDecode(text).value(); }

PreferenceValue text(std::string v) { return PreferenceValue::text(std::move(v)); }

// ---------------------------------------------------------------------------------------------
// Canonical encoding

struct EncodingCase {
  const char* name;
  std::optional<PreferenceValue> value;
  const char* hex;
};

TEST(IntegrityCanonical, EncodesEachKindAsTagged) {
  PreferenceValue::Map byInsertion;
  byInsertion.emplace("b", PreferenceValue::boolean(true));
  byInsertion.emplace("a", PreferenceValue::boolean(false));
  byInsertion.emplace("ab", PreferenceValue::integer(1));
  PreferenceValue::Map reversed;
  reversed.emplace("ab", PreferenceValue::integer(1));
  reversed.emplace("a", PreferenceValue::boolean(false));
  reversed.emplace("b", PreferenceValue::boolean(true));
  // Tag 44 for a map, the entry count in four bytes, then the entries in key order. A key is its
  // length and bytes without a tag, and its value carries one: 00000002 6162 49 0000000000000001
  // is the key ab with integer 1.
  const char* abHex =
      "44" "00000003"
      "00000001" "61" "4200"
      "00000002" "6162" "49" "0000000000000001"
      "00000001" "62" "4201";

  // The first byte names the kind, which keeps equal-looking values apart: true is 4201, integer 1
  // is 49 and eight bytes, real 1.0 is 46 and its IEEE 754 bits. Lengths are four bytes, high byte
  // first, and count bytes, not characters: the two characters of the second text take three
  // bytes, so its length is 00000003. Integers are eight bytes in two's complement, hence
  // fffffffffffffffe for -2.
  const EncodingCase cases[] = {
      {"absent", std::nullopt, "4e"},
      {"empty text", text(""), "5300000000"},
      {"text as UTF-8 bytes", text("h\xc3\xa9"), "5300000003" "68c3a9"},
      {"true", PreferenceValue::boolean(true), "4201"},
      {"false", PreferenceValue::boolean(false), "4200"},
      {"integer one differs from true", PreferenceValue::integer(1), "49" "0000000000000001"},
      {"negative integer", PreferenceValue::integer(-2), "49" "fffffffffffffffe"},
      {"real one differs from integer one", PreferenceValue::real(1.0), "46" "3ff0000000000000"},
      {"negative zero keeps its sign", PreferenceValue::real(-0.0), "46" "8000000000000000"},
      {"empty bytes", PreferenceValue::bytes({}), "5800000000"},
      {"bytes", PreferenceValue::bytes({0x00, 0xff}), "5800000002" "00ff"},
      {"empty list", PreferenceValue::list({}), "4100000000"},
      {"list in order", PreferenceValue::list({PreferenceValue::integer(1), PreferenceValue::boolean(true)}),
       "4100000002" "49" "0000000000000001" "4201"},
      {"empty map", PreferenceValue::map({}), "4400000000"},
      {"map keys b, a, ab in order a, ab, b", PreferenceValue::map(byInsertion), abHex},
      {"same map inserted in another order", PreferenceValue::map(reversed), abHex},
      {"map keys by unsigned bytes: z before e-acute",
       PreferenceValue::map({{"\xc3\xa9", PreferenceValue::integer(0)}, {"z", PreferenceValue::integer(0)}}),
       "4400000002" "000000017a" "49" "0000000000000000" "00000002c3a9" "49" "0000000000000000"},
      {"nested", PreferenceValue::list({PreferenceValue::map({{"k", text("v")}})}),
       "4100000001" "4400000001" "000000016b" "530000000176"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexDigits(IntegrityCanonical::bytes(c.value ? &*c.value : nullptr)), c.hex) << c.name;
  }
}

TEST(IntegrityCanonical, GroupBytesFollowDeclaredKeyOrderWithAbsentValues) {
  // The declared order is not alphabetical, so a sorted encoding would fail here: hardenedPeers
  // would move to the front.
  const std::vector<std::string> keys{"pairedPeers", "peerPermissions", "hardenedPeers"};
  // Four bytes of key count come first, then for each key its length, its bytes and its value; 4e
  // marks the absent value. The length of pairedPeers is 11, hence 0000000b.
  EXPECT_EQ(hexDigits(IntegrityCanonical::groupBytes(keys, PreferencesStore::Values{})),
            "00000003"
            "0000000b" + hexDigits(ByteView(reinterpret_cast<const std::uint8_t*>("pairedPeers"), 11)) + "4e" +
            "0000000f" + hexDigits(ByteView(reinterpret_cast<const std::uint8_t*>("peerPermissions"), 15)) + "4e" +
            "0000000d" + hexDigits(ByteView(reinterpret_cast<const std::uint8_t*>("hardenedPeers"), 13)) + "4e");

  // A key outside the group does not take part; a value inside it does.
  PreferencesStore::Values values{{"other", PreferenceValue::boolean(true)}};
  EXPECT_EQ(IntegrityCanonical::groupBytes(keys, values), IntegrityCanonical::groupBytes(keys, {}));
  values.emplace("hardenedPeers", PreferenceValue::list({}));
  // An empty list is encoded as 4100000000 and an absent key as 4e, so emptying a list and
  // removing its key give different bytes.
  EXPECT_NE(IntegrityCanonical::groupBytes(keys, values), IntegrityCanonical::groupBytes(keys, {}));
}

// A plain char may be signed, and the byte c3 would then be negative and sort before z. Compared
// unsigned, c3 is 195 and z is 122, so z comes first; when one text begins the other, the shorter
// is less.
TEST(IntegrityCanonical, BytesLessComparesUnsignedBytesThenLength) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"", "a", true},         {"a", "", false},          {"a", "ab", true},  {"ab", "b", true},
      {"b", "ab", false},      {"a", "a", false},         {"z", "\xc3\xa9", true},
      {"\xc3\xa9", "z", false}, {"\x7f", "\x80", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IntegrityCanonical::bytesLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

// ---------------------------------------------------------------------------------------------
// Codes

const Bytes secretA = unhex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0");

TEST(StoreIntegrity, CodeOfOneStoreNeverVerifiesForAnother) {
  StoreIntegrity integrity(secretA);
  const Bytes data = IntegrityCanonical::groupBytes({"securitySettings"}, {});
  auto pairings = integrity.mac("pairings", data);
  auto settings = integrity.mac("settings", data);
  ASSERT_TRUE(pairings && settings);
  EXPECT_EQ(pairings->size(), 32u);
  EXPECT_NE(*pairings, *settings);
  EXPECT_TRUE(integrity.verify("settings", data, *settings));
  EXPECT_FALSE(integrity.verify("pairings", data, *settings));

  Bytes otherData = data;
  // The last byte is the 4e of the absent value and becomes 4f: a single changed bit has to be
  // enough.
  otherData.back() ^= 1;
  EXPECT_FALSE(integrity.verify("settings", otherData, *settings));
  // A code cut to 31 bytes matches in every byte it has, yet must fail, as must an empty one.
  Bytes shortCode(settings->begin(), settings->end() - 1);
  EXPECT_FALSE(integrity.verify("settings", data, shortCode));
  EXPECT_FALSE(integrity.verify("settings", data, {}));

  Bytes otherSecret = secretA;
  otherSecret[0] ^= 1;
  EXPECT_FALSE(StoreIntegrity(otherSecret).verify("settings", data, *settings));
}

struct OracleCase {
  std::string store;
  Bytes data;
};

// One line of hexadecimal code per case, or nothing when python3 cannot be run.
std::optional<std::vector<std::string>> oracleMacs(const Bytes& secret, const std::vector<OracleCase>& cases) {
  std::string command = std::string("python3 '") + QS_TEST_TOOLS + "/integrity_mac.py' 'Quillspan-Integrity-v1:' " +
                        hexDigits(secret);
  // Data is passed as hexadecimal because a command argument cannot hold a zero byte. The quotes
  // keep an empty argument in its place: without them the accessLog case, which has no data, would
  // lose its second argument and shift the pairs after it.
  for (const auto& c : cases) command += " '" + c.store + "' '" + hexDigits(c.data) + "'";
  command += " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::vector<std::string> lines;
  char line[128] = {};
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string out(line);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    lines.push_back(out);
  }
  // A script that ends with an error, or prints too few or too many lines, also gives nothing, so
  // the caller can index the lines by case.
  if (::pclose(pipe) != 0 || lines.size() != cases.size()) return std::nullopt;
  return lines;
}

// The derivation label is part of every stored code; this pins it together with HKDF and HMAC
// against a second implementation.
TEST(StoreIntegrity, CodesMatchAnIndependentImplementation) {
  // Besides the two group encodings, the table has empty data, a store name outside ASCII, and
  // 1000 bytes, which run over many 64-byte SHA-256 blocks.
  const std::vector<OracleCase> cases{
      {"settings", IntegrityCanonical::groupBytes({"securitySettings"}, {})},
      {"pairings", IntegrityCanonical::groupBytes({"pairedPeers", "peerPermissions", "hardenedPeers"}, {})},
      {"accessLog", {}},
      {"caf\xc3\xa9", Bytes(1000, 0x5a)},
  };
  auto expected = oracleMacs(secretA, cases);
  if (!expected) GTEST_SKIP() << "python3 is not available";
  StoreIntegrity integrity(secretA);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto code = integrity.mac(cases[i].store, cases[i].data);
    ASSERT_TRUE(code);
    EXPECT_EQ(hexDigits(*code), (*expected)[i]) << cases[i].store;
    // Stores that compute their own codes from the store's key get the same code.
    auto key = integrity.key(cases[i].store);
    ASSERT_TRUE(key);
    auto own = hmacSha256(*key, cases[i].data);
    ASSERT_TRUE(own);
    EXPECT_EQ(hexDigits(*own), (*expected)[i]) << cases[i].store;
  }
}

TEST(StoreIntegrity, WithoutSecretNothingIsSignedOrVerified) {
  MemoryIntegritySecret source;
  source.unavailable = true;
  StoreIntegrity integrity(source);
  EXPECT_EQ(integrity.secretState(), SecretState::unavailable);
  EXPECT_FALSE(integrity.hasSecret());
  EXPECT_FALSE(integrity.mac("settings", {}));
  EXPECT_FALSE(integrity.key("accessLog"));
  // The code is a genuine one for this store and data, so only the missing secret can make verify
  // refuse it.
  auto realCode = StoreIntegrity(secretA).mac("settings", {});
  EXPECT_FALSE(integrity.verify("settings", {}, *realCode));
}

// ---------------------------------------------------------------------------------------------
// Secret sources

std::string integrityService() { return KeychainIntegritySecret::service(); }

TEST(KeychainIntegritySecret, ServiceIsTheFixedPrefixFollowedByIntegrity) {
  EXPECT_EQ(integrityService(), std::string(itemServicePrefix) + ".integrity");
}

TEST(KeychainIntegritySecret, SecretStateFollowsTheItem) {
  struct Case {
    const char* name;
    // No value means there is no item; an empty Bytes means an item that holds nothing. The first
    // leads to a new secret, the second is unavailable.
    std::optional<Bytes> item;
    bool unavailable;
    bool refusesWrites;
    bool randomFails;
    SecretState state;
    // Counts attempts, so a refused write is 1 and not 0.
    int writes;
  } cases[] = {
      {"32-byte item is used", secretA, false, false, false, SecretState::existing, 0},
      {"16-byte item is unavailable and left alone", Bytes(16, 7), false, false, false, SecretState::unavailable, 0},
      {"33-byte item is unavailable", Bytes(33, 7), false, false, false, SecretState::unavailable, 0},
      {"empty item is unavailable", Bytes{}, false, false, false, SecretState::unavailable, 0},
      {"no item: one is created", std::nullopt, false, false, false, SecretState::created, 1},
      {"no item and writes refused", std::nullopt, false, true, false, SecretState::unavailable, 1},
      {"unreadable store is never written", std::nullopt, true, false, false, SecretState::unavailable, 0},
      {"unreadable store holding a secret", secretA, true, false, false, SecretState::unavailable, 0},
      {"no item and the random source fails", std::nullopt, false, false, true, SecretState::unavailable, 0},
  };
  // A secret is made only when the store answers that no item exists. An item of the wrong length
  // or a store that cannot be read is never written over, since a new secret would make codes
  // signed with the old one fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto items = std::make_shared<FakeItemStore>();
    if (c.item) items->put(integrityService(), "host", *c.item);
    items->setUnavailable(c.unavailable);
    items->setRefusesWrites(c.refusesWrites);
    ScriptedRandom failing(Bytes{});
    ScriptedRandom random(Bytes(64, 0x42));
    KeychainIntegritySecret source(items, "host", c.randomFails ? static_cast<RandomSource&>(failing) : random);

    StoreIntegrity integrity(source);
    EXPECT_EQ(integrity.secretState(), c.state);
    EXPECT_EQ(integrity.hasSecret(), c.state != SecretState::unavailable);
    EXPECT_EQ(items->writes(), c.writes);
    if (c.state != SecretState::created) {
      // get looks past setUnavailable, so the unreadable store can be shown still to hold its
      // secret.
      EXPECT_EQ(items->get(integrityService(), "host"), c.item);
    } else {
      const auto stored = items->get(integrityService(), "host");
      ASSERT_TRUE(stored);
      EXPECT_EQ(*stored, Bytes(32, 0x42));
      // Equal codes show that the secret in use is the one that was stored; otherwise codes made
      // now could not be verified after the next load.
      EXPECT_EQ(integrity.mac("settings", {}), StoreIntegrity(*stored).mac("settings", {}));
    }
    if (c.state == SecretState::existing) {
      EXPECT_EQ(integrity.mac("settings", {}), StoreIntegrity(*c.item).mac("settings", {}));
    }
  }
}

TEST(KeychainIntegritySecret, AccountsAreSeparate) {
  auto items = std::make_shared<FakeItemStore>();
  items->put(integrityService(), "host", secretA);
  KeychainIntegritySecret other(items, "client");
  EXPECT_EQ(other.load(), IntegritySecretLookup::missing());
  KeychainIntegritySecret host(items, "host");
  EXPECT_EQ(host.load(), IntegritySecretLookup::found(secretA));
}

TEST(FileIntegritySecret, SecretStateFollowsTheFile) {
  const std::string path = "/home/u/.local/share/quillspan/integrity";
  struct Case {
    const char* name;
    std::optional<Bytes> file;
    bool unreadable;
    SecretState state;
  } cases[] = {
      {"32-byte file is used", secretA, false, SecretState::existing},
      {"16-byte file is unavailable and left alone", Bytes(16, 1), false, SecretState::unavailable},
      {"empty file is unavailable", Bytes{}, false, SecretState::unavailable},
      {"unreadable file is unavailable", secretA, true, SecretState::unavailable},
      {"no file: one is created with its folders", std::nullopt, false, SecretState::created},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = std::make_shared<FaultFileSystem>();
    // Mode 0644 does not keep an existing secret from being used; only a file made here is
    // expected to get 0600.
    if (c.file) files->putFile(path, *c.file, 0644);
    files->setUnreadable(path, c.unreadable);
    ScriptedRandom random(Bytes(32, 0x17));
    FileIntegritySecret source(path, files, random);
    StoreIntegrity integrity(source);
    EXPECT_EQ(integrity.secretState(), c.state);
    if (c.state == SecretState::created) {
      EXPECT_EQ(files->fileBytes(path), Bytes(32, 0x17));
      EXPECT_EQ(files->fileMode(path), 0600u);
      // A single name in the folder shows that creation leaves no temporary file behind.
      EXPECT_EQ(files->filesIn("/home/u/.local/share/quillspan"), std::vector<std::string>{"integrity"});
    } else {
      EXPECT_EQ(files->fileBytes(path), c.file);
    }
  }
}

TEST(MemoryIntegritySecret, FollowsItsFields) {
  MemoryIntegritySecret empty;
  StoreIntegrity created(empty);
  EXPECT_EQ(created.secretState(), SecretState::created);
  ASSERT_TRUE(empty.secret);
  EXPECT_EQ(empty.secret->size(), 32u);
  EXPECT_EQ(StoreIntegrity(empty).secretState(), SecretState::existing);

  // No length check in memory: a short secret is still found.
  MemoryIntegritySecret shortOne(SecretBytes(Bytes(16, 3)));
  EXPECT_EQ(StoreIntegrity(shortOne).secretState(), SecretState::existing);

  MemoryIntegritySecret locked;
  locked.unavailable = true;
  EXPECT_EQ(StoreIntegrity(locked).secretState(), SecretState::unavailable);
  EXPECT_FALSE(locked.secret);
}

// A crash while the secret is being made must never leave a secret that is there but unusable:
// that would be unavailable, and never replaced, for good.
TEST(IntegritySecretCreation, CrashAtAnyStepLeavesNoSecretOrTheWholeOne) {
  const std::string folder = "/home/u/.local/share/quillspan/items";
  for (const bool viaItems : {false, true}) {
    for (const auto cut : {FaultFileSystem::PowerCut::syncedOnly, FaultFileSystem::PowerCut::allEntries}) {
      // The crash is moved one step further on each round until a run finishes without reaching
      // it, so the steps need not be counted here. Each round starts with a new file system.
      for (int stop = 1;; ++stop) {
        SCOPED_TRACE(std::string(viaItems ? "item store" : "file") + ", stop at step " + std::to_string(stop) +
                     (cut == FaultFileSystem::PowerCut::syncedOnly ? ", synced entries only" : ", all entries"));
        auto files = std::make_shared<FaultFileSystem>();
        // Only the home folder exists, so making the folders below it is part of the steps a crash
        // can hit.
        files->addDirectories("/home/u");
        auto items = std::make_shared<FileItemStore>(folder, files);
        auto makeSource = [&](RandomSource& random) -> std::unique_ptr<IntegritySecretSource> {
          if (viaItems) return std::make_unique<KeychainIntegritySecret>(items, "host", random);
          return std::make_unique<FileIntegritySecret>(folder + "/secret", files, random);
        };
        // Two different fillings tell the makers apart: a1 bytes come from the run that was cut
        // off, b2 bytes could only come from the second source.
        ScriptedRandom first(Bytes(32, 0xa1));
        files->stopAtStep(stop);
        // Building StoreIntegrity does the work, loading and, if nothing is there, creating; the
        // object is dropped at once and only its state is kept.
        const SecretState firstState = StoreIntegrity(*makeSource(first)).secretState();
        const bool reachedStop = files->stopped();
        files->powerCut(cut);

        ScriptedRandom second(Bytes(32, 0xb2));
        auto source = makeSource(second);
        // load only looks and makes nothing: missing is an allowed outcome, as the next start can
        // then create a secret, but unavailable is not.
        const IntegritySecretLookup after = source->load();
        EXPECT_NE(after.status, IntegritySecretLookup::Status::unavailable);
        if (after.status == IntegritySecretLookup::Status::found) {
          EXPECT_EQ(after, IntegritySecretLookup::found(Bytes(32, 0xa1)));
        }
        if (firstState == SecretState::created) {
          // Reported as made: it must have survived.
          EXPECT_EQ(after, IntegritySecretLookup::found(Bytes(32, 0xa1)));
        }
        // The whole creation ran without a stop, so it must have succeeded, and no later stop
        // remains to be tried.
        if (!reachedStop) {
          EXPECT_EQ(firstState, SecretState::created);
          break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qs
