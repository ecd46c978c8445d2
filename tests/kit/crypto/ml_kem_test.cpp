#include "kit/crypto/ml_kem.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <sys/wait.h>

#include "kit/crypto/hash.h"
#include "kit/crypto/scripted_random.h"
#include "kit/crypto/shake.h"
#include "tests/kit/crypto/vector_files.h"

namespace qs {
namespace {

using testing::forEachWycheproofCase;
using testing::hex;
using testing::toHex;
using testing::WycheproofCase;

Bytes copy(ByteView v) { return Bytes(v.begin(), v.end()); }

// ---- Published vectors.

TEST(MlKem1024, WycheproofKeyGenerationFromSeed) {
  const MlKem1024 kem;
  const int total = forEachWycheproofCase("mlkem_1024_keygen_seed_test.json", [&](const WycheproofCase& c) {
    const auto pair = kem.generateFromSeed(c.bytes("seed"));
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->encapsulationKey, c.bytes("ek"));
    EXPECT_EQ(copy(pair->decapsulationKey), c.bytes("dk"));
  });
  EXPECT_EQ(total, 100);
}

// Valid cases: the seed gives the listed ek, and decapsulating the listed ciphertext gives K (some
// ciphertexts are random, so K is then the implicit-rejection secret). Invalid cases are seeds or
// ciphertexts of the wrong length, which must be refused.
TEST(MlKem1024, WycheproofSeedEncapsulationKeyAndDecapsulation) {
  const MlKem1024 kem;
  forEachWycheproofCase("mlkem_1024_test.json", [&](const WycheproofCase& c) {
    const auto pair = kem.generateFromSeed(c.bytes("seed"));
    if (c.invalid() && c.bytes("seed").size() != MlKem1024::seedSize) {
      EXPECT_FALSE(pair.has_value());
      return;
    }
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->encapsulationKey, c.bytes("ek"));
    const auto shared = kem.decapsulate(pair->decapsulationKey, c.bytes("c"));
    if (c.valid()) {
      ASSERT_TRUE(shared.has_value());
      EXPECT_EQ(copy(*shared), c.bytes("K"));
    } else {
      EXPECT_FALSE(shared.has_value());
    }
  });
}

// Valid: the listed ciphertext and secret for the given m (including keys whose ρ makes the matrix
// sampler reject often). Invalid: keys with a coefficient of q or more, which must be refused.
TEST(MlKem1024, WycheproofEncapsulation) {
  const MlKem1024 kem;
  int refusedKeys = 0;
  forEachWycheproofCase("mlkem_1024_encaps_test.json", [&](const WycheproofCase& c) {
    const auto result = kem.encapsulateWithMessage(c.bytes("ek"), c.bytes("m"));
    if (c.valid()) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->ciphertext, c.bytes("c"));
      EXPECT_EQ(copy(result->sharedSecret), c.bytes("K"));
    } else {
      EXPECT_FALSE(result.has_value());
      EXPECT_FALSE(MlKem1024::encapsulationKeyValid(c.bytes("ek")));
      ++refusedKeys;
    }
  });
  EXPECT_GT(refusedKeys, 100);
}

// Expanded decapsulation keys: wrong lengths and keys whose embedded hash or embedded ek was changed
// must be refused; the valid ones (including ciphertexts with a changed last byte of c1 or c2) give K.
TEST(MlKem1024, WycheproofExpandedKeyDecapsulation) {
  const MlKem1024 kem;
  forEachWycheproofCase("mlkem_1024_semi_expanded_decaps_test.json", [&](const WycheproofCase& c) {
    const auto shared = kem.decapsulate(c.bytes("dk"), c.bytes("c"));
    if (c.valid()) {
      ASSERT_TRUE(shared.has_value());
      EXPECT_EQ(copy(*shared), c.bytes("K"));
    } else {
      EXPECT_FALSE(shared.has_value());
    }
  });
}

// Ciphertexts whose re-encryption differs from them only after a zero byte: a comparison that
// stopped at the zero would accept them. Each line is "name = hex".
TEST(MlKem1024, CctvStrcmpVectorsTakeTheRejectionPath) {
  std::istringstream lines(testing::readText("cctv-mlkem/strcmp-ML-KEM-1024.txt"));
  std::map<std::string, Bytes> fields;
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find(" = ");
    if (eq != std::string::npos) fields[line.substr(0, eq)] = hex(line.substr(eq + 3));
  }
  ASSERT_EQ(fields.size(), 3u);
  const auto shared = MlKem1024().decapsulate(fields.at("dk"), fields.at("c"));
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(copy(*shared), fields.at("K"));
}

