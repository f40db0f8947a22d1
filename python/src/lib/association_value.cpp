/*
 * Turns the two (id, type name) endpoints of an association into one 64-bit hash. association_hash
 * packs them in a fixed order into a byte message, and siphash13_zero_key mixes that message eight
 * bytes at a time through a SipState on its stack. The result depends on the byte layout, so
 * reordering the fields changes the hashes.
 */
#include "association_value.hpp"

#include <vector>

namespace kestrelbay::py {

namespace {

// b must lie between 1 and 63: with 0 the right shift would be by 64, which is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

void append_le(std::vector<std::uint8_t>& out, std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// 0xFF occurs nowhere in valid UTF-8, so the end of a name cannot be mistaken for part of it.
void append_text(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0xFF);
}

}  // namespace

std::uint64_t siphash13_zero_key(std::span<const std::uint8_t> message) {
  // With a zero key the initial state is the constants themselves.
  SipState s;
  const std::size_t whole = message.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= static_cast<std::uint64_t>(message[i + k]) << (8 * k);
    s.absorb(m);
  }
  // For 20 bytes, whole is 16: the four bytes left fill bits 0 to 31 and the length 20 fills the
  // top byte.
  std::uint64_t last = static_cast<std::uint64_t>(message.size() & 0xff) << 56;
  for (std::size_t k = 0; whole + k < message.size(); ++k) {
    last |= static_cast<std::uint64_t>(message[whole + k]) << (8 * k);
  }
  s.absorb(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t association_hash(std::int64_t first_id, std::string_view first_type, std::int64_t second_id,
                               std::string_view second_type) {
  std::vector<std::uint8_t> message;
  message.reserve(18 + first_type.size() + second_type.size());
  append_le(message, first_id);
  append_text(message, first_type);
  append_le(message, second_id);
  append_text(message, second_type);
  return siphash13_zero_key(message);
}

}  // namespace kestrelbay::py
