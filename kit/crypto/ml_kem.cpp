#include "kit/crypto/ml_kem.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "kit/crypto/hash.h"
#include "kit/crypto/hmac.h"
#include "kit/crypto/shake.h"

namespace qs {
namespace {

// Parameters of ML-KEM-1024.
constexpr int n = 256;
constexpr int k = 4;
constexpr int q = 3329;
constexpr int du = 11;
constexpr int dv = 5;
constexpr std::size_t polyBytes = 384;                       // ByteEncode12 of one polynomial
constexpr std::size_t pkeKeyBytes = k * polyBytes;           // 1536: ek_PKE without ρ, and dk_PKE
constexpr std::size_t c1Bytes = k * n * du / 8;              // 1408
constexpr std::size_t c2Bytes = n * dv / 8;                  // 160
constexpr std::size_t prfBytes = 64 * 2;                     // PRF output for η = 2
constexpr std::size_t xofBlock = 168;                        // SHAKE-128 rate
constexpr std::size_t xofFirstDraw = 3 * xofBlock;
// A real XOF needs more than this with a probability far below 2^-1000; the bound only stops an
// XOF that never yields enough usable bytes.
constexpr std::size_t xofLimit = 64 * xofBlock;

static_assert(pkeKeyBytes + 32 == MlKem1024::encapsulationKeySize);
static_assert(2 * pkeKeyBytes + 96 == MlKem1024::decapsulationKeySize);
static_assert(c1Bytes + c2Bytes == MlKem1024::ciphertextSize);

using Poly = std::array<std::int16_t, n>;
using PolyVec = std::array<Poly, k>;
using Matrix = std::array<PolyVec, k>;

// Holds a secret value and wipes it when it goes out of scope.
template <typename T>
struct Wiped {
  T value{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { secureWipe(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof(value))); }
};

// Keeps the compiler from turning a mask back into a branch.
std::uint8_t valueBarrier(std::uint8_t v) {
  __asm__("" : "+r"(v));
  return v;
}

// ---- Arithmetic modulo q, in the Montgomery domain with R = 2^16 where noted.

constexpr std::int16_t qInverse = -3327;  // q^-1 mod 2^16, as a signed value

// a · R^-1 mod q, for |a| < q · 2^15; the result lies in (−q, q).
constexpr std::int16_t montgomeryReduce(std::int32_t a) {
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * qInverse);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * q) >> 16);
}

constexpr std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  return montgomeryReduce(static_cast<std::int32_t>(a) * b);
}

// The representative of a mod q in [−(q−1)/2, (q−1)/2], by multiplication and shift only.
constexpr std::int16_t barrettReduce(std::int16_t a) {
  constexpr std::int32_t v = ((1 << 26) + q / 2) / q;
  const auto t = static_cast<std::int16_t>((v * a + (1 << 25)) >> 26);
  return static_cast<std::int16_t>(a - t * q);
}

// Maps (−q, q) to [0, q) without a branch.
constexpr std::int16_t addQIfNegative(std::int16_t a) {
  return static_cast<std::int16_t>(a + ((a >> 15) & q));
}

// Maps [0, 2q) to [0, q) without a branch.
constexpr std::int16_t subtractQIfAbove(std::int16_t a) {
  return addQIfNegative(static_cast<std::int16_t>(a - q));
}

constexpr int bitReverse7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// ζ^BitRev7(i) · R mod q for ζ = 17, centred; index 0 is unused by the transforms.
constexpr std::array<std::int16_t, 128> zetas = [] {
  std::array<std::int16_t, 128> table{};
  for (int i = 0; i < 128; ++i) {
    std::int64_t power = 1;
    for (int e = 0; e < bitReverse7(i); ++e) power = power * 17 % q;
    std::int64_t value = power * (1 << 16) % q;
    if (value > q / 2) value -= q;
    table[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(value);
  }
  return table;
}();

constexpr std::int16_t montgomeryRSquared = static_cast<std::int16_t>((1ull << 32) % q);  // 1353
constexpr std::int16_t inverseNttScale = 1441;  // R^2 / 128 mod q

// FIPS 203 Algorithm 9. Input coefficients of magnitude at most q; output reduced.
void ntt(Poly& f) {
  std::size_t i = 1;
  for (std::size_t len = 128; len >= 2; len /= 2) {
    for (std::size_t start = 0; start < n; start += 2 * len) {
      const std::int16_t zeta = zetas[i++];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::int16_t t = fqmul(zeta, f[j + len]);
        f[j + len] = static_cast<std::int16_t>(f[j] - t);
        f[j] = static_cast<std::int16_t>(f[j] + t);
      }
    }
  }
  for (auto& c : f) c = barrettReduce(c);
}