std::string gunzip(const std::string& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  EXPECT_NE(file, nullptr) << path;
  if (file == nullptr) return {};
  std::string out;
  char buffer[1 << 16];
  int n = 0;
  while ((n = gzread(file, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(n, 0) << "gzip read error";
  gzclose(file);
  return out;
}

// Every value from q to 2^12 − 1 at positions across every polynomial of the key: each key must be
// refused by the modulus check.
TEST(MlKem1024, CctvModulusVectorsAreAllRefused) {
  std::istringstream lines(gunzip(testing::vectorPath("cctv-mlkem/modulus-ML-KEM-1024.txt.gz")));
  const MlKem1024 kem;
  int keys = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const Bytes ek = hex(line);
    ASSERT_EQ(ek.size(), MlKem1024::encapsulationKeySize);
    EXPECT_FALSE(MlKem1024::encapsulationKeyValid(ek)) << "line " << keys;
    EXPECT_FALSE(kem.encapsulateWithMessage(ek, Bytes(32, 0)).has_value()) << "line " << keys;
    ++keys;
  }
  EXPECT_EQ(keys, 1040);
}

// 10,000 key generations, encapsulations and decapsulations (of the right and of a random
// ciphertext) with inputs from one SHAKE-128 stream, all outputs absorbed into a second SHAKE-128
// whose first 32 bytes are published. The whole input stream is drawn in one call because OpenSSL
// 3.0 squeezes an XOF only once.
TEST(MlKem1024, CctvAccumulatedTenThousandTests) {
  constexpr int tests = 10000;
  constexpr std::size_t perTest = 32 + 32 + 32 + MlKem1024::ciphertextSize;
  const auto stream = shake128({}, tests * perTest);
  ASSERT_TRUE(stream.has_value());
  ASSERT_EQ(toHex(ByteView(*stream).first(16)), "7f9c2ba4e88f827d616045507605853e");

  ScriptedRandom random(*stream);
  const MlKem1024 kem;
  Shake accumulator(ShakeVariant::shake128);
  for (int i = 0; i < tests; ++i) {
    const auto pair = kem.generate(random);  // draws d, then z
    ASSERT_TRUE(pair.has_value()) << i;
    const auto encapsulation = kem.encapsulate(pair->encapsulationKey, random);  // draws m
    ASSERT_TRUE(encapsulation.has_value()) << i;
    const auto decapsulated = kem.decapsulate(pair->decapsulationKey, encapsulation->ciphertext);
    ASSERT_TRUE(decapsulated.has_value()) << i;
    ASSERT_EQ(copy(*decapsulated), copy(encapsulation->sharedSecret)) << i;
    const auto invalidCiphertext = randomBytes(random, MlKem1024::ciphertextSize);
    ASSERT_TRUE(invalidCiphertext.has_value()) << i;
    const auto rejected = kem.decapsulate(pair->decapsulationKey, *invalidCiphertext);
    ASSERT_TRUE(rejected.has_value()) << i;

    accumulator.absorb(pair->encapsulationKey);
    accumulator.absorb(pair->decapsulationKey);
    accumulator.absorb(encapsulation->ciphertext);
    accumulator.absorb(encapsulation->sharedSecret);
    accumulator.absorb(*rejected);
  }
  EXPECT_EQ(random.remaining(), 0u);
  const auto digest = accumulator.squeeze(32);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(toHex(*digest), "e3bf82b013307b2e9d47dde791ff6dfc82e694e6382404abdb948b908b75bad5");
}

// ---- A second implementation: Python's `cryptography` package (tests/tools/mlkem_oracle.py).

struct OracleAnswer {
  Bytes encapsulationKey;
  Bytes decapsulated;
  Bytes ciphertext;
  Bytes shared;
};

// Runs the oracle; absent when python3 or its ML-KEM is missing (exit status 77 or no python3).
std::optional<std::vector<OracleAnswer>> askOracle(const std::vector<std::pair<Bytes, Bytes>>& seedsAndCiphertexts) {
  std::string command = std::string("python3 '") + QS_TEST_TOOLS + "/mlkem_oracle.py'";
  for (const auto& [seed, ciphertext] : seedsAndCiphertexts) {
    command += ' ';
    command += toHex(seed);
    command += ':';
    command += toHex(ciphertext);
  }
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char buffer[8192];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 127) return std::nullopt;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;

  std::vector<OracleAnswer> answers;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::map<std::string, Bytes> fields;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      const auto eq = word.find('=');
      if (eq != std::string::npos) fields[word.substr(0, eq)] = hex(word.substr(eq + 1));
    }
    answers.push_back({fields["ek"], fields["decapsulated"], fields["ciphertext"], fields["shared"]});
  }
  return answers;
}

