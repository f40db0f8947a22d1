#include "hash/content_hash.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "hash/sha256_lanes.hpp"
#include "text/hex.hpp"

namespace kestrelbay {

namespace {

static_assert(std::endian::native == std::endian::little);

// Streams a message into SHA-256. Small pieces (prefixes, counts, extents)
// gather in a block buffer; long runs of element bytes go to the digest
// directly, so no message is ever built in one piece.
class Sha256Stream {
 public:
  Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    // The digest cannot fail short of memory exhaustion; there is no caller
    // that could recover from that.
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) std::abort();
  }

  void write(const void* data, std::size_t len) {
    if (len == 0) return;
    if (len >= sizeof buffer_) {
      flush();
      update(data, len);
      return;
    }
    if (used_ + len > sizeof buffer_) flush();
    std::memcpy(buffer_ + used_, data, len);
    used_ += len;
  }
  void write_u64(std::uint64_t v) { write(&v, sizeof v); }
  void write_i64(std::int64_t v) { write(&v, sizeof v); }
  void write_byte(std::uint8_t b) { write(&b, 1); }
  void write_text(std::string_view s) { write(s.data(), s.size()); }

  ContentHash finish() {
    flush();
    ContentHash out;
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out.bytes.data(), &len) != 1 || len != out.bytes.size()) {
      std::abort();
    }
    return out;
  }

 private:
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };

  void update(const void* data, std::size_t len) {
    if (EVP_DigestUpdate(ctx_.get(), data, len) != 1) std::abort();
  }
  void flush() {
    if (used_ == 0) return;
    update(buffer_, used_);
    used_ = 0;
  }

  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
  std::uint8_t buffer_[256];
  std::size_t used_ = 0;
};

// Writes float elements with every NaN replaced by the canonical quiet NaN;
// the runs between NaNs pass through unchanged.
template <class Bits>
void write_canonical_floats(Sha256Stream& s, const std::uint8_t* data, std::size_t count,
                            Bits exponent_mask, Bits canonical) {
  constexpr Bits kSign = Bits{1} << (sizeof(Bits) * 8 - 1);
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < count; ++i) {
    Bits bits;
    std::memcpy(&bits, data + i * sizeof(Bits), sizeof bits);
    if ((bits & ~kSign) > exponent_mask) {
      s.write(data + run_start * sizeof(Bits), (i - run_start) * sizeof(Bits));
      s.write(&canonical, sizeof canonical);
      run_start = i + 1;
    }
  }
  s.write(data + run_start * sizeof(Bits), (count - run_start) * sizeof(Bits));
}

constexpr std::uint64_t kCanonicalNan64 = 0x7ff8000000000000ULL;
constexpr std::uint32_t kCanonicalNan32 = 0x7fc00000U;

// The message of an array's hash up to its element bytes: dtype spelling, a
// zero byte, the number of extents and each extent, as little-endian u64.
void append_array_prefix(std::vector<std::uint8_t>& out, Dtype dtype,
                         std::span<const std::uint64_t> shape) {
  const std::string_view name = dtype.name();
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
  const auto append_u64 = [&](std::uint64_t v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out.insert(out.end(), p, p + sizeof v);
  };
  append_u64(shape.size());
  for (std::uint64_t extent : shape) append_u64(extent);
}

// Whether any element is a NaN, in a pass of four independent chains of an
// and, an add and an or per element: a magnitude above the exponent mask
// (a NaN) plus the largest mantissa sets the sign bit, which nothing else
// does.
template <class Bits>
bool has_nan(const std::uint8_t* data, std::size_t count, Bits exponent_mask) {
  constexpr Bits kSign = Bits{1} << (sizeof(Bits) * 8 - 1);
  const Bits mantissa = static_cast<Bits>(static_cast<Bits>(~kSign) - exponent_mask);
  const auto lifted = [&](std::size_t i) {
    Bits bits;
    std::memcpy(&bits, data + i * sizeof(Bits), sizeof bits);
    return static_cast<Bits>((bits & ~kSign) + mantissa);
  };
  Bits a = 0, b = 0, c = 0, d = 0;
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    a |= lifted(i);
    b |= lifted(i + 1);
    c |= lifted(i + 2);
    d |= lifted(i + 3);
  }
  for (; i < count; ++i) a |= lifted(i);
  return ((a | b | c | d) & kSign) != 0;
}