// FIPS 203 Algorithm 10, with the final scaling also removing the R^-1 that innerProduct leaves.
void inverseNtt(Poly& f) {
  std::size_t i = 127;
  for (std::size_t len = 2; len <= 128; len *= 2) {
    for (std::size_t start = 0; start < n; start += 2 * len) {
      const std::int16_t zeta = zetas[i--];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::int16_t t = f[j];
        f[j] = barrettReduce(static_cast<std::int16_t>(t + f[j + len]));
        f[j + len] = fqmul(zeta, static_cast<std::int16_t>(f[j + len] - t));
      }
    }
  }
  for (auto& c : f) c = fqmul(c, inverseNttScale);
}

// Σ_j a[j] ∘ b[j] · R^-1 (FIPS 203 Algorithms 11 and 12, summed over the vector). The products are
// summed unreduced and reduced once per coefficient: with inputs below q in magnitude each of the four
// terms is below 2q², so the sum stays below the q · 2^15 that montgomeryReduce accepts.
void innerProduct(Poly& out, const PolyVec& a, const PolyVec& b) {
  for (std::size_t i = 0; i < n / 4; ++i) {
    const std::int16_t zeta = zetas[64 + i];
    for (std::size_t half = 0; half < 2; ++half) {
      const std::size_t at = 4 * i + 2 * half;
      const std::int32_t gamma = half == 0 ? zeta : -zeta;
      std::int32_t c0 = 0;
      std::int32_t c1 = 0;
      for (std::size_t j = 0; j < k; ++j) {
        const std::int32_t a0 = a[j][at], a1 = a[j][at + 1];
        const std::int32_t b0 = b[j][at], b1 = b[j][at + 1];
        c0 += fqmul(static_cast<std::int16_t>(a1), static_cast<std::int16_t>(b1)) * gamma + a0 * b0;
        c1 += a0 * b1 + a1 * b0;
      }
      out[at] = montgomeryReduce(c0);
      out[at + 1] = montgomeryReduce(c1);
    }
  }
}

void reduceToPositive(Poly& f) {
  for (auto& c : f) c = addQIfNegative(barrettReduce(c));
}

// ---- Compression and encoding (FIPS 203 section 4.2.1).

// round(2^d / q · x) mod 2^d for x in [0, q): the division by q is a multiplication by
// ceil(2^36 / q) and a shift, exact for every numerator below 2^24.
constexpr std::uint64_t compressMultiplier = (std::uint64_t{1} << 36) / q + 1;

constexpr std::uint16_t compress(std::int16_t x, int d) {
  const std::uint64_t numerator = (static_cast<std::uint64_t>(static_cast<std::uint16_t>(x)) << d) + (q - 1) / 2;
  return static_cast<std::uint16_t>(((numerator * compressMultiplier) >> 36) & ((1u << d) - 1));
}

// round(q / 2^d · y).
constexpr std::int16_t decompress(std::uint16_t y, int d) {
  return static_cast<std::int16_t>((static_cast<std::uint32_t>(y) * q + (1u << (d - 1))) >> d);
}