// Both directions: the same seed gives the same encapsulation key; Python decapsulates our
// ciphertexts (a proper one and a random one, which both sides must reject to the same secret) and
// we decapsulate Python's.
TEST(MlKem1024, AgreesWithPythonCryptography) {
  const MlKem1024 kem;
  const auto seeds = shake128(Bytes{'o', 'r', 'a', 'c', 'l', 'e'}, 4 * MlKem1024::seedSize);
  std::vector<Bytes> seedList = {Bytes(64, 0), Bytes(64, 0xFF)};
  for (std::size_t i = 0; i < 4; ++i) {
    seedList.emplace_back(seeds->begin() + static_cast<std::ptrdiff_t>(i * 64),
                          seeds->begin() + static_cast<std::ptrdiff_t>((i + 1) * 64));
  }

  std::vector<std::pair<Bytes, Bytes>> requests;
  std::vector<Bytes> expectedSecrets;
  std::vector<MlKem1024::KeyPair> pairs;
  for (std::size_t i = 0; i < seedList.size(); ++i) {
    auto pair = kem.generateFromSeed(seedList[i]);
    ASSERT_TRUE(pair.has_value());
    Bytes ciphertext;
    if (i == 1) {
      ciphertext = *shake128(seedList[i], MlKem1024::ciphertextSize);  // not a real encapsulation
      expectedSecrets.push_back(copy(*kem.decapsulate(pair->decapsulationKey, ciphertext)));
    } else {
      auto encapsulation = kem.encapsulate(pair->encapsulationKey);
      ASSERT_TRUE(encapsulation.has_value());
      ciphertext = encapsulation->ciphertext;
      expectedSecrets.push_back(copy(encapsulation->sharedSecret));
    }
    requests.emplace_back(seedList[i], ciphertext);
    pairs.push_back(std::move(*pair));
  }

  const auto answers = askOracle(requests);
  if (!answers) GTEST_SKIP() << "python3 with cryptography's ML-KEM is not available";
  ASSERT_EQ(answers->size(), requests.size());
  for (std::size_t i = 0; i < answers->size(); ++i) {
    SCOPED_TRACE(i);
    const auto& answer = (*answers)[i];
    EXPECT_EQ(answer.encapsulationKey, pairs[i].encapsulationKey);
    EXPECT_EQ(answer.decapsulated, expectedSecrets[i]);
    const auto ours = kem.decapsulate(pairs[i].decapsulationKey, answer.ciphertext);
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(copy(*ours), answer.shared);
  }
}

// ---- Behaviour beyond the vectors.

class MlKemPair : public ::testing::Test {
 protected:
  void SetUp() override {
    auto generated = kem.generateFromSeed(Bytes(64, 0x17));
    ASSERT_TRUE(generated.has_value());
    pair = std::move(*generated);
    auto encapsulated = kem.encapsulateWithMessage(pair.encapsulationKey, Bytes(32, 0x29));
    ASSERT_TRUE(encapsulated.has_value());
    encapsulation = std::move(*encapsulated);
  }

  Bytes dk() const { return copy(pair.decapsulationKey); }

  MlKem1024 kem;
  MlKem1024::KeyPair pair;
  MlKem1024::Encapsulation encapsulation;
};

