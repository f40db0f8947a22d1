#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "codec/parallel_hash.hpp"
#include "codec/worker_pool.hpp"
#include "hash/content_hash.hpp"
#include "hash/sha256_lanes.hpp"

namespace kestrelbay {
namespace {

using Bytes = std::vector<std::uint8_t>;
using sha256::Kernel;
using sha256::Message;

constexpr Kernel kKernels[] = {Kernel::OpenSsl, Kernel::Avx2x8, Kernel::Avx512x16, Kernel::ShaNix2};

// Bytes no two messages share by accident.
Bytes noise(std::size_t n, std::uint64_t seed) {
  Bytes out(n);
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (auto& b : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// Messages whose bodies start at every alignment in their buffers.
struct Batch {
  std::vector<Bytes> prefixes, buffers;
  std::vector<Message> messages;

  void add(std::size_t prefix, std::size_t body) {
    const std::size_t skew = buffers.size() % 64;
    prefixes.push_back(noise(prefix, 2 * buffers.size()));
    buffers.push_back(noise(skew + body, 2 * buffers.size() + 1));
  }
  // Spans are taken once the buffers stop moving.
  std::span<const Message> done() {
    messages.clear();
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      const std::size_t skew = i % 64;
      messages.push_back({prefixes[i], std::span<const std::uint8_t>(buffers[i]).subspan(skew)});
    }
    return messages;
  }
};

// OpenSSL over each message built in one piece.
std::vector<ContentHash> expected(std::span<const Message> messages) {
  std::vector<ContentHash> out;
  for (const Message& m : messages) {
    Bytes whole(m.prefix.begin(), m.prefix.end());
    whole.insert(whole.end(), m.body.begin(), m.body.end());
    out.push_back(sha256_digest(whole));
  }
  return out;
}

void expect_digests(std::span<const Message> messages, Kernel kernel) {
  std::vector<ContentHash> got(messages.size());
  sha256::digest_all(messages, got, kernel);
  const std::vector<ContentHash> want = expected(messages);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(got[i], want[i]) << "message " << i << " of " << messages.size() << ": prefix "
                               << messages[i].prefix.size() << ", body " << messages[i].body.size();
  }
}

// Lengths at the padding edges (55/56 fit or spill the length field), block
// edges, and runs of whole blocks.
constexpr std::size_t kLengths[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 1000, 4095, 4096, 4097, 70080};

TEST(Sha256Lanes, EveryKernelMatchesOpensslAcrossLengthsAndPrefixes) {
  for (Kernel kernel : kKernels) {
    if (!sha256::available(kernel)) continue;
    SCOPED_TRACE(sha256::kernel_name(kernel));
    // Prefixes as content hashes have them (some dozens of bytes), also
    // past one block, so that prefix, body and padding share blocks in every
    // way.
    for (std::size_t prefix : {0u, 1u, 24u, 55u, 63u, 64u, 65u, 130u}) {
      Batch batch;
      for (std::size_t body : kLengths) batch.add(prefix, body);
      expect_digests(batch.done(), kernel);
    }
  }
}

TEST(Sha256Lanes, BatchesOfEveryWidthWithMixedLengths) {
  for (Kernel kernel : kKernels) {
    if (!sha256::available(kernel)) continue;
    SCOPED_TRACE(sha256::kernel_name(kernel));
    // From one busy lane to more messages than lanes, so that lanes finish
    // at different times, take new messages and idle at the end.
    for (std::size_t count = 1; count <= 2 * sha256::lanes(kernel) + 3; ++count) {
      SCOPED_TRACE(count);
      Batch batch;
      for (std::size_t i = 0; i < count; ++i) {
        batch.add(i % 3 == 0 ? 24 : 40, kLengths[(i * 7) % std::size(kLengths)] + i);
      }
      expect_digests(batch.done(), kernel);
    }
  }
}

TEST(Sha256Lanes, LaneKernelsPassTheFipsVectors) {
  // Known answers of FIPS 180-4, independent of OpenSSL, in every lane.
  const std::string million(1000000, 'a');
  const struct {
    std::string_view prefix, body, hex;
  } cases[] = {
      {"", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"a", "bc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefgh", "fghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"", million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  const auto bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  for (Kernel kernel : kKernels) {
    if (!sha256::available(kernel)) continue;
    SCOPED_TRACE(sha256::kernel_name(kernel));
    std::vector<Message> messages;
    for (std::size_t i = 0; i < sha256::lanes(kernel) + 1; ++i) {
      const auto& c = cases[i % std::size(cases)];
      messages.push_back({bytes(c.prefix), bytes(c.body)});
    }
    std::vector<ContentHash> got(messages.size());
    sha256::digest_all(messages, got, kernel);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(hash_hex(got[i]), cases[i % std::size(cases)].hex) << i;
    }
  }
}

TEST(Sha256Lanes, PreferredKernelSendsUnevenBatchesRight) {
  // One long message among short ones, two long ones, a lone one: the
  // split between OpenSSL and the lanes must not change a digest.
  const std::vector<std::vector<std::size_t>> batches = {
      {1 << 20, 10, 20, 30, 40, 50},
      {1 << 20, 1 << 20},
      {70080},
      {},
      {0, 0, 0},
  };
  for (const auto& lengths : batches) {
    Batch batch;
    for (std::size_t n : lengths) batch.add(24, n);
    const auto messages = batch.done();
    std::vector<ContentHash> got(messages.size());
    sha256::digest_all(messages, got);
    EXPECT_EQ(got, expected(messages)) << fmt::format("{}", lengths.size());
  }
}

TypedArray make(Dtype dtype, std::vector<std::uint64_t> shape, Bytes bytes) {
  auto a = TypedArray::create(dtype, std::move(shape), std::move(bytes));
  EXPECT_TRUE(a.has_value()) << a.error();
  return std::move(a).value();
}

template <class T>
Bytes bytes_of(const std::vector<T>& values) {
  Bytes out(values.size() * sizeof(T));
  // An empty vector's data() may be null, which memcpy must not be given.
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

TEST(HashTypedArraysTogether, MatchOneByOneAtAnyWorkerCount) {
  // Dtypes, shapes and NaNs (canonical ones, which the batch hashes in
  // place, and others, which it must copy canonical first).
  std::vector<TypedArray> arrays;
  for (std::size_t i = 0; i < 40; ++i) {
    const std::size_t n = kLengths[i % std::size(kLengths)] / 8 + i;
    std::vector<double> f64(n);
    for (std::size_t k = 0; k < n; ++k) f64[k] = static_cast<double>(k * i) * 0.25;
    if (n > 3 && i % 4 == 1) f64[n / 2] = std::bit_cast<double>(0x7ff8000000000000ULL);
    if (n > 3 && i % 4 == 2) f64[n - 1] = std::bit_cast<double>(0xfff8000000000001ULL);
    arrays.push_back(make(Dtype::F64, {n}, bytes_of(f64)));
    std::vector<float> f32(n, 1.5f);
    if (n > 0 && i % 3 == 0) f32[0] = std::bit_cast<float>(0xffc00000U);
    arrays.push_back(make(Dtype::F32, {n, 1}, bytes_of(f32)));
    arrays.push_back(make(Dtype::U8, {2, n}, noise(2 * n, i)));
  }
  arrays.push_back(make(Dtype::Bool, {}, {1}));
  arrays.push_back(make(Dtype::I64, {0, 3}, {}));

  std::vector<ContentHash> one_by_one;
  for (const TypedArray& a : arrays) one_by_one.push_back(hash_typed_array(a));
  std::vector<const TypedArray*> pointers;
  for (const TypedArray& a : arrays) pointers.push_back(&a);

  codec::WorkerPool& pool = codec::WorkerPool::shared();
  const std::size_t before = pool.workers();
  for (std::size_t workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    pool.resize(workers);
    auto together = codec::hash_typed_arrays(pointers);
    ASSERT_TRUE(together.has_value()) << together.error().message();
    EXPECT_EQ(*together, one_by_one);
    // Duplicates and a batch of one are hashed like any other.
    const TypedArray* twice[] = {pointers[5], pointers[5]};
    EXPECT_EQ(codec::hash_typed_arrays(twice).value(),
              (std::vector<ContentHash>{one_by_one[5], one_by_one[5]}));
    EXPECT_EQ(codec::hash_typed_arrays(std::span(pointers).first(1)).value(),
              std::vector<ContentHash>{one_by_one[0]});
  }
  pool.resize(before);
  // An array whose NaNs the hash reads canonical keeps its own bytes.
  std::uint64_t last = 0;
  std::memcpy(&last, arrays[6].bytes().data() + arrays[6].bytes().size() - 8, 8);
  EXPECT_EQ(last, 0xfff8000000000001ULL);
}

}  // namespace
}  // namespace kestrelbay