// ByteEncode_d of 256 values below 2^d, least significant bit first.
void byteEncode(const std::array<std::uint16_t, n>& values, int d, std::uint8_t* out) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc |= static_cast<std::uint32_t>(values[i]) << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// ByteDecode_d without the reduction mod q that d = 12 adds.
void byteDecode(const std::uint8_t* in, int d, std::array<std::uint16_t, n>& values) {
  std::uint32_t acc = 0;
  int bits = 0;
  const std::uint32_t mask = (1u << d) - 1;
  for (std::size_t i = 0; i < n; ++i) {
    while (bits < d) {
      acc |= static_cast<std::uint32_t>(*in++) << bits;
      bits += 8;
    }
    values[i] = static_cast<std::uint16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
}

// ByteEncode_12 of a polynomial with coefficients in [0, q).
void encodePoly12(const Poly& f, std::uint8_t* out) {
  Wiped<std::array<std::uint16_t, n>> values;
  for (std::size_t i = 0; i < n; ++i) values.value[i] = static_cast<std::uint16_t>(f[i]);
  byteEncode(values.value, 12, out);
}

// ByteDecode_12: twelve-bit values reduced mod q (below 2q, so one conditional subtraction).
void decodePoly12(const std::uint8_t* in, Poly& f) {
  Wiped<std::array<std::uint16_t, n>> values;
  byteDecode(in, 12, values.value);
  for (std::size_t i = 0; i < n; ++i) f[i] = subtractQIfAbove(static_cast<std::int16_t>(values.value[i]));
}

void compressAndEncode(const Poly& f, int d, std::uint8_t* out) {
  Wiped<std::array<std::uint16_t, n>> values;
  for (std::size_t i = 0; i < n; ++i) values.value[i] = compress(f[i], d);
  byteEncode(values.value, d, out);
}

void decodeAndDecompress(const std::uint8_t* in, int d, Poly& f) {
  Wiped<std::array<std::uint16_t, n>> values;
  byteDecode(in, d, values.value);
  for (std::size_t i = 0; i < n; ++i) f[i] = decompress(values.value[i], d);
}

// ---- Sampling (FIPS 203 section 4.2.2).

// Algorithm 7 over the XOF of ρ ‖ j ‖ i. The stream is public, so rejection may branch on it.
bool sampleNtt(const MlKem1024::Xof& xof, ByteView seed, Poly& out) {
  Bytes stream;
  std::size_t request = xofFirstDraw;
  std::size_t offset = 0;
  std::size_t count = 0;
  while (count < n) {
    if (offset + 3 > stream.size()) {
      // Each answer must bring new bytes; the stream so far is its prefix, so sampling goes on at
      // `offset`.
      if (stream.size() >= xofLimit) return false;
      auto longer = xof(seed, request);
      if (!longer || longer->size() <= stream.size()) return false;
      stream = std::move(*longer);
      request = std::max(request, stream.size()) + 2 * xofBlock;
      continue;
    }
    const std::uint16_t d1 = static_cast<std::uint16_t>(stream[offset] | ((stream[offset + 1] & 0x0F) << 8));
    const std::uint16_t d2 = static_cast<std::uint16_t>((stream[offset + 1] >> 4) | (stream[offset + 2] << 4));
    offset += 3;
    if (d1 < q) out[count++] = static_cast<std::int16_t>(d1);
    if (d2 < q && count < n) out[count++] = static_cast<std::int16_t>(d2);
  }
  return true;
}

// Â[i][j] = SampleNTT(ρ ‖ j ‖ i), or its transpose (encryption multiplies by Âᵀ).
bool sampleMatrix(const MlKem1024::Xof& xof, ByteView rho, bool transposed, Matrix& a) {
  std::array<std::uint8_t, 34> seed{};
  std::copy(rho.begin(), rho.end(), seed.begin());
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      seed[32] = static_cast<std::uint8_t>(transposed ? i : j);
      seed[33] = static_cast<std::uint8_t>(transposed ? j : i);
      if (!sampleNtt(xof, seed, a[i][j])) return false;
    }
  }
  return true;
}