// Whether any element is a NaN other than the canonical one, which the hash
// would read differently from the bytes as they are. Arrays without NaNs,
// the rule, take the quick pass alone.
template <class Bits>
bool has_other_nan(const std::uint8_t* data, std::size_t count, Bits exponent_mask, Bits canonical) {
  if (!has_nan<Bits>(data, count, exponent_mask)) return false;
  constexpr Bits kSign = Bits{1} << (sizeof(Bits) * 8 - 1);
  bool found = false;
  for (std::size_t i = 0; i < count; ++i) {
    Bits bits;
    std::memcpy(&bits, data + i * sizeof(Bits), sizeof bits);
    found |= ((bits & ~kSign) > exponent_mask) & (bits != canonical);
  }
  return found;
}

template <class Bits>
void canonicalize_nans(std::uint8_t* data, std::size_t count, Bits exponent_mask, Bits canonical) {
  constexpr Bits kSign = Bits{1} << (sizeof(Bits) * 8 - 1);
  for (std::size_t i = 0; i < count; ++i) {
    Bits bits;
    std::memcpy(&bits, data + i * sizeof(Bits), sizeof bits);
    if ((bits & ~kSign) > exponent_mask) std::memcpy(data + i * sizeof(Bits), &canonical, sizeof bits);
  }
}

// The element bytes as the hash reads them: the array's own, or a copy with
// its NaNs made canonical, kept in `copies`.
std::span<const std::uint8_t> hashed_bytes(const TypedArrayView& array,
                                           std::vector<std::vector<std::uint8_t>>& copies) {
  const std::span<const std::uint8_t> bytes = array.bytes;
  const auto copy_canonical = [&](auto exponent_mask, auto canonical) {
    using Bits = decltype(canonical);
    const std::size_t count = bytes.size() / sizeof(Bits);
    if (!has_other_nan<Bits>(bytes.data(), count, exponent_mask, canonical)) return bytes;
    std::vector<std::uint8_t>& copy = copies.emplace_back(bytes.begin(), bytes.end());
    canonicalize_nans<Bits>(copy.data(), count, exponent_mask, canonical);
    return std::span<const std::uint8_t>(copy);
  };
  switch (array.dtype) {
    case Dtype::F64: return copy_canonical(std::uint64_t{0x7ff0000000000000ULL}, kCanonicalNan64);
    case Dtype::F32: return copy_canonical(std::uint32_t{0x7f800000U}, kCanonicalNan32);
    default: return bytes;
  }
}

}  // namespace

ContentHash sha256_digest(std::span<const std::uint8_t> data) {
  Sha256Stream s;
  s.write(data.data(), data.size());
  return s.finish();
}

ContentHash hash_typed_array(const TypedArray& array) {
  Sha256Stream s;
  std::vector<std::uint8_t> prefix;
  append_array_prefix(prefix, array.dtype(), array.shape());
  s.write(prefix.data(), prefix.size());
  const auto& bytes = array.bytes();
  switch (array.dtype()) {
    case Dtype::F64:
      write_canonical_floats<std::uint64_t>(s, bytes.data(), bytes.size() / 8,
                                            0x7ff0000000000000ULL, kCanonicalNan64);
      break;
    case Dtype::F32:
      write_canonical_floats<std::uint32_t>(s, bytes.data(), bytes.size() / 4, 0x7f800000U,
                                            kCanonicalNan32);
      break;
    default:
      s.write(bytes.data(), bytes.size());
      break;
  }
  return s.finish();
}

void hash_typed_arrays_into(std::span<const TypedArrayView> arrays, std::span<ContentHash> out) {
  // All prefixes in one buffer, placed once it stops growing.
  std::vector<std::uint8_t> prefixes;
  std::vector<std::size_t> ends;
  ends.reserve(arrays.size());
  for (const TypedArrayView& array : arrays) {
    append_array_prefix(prefixes, array.dtype, array.shape);
    ends.push_back(prefixes.size());
  }
  std::vector<std::vector<std::uint8_t>> copies;
  std::vector<sha256::Message> messages;
  messages.reserve(arrays.size());
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    messages.push_back({std::span<const std::uint8_t>(prefixes).subspan(begin, ends[i] - begin),
                        hashed_bytes(arrays[i], copies)});
  }
  sha256::digest_all(messages, out);
}