// A changed ciphertext is not an error: it yields J(z ‖ c), computed here from z (the last 32
// bytes of dk) independently of the implementation. Changes at each end of c1 and c2.
TEST_F(MlKemPair, AlteredCiphertextYieldsTheImplicitRejectionSecret) {
  const ByteView z = ByteView(pair.decapsulationKey).last(32);
  for (std::size_t at : {std::size_t{0}, std::size_t{1407}, std::size_t{1408}, std::size_t{1567}}) {
    SCOPED_TRACE(at);
    Bytes altered = encapsulation.ciphertext;
    altered[at] ^= 0x01;
    const auto shared = kem.decapsulate(pair.decapsulationKey, altered);
    ASSERT_TRUE(shared.has_value());
    Bytes zc(z.begin(), z.end());
    zc.insert(zc.end(), altered.begin(), altered.end());
    EXPECT_EQ(copy(*shared), *shake256(zc, 32));
    EXPECT_NE(copy(*shared), copy(encapsulation.sharedSecret));
  }
  EXPECT_EQ(copy(*kem.decapsulate(pair.decapsulationKey, encapsulation.ciphertext)), copy(encapsulation.sharedSecret));
}

TEST_F(MlKemPair, InputChecksRefuseBadLengthsAndTamperedKeys) {
  Bytes badHash = dk();
  badHash[1536 + 1568] ^= 1;
  Bytes badEmbeddedKey = dk();
  badEmbeddedKey[1536 + 5] ^= 1;
  struct Case {
    const char* name;
    Bytes decapsulationKey;
    Bytes ciphertext;
  };
  const Case decapsulationCases[] = {
      {"ciphertext one byte short", dk(), Bytes(encapsulation.ciphertext.begin(), encapsulation.ciphertext.end() - 1)},
      {"ciphertext one byte long", dk(), [&] { Bytes c = encapsulation.ciphertext; c.push_back(0); return c; }()},
      {"empty ciphertext", dk(), {}},
      {"key one byte short", [&] { Bytes d = dk(); d.pop_back(); return d; }(), encapsulation.ciphertext},
      {"key one byte long", [&] { Bytes d = dk(); d.push_back(0); return d; }(), encapsulation.ciphertext},
      {"hash of ek changed", badHash, encapsulation.ciphertext},
      {"embedded ek changed", badEmbeddedKey, encapsulation.ciphertext},
  };
  for (const auto& c : decapsulationCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(kem.decapsulate(c.decapsulationKey, c.ciphertext).has_value());
  }
  EXPECT_EQ(MlKem1024::decapsulationKeyValid(badHash), false);
  EXPECT_EQ(MlKem1024::decapsulationKeyValid(dk()), true);

  Bytes ek = pair.encapsulationKey;
  for (std::size_t length : {std::size_t{0}, std::size_t{1567}, std::size_t{1569}}) {
    SCOPED_TRACE(length);
    Bytes resized = ek;
    resized.resize(length);
    EXPECT_FALSE(kem.encapsulateWithMessage(resized, Bytes(32, 0)).has_value());
  }
  EXPECT_FALSE(kem.encapsulateWithMessage(ek, Bytes(31, 0)).has_value());
  // The first coefficient set to q exactly (low 12 bits of the first two bytes): the smallest
  // out-of-range value.
  ek[0] = 0x01;
  ek[1] = static_cast<std::uint8_t>((ek[1] & 0xF0) | 0x0D);
  EXPECT_FALSE(MlKem1024::encapsulationKeyValid(ek));
  ek[0] = 0x00;  // q − 1
  EXPECT_TRUE(MlKem1024::encapsulationKeyValid(ek));
}

TEST_F(MlKemPair, RandomSourceSuppliesSeedAndMessage) {
  Bytes script(96, 0x17);
  std::fill(script.begin() + 64, script.end(), 0x29);
  ScriptedRandom random(script);
  const auto generated = kem.generate(random);
  ASSERT_TRUE(generated.has_value());
  EXPECT_EQ(generated->encapsulationKey, pair.encapsulationKey);
  const auto encapsulated = kem.encapsulate(generated->encapsulationKey, random);
  ASSERT_TRUE(encapsulated.has_value());
  EXPECT_EQ(encapsulated->ciphertext, encapsulation.ciphertext);
  EXPECT_FALSE(kem.generate(random).has_value());
  EXPECT_FALSE(kem.encapsulate(pair.encapsulationKey, random).has_value());
}