// SamplePolyCBD_2(PRF_2(s, nonce)), Algorithms 8 and the PRF of section 4.1.
bool sampleCbd(ByteView s, std::uint8_t nonce, Poly& f) {
  Wiped<std::array<std::uint8_t, 33>> input;
  std::copy(s.begin(), s.end(), input.value.begin());
  input.value[32] = nonce;
  Wiped<std::array<std::uint8_t, prfBytes>> bytes;
  if (!shake(ShakeVariant::shake256, input.value, bytes.value)) return false;
  for (std::size_t i = 0; i < n / 8; ++i) {
    const std::uint8_t* p = bytes.value.data() + 4 * i;
    const std::uint32_t t = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                            (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    const std::uint32_t sums = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (std::size_t j = 0; j < 8; ++j) {
      const auto x = static_cast<std::int16_t>((sums >> (4 * j)) & 3);
      const auto y = static_cast<std::int16_t>((sums >> (4 * j + 2)) & 3);
      f[8 * i + j] = static_cast<std::int16_t>(x - y);
    }
  }
  return true;
}

// ---- K-PKE (FIPS 203 section 5).

// Algorithm 13; writes ek_PKE (1568 bytes) and dk_PKE (1536 bytes).
bool pkeKeyGen(const MlKem1024::Xof& xof, ByteView d, std::uint8_t* ekOut, std::uint8_t* dkOut) {
  Wiped<std::array<std::uint8_t, 33>> dk;
  std::copy(d.begin(), d.end(), dk.value.begin());
  dk.value[32] = static_cast<std::uint8_t>(k);
  Wiped<Digest64> rhoSigma;
  {
    auto g = sha3_512(dk.value);
    if (!g) return false;
    rhoSigma.value = *g;
    secureWipe(*g);
  }
  const ByteView rho(rhoSigma.value.data(), 32);
  const ByteView sigma(rhoSigma.value.data() + 32, 32);

  Matrix a;
  if (!sampleMatrix(xof, rho, false, a)) return false;
  Wiped<PolyVec> s;
  Wiped<PolyVec> e;
  std::uint8_t nonce = 0;
  for (auto& p : s.value)
    if (!sampleCbd(sigma, nonce++, p)) return false;
  for (auto& p : e.value)
    if (!sampleCbd(sigma, nonce++, p)) return false;
  for (auto& p : s.value) ntt(p);
  for (auto& p : e.value) ntt(p);

  for (std::size_t i = 0; i < k; ++i) {
    Poly t;
    innerProduct(t, a[i], s.value);
    for (std::size_t c = 0; c < n; ++c) {
      t[c] = static_cast<std::int16_t>(fqmul(t[c], montgomeryRSquared) + e.value[i][c]);
    }
    reduceToPositive(t);
    encodePoly12(t, ekOut + i * polyBytes);
  }
  std::copy(rho.begin(), rho.end(), ekOut + pkeKeyBytes);
  for (std::size_t i = 0; i < k; ++i) {
    reduceToPositive(s.value[i]);
    encodePoly12(s.value[i], dkOut + i * polyBytes);
  }
  return true;
}

// Algorithm 14. `ek` is 1568 bytes and already checked, or taken from a checked decapsulation key;
// writes the 1568-byte ciphertext.
bool pkeEncrypt(const MlKem1024::Xof& xof, ByteView ek, ByteView message, ByteView r, std::uint8_t* out) {
  PolyVec tHat;
  for (std::size_t i = 0; i < k; ++i) decodePoly12(ek.data() + i * polyBytes, tHat[i]);
  Matrix aTransposed;
  if (!sampleMatrix(xof, ek.subspan(pkeKeyBytes, 32), true, aTransposed)) return false;

  Wiped<PolyVec> y;
  Wiped<PolyVec> e1;
  Wiped<Poly> e2;
  std::uint8_t nonce = 0;
  for (auto& p : y.value)
    if (!sampleCbd(r, nonce++, p)) return false;
  for (auto& p : e1.value)
    if (!sampleCbd(r, nonce++, p)) return false;
  if (!sampleCbd(r, nonce, e2.value)) return false;
  for (auto& p : y.value) ntt(p);

  Wiped<PolyVec> u;
  for (std::size_t i = 0; i < k; ++i) {
    innerProduct(u.value[i], aTransposed[i], y.value);
    inverseNtt(u.value[i]);
    for (std::size_t c = 0; c < n; ++c) u.value[i][c] = static_cast<std::int16_t>(u.value[i][c] + e1.value[i][c]);
    reduceToPositive(u.value[i]);
    compressAndEncode(u.value[i], du, out + i * (n * du / 8));
  }

  Wiped<Poly> v;
  innerProduct(v.value, tHat, y.value);
  inverseNtt(v.value);
  Wiped<std::array<std::uint16_t, n>> bits;
  byteDecode(message.data(), 1, bits.value);
  for (std::size_t c = 0; c < n; ++c) {
    // Decompress_1: a set bit becomes round(q/2) = 1665, chosen by mask rather than by branch.
    const auto mu = static_cast<std::int16_t>(-static_cast<std::int16_t>(bits.value[c]) & ((q + 1) / 2));
    v.value[c] = static_cast<std::int16_t>(v.value[c] + e2.value[c] + mu);
  }
  reduceToPositive(v.value);
  compressAndEncode(v.value, dv, out + c1Bytes);
  return true;
}

// Algorithm 15; writes the 32-byte message.
void pkeDecrypt(ByteView dkPke, ByteView ciphertext, std::uint8_t* messageOut) {
  PolyVec u;
  for (std::size_t i = 0; i < k; ++i) {
    decodeAndDecompress(ciphertext.data() + i * (n * du / 8), du, u[i]);
    ntt(u[i]);
  }
  Poly v;
  decodeAndDecompress(ciphertext.data() + c1Bytes, dv, v);

  Wiped<PolyVec> sHat;
  for (std::size_t i = 0; i < k; ++i) decodePoly12(dkPke.data() + i * polyBytes, sHat.value[i]);
  Wiped<Poly> w;
  innerProduct(w.value, sHat.value, u);
  inverseNtt(w.value);
  for (std::size_t c = 0; c < n; ++c) w.value[c] = static_cast<std::int16_t>(v[c] - w.value[c]);
  reduceToPositive(w.value);
  compressAndEncode(w.value, 1, messageOut);
}

// ---- ML-KEM internals (FIPS 203 section 6).

bool modulusCheck(ByteView ek) {
  std::array<std::uint16_t, n> values{};
  for (std::size_t i = 0; i < k; ++i) {
    byteDecode(ek.data() + i * polyBytes, 12, values);
    for (auto v : values)
      if (v >= q) return false;
  }
  return true;
}

}  // namespace