ContentHash hash_timestamps(std::span<const std::int64_t> millis) {
  Sha256Stream s;
  s.write_text("timestamps");
  s.write_byte(0);
  s.write_u64(millis.size());
  s.write(millis.data(), millis.size_bytes());
  return s.finish();
}

namespace {

ContentHash digest_features(const FeatureMap& features) {
  Sha256Stream s;
  s.write_text("features");
  s.write_byte(0);
  s.write_u64(features.size());
  // The map keeps its names in ascending byte order already.
  for (const auto& [name, value] : features) {
    s.write_u64(name.size());
    s.write_text(name);
    switch (value.kind()) {
      case FeatureValue::Kind::Integer:
        s.write_byte('i');
        s.write_i64(*value.get_if<std::int64_t>());
        break;
      case FeatureValue::Kind::Float: {
        s.write_byte('f');
        const double d = *value.get_if<double>();
        const std::uint64_t bits = d != d ? kCanonicalNan64 : std::bit_cast<std::uint64_t>(d);
        s.write_u64(bits);
        break;
      }
      case FeatureValue::Kind::Boolean:
        s.write_byte('b');
        s.write_byte(*value.get_if<bool>() ? 1 : 0);
        break;
      case FeatureValue::Kind::String: {
        s.write_byte('s');
        const auto& text = *value.get_if<std::string>();
        s.write_u64(text.size());
        s.write_text(text);
        break;
      }
    }
  }
  return s.finish();
}

}  // namespace

ContentHash hash_features(const FeatureMap& features) {
  // Most series carry no features, and every row filed asks for the hash.
  if (features.empty()) {
    static const ContentHash none = digest_features(features);
    return none;
  }
  return digest_features(features);
}

std::array<char, 64> hash_hex_digits(const ContentHash& hash) {
  std::array<char, 64> out;
#if defined(__SSE2__)
  // A listing spells one hash per row: sixteen bytes at a time, each nibble
  // made a digit by adding '0', and 'a' - '0' - 10 more above nine.
  const __m128i low_nibble = _mm_set1_epi8(0x0f);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i to_letter = _mm_set1_epi8('a' - '0' - 10);
  const __m128i zero_digit = _mm_set1_epi8('0');
  auto digits = [&](__m128i nibbles) {
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, nine), to_letter);
    return _mm_add_epi8(_mm_add_epi8(nibbles, zero_digit), letters);
  };
  for (std::size_t half = 0; half < 2; ++half) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hash.bytes.data() + 16 * half));
    const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibble);
    const __m128i low = _mm_and_si128(bytes, low_nibble);
    // Each byte's high digit first.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + 32 * half), digits(_mm_unpacklo_epi8(high, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + 32 * half + 16), digits(_mm_unpackhi_epi8(high, low)));
  }
#else
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 32; ++i) {
    out[2 * i] = kDigits[hash.bytes[i] >> 4];
    out[2 * i + 1] = kDigits[hash.bytes[i] & 0x0f];
  }
#endif
  return out;
}

std::string hash_hex(const ContentHash& hash) {
  const std::array<char, 64> digits = hash_hex_digits(hash);
  return std::string(digits.data(), digits.size());
}

#if defined(__SSE2__)