TEST(MlKem1024, FreshKeysRoundTripWithTheSystemSource) {
  const MlKem1024 kem;
  const auto a = kem.generate();
  const auto b = kem.generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->encapsulationKey, b->encapsulationKey);
  const auto e = kem.encapsulate(a->encapsulationKey);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(copy(*kem.decapsulate(a->decapsulationKey, e->ciphertext)), copy(e->sharedSecret));
  // The other key cannot open it: it derives its own rejection secret.
  EXPECT_NE(copy(*kem.decapsulate(b->decapsulationKey, e->ciphertext)), copy(e->sharedSecret));
}

// ---- The matrix sampler's XOF.

// Records what the sampler asks for, and gives the real SHAKE-128 output cut to at most `cap` bytes
// on the first request for an input and to `cap` more on each later one: the sampler must keep
// asking for longer outputs and continue where it stopped.
struct ShortXof {
  std::size_t cap;
  // Request lengths per input (as hex).
  std::shared_ptr<std::map<std::string, std::vector<std::size_t>>> requests =
      std::make_shared<std::map<std::string, std::vector<std::size_t>>>();

  std::optional<Bytes> operator()(ByteView input, std::size_t length) const {
    auto& asked = (*requests)[toHex(input)];
    asked.push_back(length);
    auto out = shake128(input, std::min(length, cap * asked.size()));
    return out;
  }
};

TEST(MlKem1024, SamplerAsksAgainForLongerXofOutput) {
  const auto doc = testing::loadJson("wycheproof/mlkem_1024_keygen_seed_test.json");
  const auto& vector = doc.at("testGroups").at(0).at("tests").at(0);
  for (std::size_t cap : {std::size_t{1}, std::size_t{100}, std::size_t{200}}) {
    SCOPED_TRACE(cap);
    ShortXof xof{cap};
    const MlKem1024 kem(xof);
    const auto pair = kem.generateFromSeed(hex(vector.at("seed").get<std::string>()));
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->encapsulationKey, hex(vector.at("ek").get<std::string>()));
    EXPECT_EQ(copy(pair->decapsulationKey), hex(vector.at("dk").get<std::string>()));

    EXPECT_EQ(xof.requests->size(), 16u);  // one input per matrix entry
    for (const auto& [input, lengths] : *xof.requests) {
      ASSERT_GE(lengths.size(), 2u);
      for (std::size_t i = 1; i < lengths.size(); ++i) EXPECT_GT(lengths[i], lengths[i - 1]);
    }

    // Encapsulation and decapsulation expand the same matrix through the same XOF.
    const auto e = kem.encapsulateWithMessage(pair->encapsulationKey, Bytes(32, 5));
    const auto reference = MlKem1024().encapsulateWithMessage(pair->encapsulationKey, Bytes(32, 5));
    ASSERT_TRUE(e && reference);
    EXPECT_EQ(e->ciphertext, reference->ciphertext);
    EXPECT_EQ(copy(*kem.decapsulate(pair->decapsulationKey, e->ciphertext)), copy(reference->sharedSecret));
  }
}

// XOFs that can never complete a polynomial: failing, returning nothing new, or only values of q or
// more. Every operation must fail, and in bounded time.
TEST(MlKem1024, SamplerGivesUpOnAnXofThatNeverCompletes) {
  const auto keys = MlKem1024().generateFromSeed(Bytes(64, 3));
  ASSERT_TRUE(keys.has_value());
  const auto encapsulation = MlKem1024().encapsulateWithMessage(keys->encapsulationKey, Bytes(32, 4));
  struct Case {
    const char* name;
    MlKem1024::Xof xof;
  };
  auto calls = std::make_shared<int>(0);
  const Case cases[] = {
      {"fails", [](ByteView, std::size_t) -> std::optional<Bytes> { return std::nullopt; }},
      {"stops growing", [](ByteView input, std::size_t) { return shake128(input, 300); }},
      {"only rejected values",
       [calls](ByteView, std::size_t length) -> std::optional<Bytes> {
         ++*calls;
         return Bytes(length, 0xFF);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MlKem1024 kem(c.xof);
    EXPECT_FALSE(kem.generateFromSeed(Bytes(64, 3)).has_value());
    EXPECT_FALSE(kem.encapsulateWithMessage(keys->encapsulationKey, Bytes(32, 4)).has_value());
    EXPECT_FALSE(kem.decapsulate(keys->decapsulationKey, encapsulation->ciphertext).has_value());
  }
  EXPECT_LT(*calls, 200);
}

}  // namespace
}  // namespace qs