MlKem1024::MlKem1024()
    : xof_([](ByteView input, std::size_t length) { return shake128(input, length); }) {}

MlKem1024::MlKem1024(Xof xof) : xof_(std::move(xof)) {}

std::optional<MlKem1024::KeyPair> MlKem1024::generate(RandomSource& random) const {
  SecretBytes seed(seedSize);
  if (!random.fill(seed.span().first(32)) || !random.fill(seed.span().subspan(32))) return std::nullopt;
  return generateFromSeed(seed);
}

// Algorithm 16: ek = ek_PKE; dk = dk_PKE ‖ ek ‖ H(ek) ‖ z.
std::optional<MlKem1024::KeyPair> MlKem1024::generateFromSeed(ByteView seed) const {
  if (seed.size() != seedSize) return std::nullopt;
  KeyPair pair{Bytes(encapsulationKeySize), SecretBytes(decapsulationKeySize)};
  std::uint8_t* dk = pair.decapsulationKey.data();
  if (!pkeKeyGen(xof_, seed.first(32), pair.encapsulationKey.data(), dk)) return std::nullopt;
  const auto h = sha3_256(pair.encapsulationKey);
  if (!h) return std::nullopt;
  std::copy(pair.encapsulationKey.begin(), pair.encapsulationKey.end(), dk + pkeKeyBytes);
  std::copy(h->begin(), h->end(), dk + pkeKeyBytes + encapsulationKeySize);
  std::copy(seed.begin() + 32, seed.end(), dk + pkeKeyBytes + encapsulationKeySize + 32);
  return pair;
}

std::optional<MlKem1024::Encapsulation> MlKem1024::encapsulate(ByteView encapsulationKey,
                                                              RandomSource& random) const {
  SecretBytes message(messageSize);
  if (!random.fill(message.span())) return std::nullopt;
  return encapsulateWithMessage(encapsulationKey, message);
}