std::optional<ContentHash> hash_from_hex_digits(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  // Opening a store reads one hash per stored array: sixteen digits are
  // checked and converted at once.
  const __m128i fold = _mm_set1_epi8(0x20);
  const __m128i below_0 = _mm_set1_epi8('0' - 1);
  const __m128i past_9 = _mm_set1_epi8('9' + 1);
  const __m128i below_a = _mm_set1_epi8('a' - 1);
  const __m128i past_f = _mm_set1_epi8('f' + 1);
  const __m128i high_nibbles = _mm_set1_epi16(0x00f0);
  __m128i pairs[4];
  int valid = 0xffff;
  for (int block = 0; block < 4; ++block) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + 16 * block));
    // Bytes from 0x80 compare as negative, below every range.
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, below_0), _mm_cmplt_epi8(x, past_9));
    // Setting 0x20 folds "A"-"F" onto "a"-"f"; no other byte lands there.
    const __m128i lower = _mm_or_si128(x, fold);
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, below_a), _mm_cmplt_epi8(lower, past_f));
    valid &= _mm_movemask_epi8(_mm_or_si128(digit, letter));
    // A digit's value is its low four bits; a letter's is nine more.
    const __m128i nibbles = _mm_add_epi8(_mm_and_si128(x, _mm_set1_epi8(0x0f)),
                                         _mm_and_si128(letter, _mm_set1_epi8(9)));
    // Each pair of digits, first one high, into the low byte of its lane.
    pairs[block] = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(nibbles, 4), high_nibbles),
                                _mm_srli_epi16(nibbles, 8));
  }
  if (valid != 0xffff) return std::nullopt;
  ContentHash out;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.bytes.data()), _mm_packus_epi16(pairs[0], pairs[1]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.bytes.data() + 16), _mm_packus_epi16(pairs[2], pairs[3]));
  return out;
}

#else

namespace {

constexpr std::uint64_t kEachByte = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// The high bit of each byte of `x` (all below 0x80) that lies in [lo, hi]:
// no sum below carries into the next byte.
constexpr std::uint64_t bytes_within(std::uint64_t x, std::uint8_t lo, std::uint8_t hi) {
  const std::uint64_t at_least_lo = x + kEachByte * (0x80u - lo);
  const std::uint64_t above_hi = x + kEachByte * (0x7fu - hi);
  return at_least_lo & ~above_hi & kHighBits;
}

}  // namespace

std::optional<ContentHash> hash_from_hex_digits(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  // Opening a store reads one hash per stored array: eight digits are checked
  // and converted at once.
  ContentHash out;
  for (std::size_t word = 0; word < 8; ++word) {
    std::uint64_t x;
    std::memcpy(&x, text.data() + 8 * word, sizeof x);
    if ((x & kHighBits) != 0) return std::nullopt;
    // Setting 0x20 folds "A"-"F" onto "a"-"f" and leaves the digits alone;
    // no other byte lands on either range.
    if ((bytes_within(x, '0', '9') | bytes_within(x | 0x2020202020202020ull, 'a', 'f')) != kHighBits) {
      return std::nullopt;
    }
    // A digit's value is its low four bits; a letter's is nine more.
    const std::uint64_t nibbles = (x & 0x0f0f0f0f0f0f0f0full) + ((x >> 6) & kEachByte) * 9;
    // Each pair's byte into its even place, then the four closed up.
    std::uint64_t pairs = ((nibbles << 4) | (nibbles >> 8)) & 0x00ff00ff00ff00ffull;
    pairs = (pairs | (pairs >> 8)) & 0x0000ffff0000ffffull;
    const auto packed = static_cast<std::uint32_t>(pairs | (pairs >> 16));
    std::memcpy(out.bytes.data() + 4 * word, &packed, sizeof packed);
  }
  return out;
}

#endif

Result<ContentHash> parse_hash_hex(std::string_view text) {
  if (text.size() != 64) {
    return fail(CoreError::integrity(
        fmt::format("hash hex string should be 64 chars, got {}", text.size())));
  }
  if (std::optional<ContentHash> plain = hash_from_hex_digits(text)) return *plain;
  ContentHash out;
  for (std::size_t i = 0; i < 32; ++i) {
    // A pair may also be "+" and one digit.
    std::string_view pair = text.substr(2 * i, 2);
    if (pair.front() == '+') pair.remove_prefix(1);
    const auto value = text::parse_hex_byte(pair);
    if (!value) {
      return fail(CoreError::integrity(fmt::format("bad hex byte at {} in {}", i, text)));
    }
    out.bytes[i] = *value;
  }
  return out;
}

}  // namespace kestrelbay