// Algorithm 17 with the input checks of section 7.2: (K, r) = G(m ‖ H(ek)); c = Encrypt(ek, m, r).
std::optional<MlKem1024::Encapsulation> MlKem1024::encapsulateWithMessage(ByteView encapsulationKey,
                                                                         ByteView message) const {
  if (message.size() != messageSize || !encapsulationKeyValid(encapsulationKey)) return std::nullopt;
  const auto h = sha3_256(encapsulationKey);
  if (!h) return std::nullopt;
  Wiped<std::array<std::uint8_t, 64>> gInput;
  std::copy(message.begin(), message.end(), gInput.value.begin());
  std::copy(h->begin(), h->end(), gInput.value.begin() + 32);
  Wiped<Digest64> kr;
  {
    auto g = sha3_512(gInput.value);
    if (!g) return std::nullopt;
    kr.value = *g;
    secureWipe(*g);
  }
  Encapsulation result{Bytes(ciphertextSize), SecretBytes(ByteView(kr.value.data(), 32))};
  if (!pkeEncrypt(xof_, encapsulationKey, message, ByteView(kr.value.data() + 32, 32), result.ciphertext.data())) {
    return std::nullopt;
  }
  return result;
}

// Algorithm 18 with the input checks of section 7.3.
std::optional<SecretBytes> MlKem1024::decapsulate(ByteView decapsulationKey, ByteView ciphertext) const {
  if (ciphertext.size() != ciphertextSize) return std::nullopt;
  const auto keyValid = decapsulationKeyValid(decapsulationKey);
  if (!keyValid || !*keyValid) return std::nullopt;
  const ByteView dkPke = decapsulationKey.first(pkeKeyBytes);
  const ByteView ek = decapsulationKey.subspan(pkeKeyBytes, encapsulationKeySize);
  const ByteView h = decapsulationKey.subspan(pkeKeyBytes + encapsulationKeySize, 32);
  const ByteView z = decapsulationKey.subspan(pkeKeyBytes + encapsulationKeySize + 32, 32);

  // m' ‖ H(ek) → G → (K', r').
  Wiped<std::array<std::uint8_t, 64>> gInput;
  pkeDecrypt(dkPke, ciphertext, gInput.value.data());
  std::copy(h.begin(), h.end(), gInput.value.begin() + 32);
  Wiped<Digest64> kr;
  {
    auto g = sha3_512(gInput.value);
    if (!g) return std::nullopt;
    kr.value = *g;
    secureWipe(*g);
  }

  // K̄ = J(z ‖ c).
  Shake j(ShakeVariant::shake256);
  j.absorb(z);
  j.absorb(ciphertext);
  Wiped<std::array<std::uint8_t, 32>> rejection;
  if (!j.squeeze(rejection.value)) return std::nullopt;

  Wiped<std::array<std::uint8_t, ciphertextSize>> reencrypted;
  if (!pkeEncrypt(xof_, ek, ByteView(gInput.value.data(), 32), ByteView(kr.value.data() + 32, 32),
                  reencrypted.value.data())) {
    return std::nullopt;
  }

  // Constant-time comparison and selection: no early exit, no branch on the outcome.
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < ciphertextSize; ++i) difference |= ciphertext[i] ^ reencrypted.value[i];
  const std::uint8_t keep =
      valueBarrier(static_cast<std::uint8_t>((static_cast<std::uint32_t>(difference) - 1) >> 8));
  SecretBytes shared(sharedSecretSize);
  for (std::size_t i = 0; i < sharedSecretSize; ++i) {
    shared.data()[i] = static_cast<std::uint8_t>((kr.value[i] & keep) | (rejection.value[i] & ~keep));
  }
  return shared;
}

bool MlKem1024::encapsulationKeyValid(ByteView encapsulationKey) {
  return encapsulationKey.size() == encapsulationKeySize && modulusCheck(encapsulationKey);
}

std::optional<bool> MlKem1024::decapsulationKeyValid(ByteView decapsulationKey) {
  if (decapsulationKey.size() != decapsulationKeySize) return false;
  const auto h = sha3_256(decapsulationKey.subspan(pkeKeyBytes, encapsulationKeySize));
  if (!h) return std::nullopt;
  return constantTimeEqual(*h, decapsulationKey.subspan(pkeKeyBytes + encapsulationKeySize, 32));
}

}  // namespace qs
