#include "hash/sha256_lanes.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

#include <openssl/evp.h>

#include "hash/sha256_kernels.hpp"

#if defined(KESTRELBAY_SHA256_LANE_KERNELS)
#include <cpuid.h>
#endif

namespace kestrelbay::sha256 {
namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

void digest_openssl(std::span<const Message> messages, std::span<const std::size_t> which,
                    std::span<ContentHash> out) {
  if (which.empty()) return;
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  // The digest cannot fail short of memory exhaustion, which no caller could
  // recover from.
  if (!ctx) std::abort();
  for (std::size_t i : which) {
    const Message& m = messages[i];
    unsigned int len = 0;
    if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), m.prefix.data(), m.prefix.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), m.body.data(), m.body.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out[i].bytes.data(), &len) != 1 || len != out[i].bytes.size()) {
      std::abort();
    }
  }
}

struct Cpu {
  bool sha = false;
  bool avx2 = false;
  bool avx512 = false;
  bool sse41 = false;
};

const Cpu& cpu() {
  static const Cpu found = [] {
    Cpu c;
#if defined(KESTRELBAY_SHA256_LANE_KERNELS)
    // __builtin_cpu_supports also asks whether the OS saves the vector state.
    c.avx2 = __builtin_cpu_supports("avx2");
    c.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    c.sse41 = __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) c.sha = (ebx >> 29) & 1;
#endif
    return c;
  }();
  return found;
}

std::uint64_t message_length(const Message& m) { return m.prefix.size() + m.body.size(); }

// Blocks of the padded message: the bytes, one 0x80 byte, zeros, and the
// length in bits as 8 big-endian bytes, to a whole number of 64-byte blocks.
std::uint64_t padded_blocks(std::uint64_t length) { return (length + 8) / 64 + 1; }

constexpr std::size_t kMaxLanes = 16;

using Compress = void (*)(std::uint32_t*, const std::uint8_t* const*, std::size_t);

// One message in progress in a lane. Its blocks that lie wholly in the body
// are read where they are; the others (those holding prefix bytes or
// padding) are assembled in `stage` one at a time.
struct Lane {
  const Message* message = nullptr;  // none: the lane is idle
  std::size_t index = 0;
  std::uint64_t length = 0;
  std::uint64_t blocks = 0;
  std::uint64_t next = 0;
  alignas(64) std::uint8_t stage[64];

  // Where the next blocks are and how many of them lie there in a row.
  std::pair<const std::uint8_t*, std::uint64_t> next_run() {
    const std::uint64_t prefix = message->prefix.size();
    const std::uint64_t first_direct = (prefix + 63) / 64;
    const std::uint64_t end_direct = length / 64;
    if (next >= first_direct && next < end_direct) {
      return {message->body.data() + (next * 64 - prefix), end_direct - next};
    }
    stage_block();
    return {stage, 1};
  }

  void stage_block() {
    const std::uint64_t begin = next * 64;
    const std::uint64_t prefix = message->prefix.size();
    std::size_t filled = 0;
    std::uint64_t at = begin;
    if (at < prefix) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(64, prefix - at));
      std::memcpy(stage, message->prefix.data() + at, n);
      filled += n;
      at += n;
    }
    if (filled < 64 && at < length) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(64 - filled, length - at));
      std::memcpy(stage + filled, message->body.data() + (at - prefix), n);
      filled += n;
      at += n;
    }
    if (filled < 64) {
      std::memset(stage + filled, 0, 64 - filled);
      if (at == length) stage[filled] = 0x80;
    }
    if (next + 1 == blocks) {
      const std::uint64_t bits = length * 8;
      for (int k = 0; k < 8; ++k) stage[56 + k] = static_cast<std::uint8_t>(bits >> (56 - 8 * k));
    }
  }
};

// The messages of `order` through a lane kernel: each lane takes the next
// message as soon as its last one ends; a lane with none left repeats
// another lane's blocks, and its result is dropped.
void digest_lanes(std::span<const Message> messages, std::span<const std::size_t> order,
                  std::span<ContentHash> out, std::size_t lanes, Compress compress) {
  if (order.empty()) return;
  alignas(64) std::uint32_t state[8 * kMaxLanes];
  Lane lane[kMaxLanes];
  std::size_t taken = 0, active = 0;
  const auto start = [&](std::size_t l) {
    Lane& in = lane[l];
    in.message = nullptr;
    if (taken == order.size()) return;
    in.index = order[taken++];
    in.message = &messages[in.index];
    in.length = message_length(*in.message);
    in.blocks = padded_blocks(in.length);
    in.next = 0;
    for (std::size_t w = 0; w < 8; ++w) state[w * lanes + l] = detail::kInitial[w];
    ++active;
  };
  for (std::size_t l = 0; l < lanes; ++l) start(l);
  const std::uint8_t* data[kMaxLanes];
  while (active > 0) {
    std::uint64_t run = std::numeric_limits<std::uint64_t>::max();
    const std::uint8_t* any = nullptr;
    for (std::size_t l = 0; l < lanes; ++l) {
      if (lane[l].message == nullptr) continue;
      const auto [where, count] = lane[l].next_run();
      data[l] = any = where;
      run = std::min(run, count);
    }
    for (std::size_t l = 0; l < lanes; ++l) {
      if (lane[l].message == nullptr) data[l] = any;
    }
    compress(state, data, static_cast<std::size_t>(run));
    for (std::size_t l = 0; l < lanes; ++l) {
      Lane& in = lane[l];
      if (in.message == nullptr || (in.next += run) < in.blocks) continue;
      std::uint8_t* digest = out[in.index].bytes.data();
      for (std::size_t w = 0; w < 8; ++w) {
        const std::uint32_t word = state[w * lanes + l];
        for (int k = 0; k < 4; ++k) digest[4 * w + k] = static_cast<std::uint8_t>(word >> (24 - 8 * k));
      }
      --active;
      start(l);
    }
  }
}

Compress compress_of(Kernel kernel) {
#if defined(KESTRELBAY_SHA256_LANE_KERNELS)
  if (kernel == Kernel::Avx2x8) return detail::compress_x8_avx2;
  if (kernel == Kernel::Avx512x16) return detail::compress_x16_avx512;
  if (kernel == Kernel::ShaNix2) return detail::compress_x2_shani;
#endif
  (void)kernel;
  return nullptr;
}

// The messages by padded length, longest first, so that lanes run out of
// work at about the same time.
std::vector<std::size_t> longest_first(std::span<const Message> messages) {
  std::vector<std::size_t> order(messages.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return message_length(messages[a]) > message_length(messages[b]);
  });
  return order;
}

// What one step of a lane kernel (a block in each lane) costs, in blocks
// hashed by OpenSSL on the CPUs that kernel is preferred on (the vector lane
// kernels without SHA instructions, ShaNix2 with them): measured on x86-64
// servers, rounded up.
double step_cost(Kernel kernel) {
  switch (kernel) {
    case Kernel::Avx2x8: return 3.0;
    case Kernel::Avx512x16: return 2.7;
    // Two streams' blocks in about the time OpenSSL takes for one with the
    // same instructions (measured on an x86-64 server with them).
    case Kernel::ShaNix2: return 1.0;
    case Kernel::OpenSsl: break;
  }
  return 1.0;
}

}  // namespace

std::string_view kernel_name(Kernel kernel) {
  switch (kernel) {
    case Kernel::Avx2x8: return "avx2x8";
    case Kernel::Avx512x16: return "avx512x16";
    case Kernel::ShaNix2: return "shanix2";
    case Kernel::OpenSsl: break;
  }
  return "openssl";
}

bool available(Kernel kernel) {
  switch (kernel) {
    case Kernel::OpenSsl: return true;
    case Kernel::Avx2x8: return cpu().avx2;
    case Kernel::Avx512x16: return cpu().avx512;
    case Kernel::ShaNix2: return cpu().sha && cpu().sse41;
  }
  return false;
}

std::size_t lanes(Kernel kernel) {
  switch (kernel) {
    case Kernel::Avx2x8: return 8;
    case Kernel::Avx512x16: return 16;
    case Kernel::ShaNix2: return 2;
    case Kernel::OpenSsl: break;
  }
  return 1;
}

Kernel preferred() {
  static const Kernel chosen = [] {
    if (cpu().sha) return available(Kernel::ShaNix2) ? Kernel::ShaNix2 : Kernel::OpenSsl;
    if (available(Kernel::Avx512x16)) return Kernel::Avx512x16;
    if (available(Kernel::Avx2x8)) return Kernel::Avx2x8;
    return Kernel::OpenSsl;
  }();
  return chosen;
}

void digest_all(std::span<const Message> messages, std::span<ContentHash> out, Kernel kernel) {
  const std::vector<std::size_t> order = longest_first(messages);
  if (kernel == Kernel::OpenSsl) return digest_openssl(messages, order, out);
  digest_lanes(messages, order, out, lanes(kernel), compress_of(kernel));
}

void digest_all(std::span<const Message> messages, std::span<ContentHash> out) {
  const Kernel kernel = preferred();
  if (kernel == Kernel::OpenSsl || messages.size() < 2) {
    return digest_all(messages, out, Kernel::OpenSsl);
  }
  const std::vector<std::size_t> order = longest_first(messages);
  // The lanes take about max(longest, total / lanes) steps. The `alone`
  // longest messages go to OpenSSL, for the least estimated cost.
  const double width = static_cast<double>(lanes(kernel));
  const double step = step_cost(kernel);
  std::vector<double> blocks(order.size());
  double kept = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    blocks[k] = static_cast<double>(padded_blocks(message_length(messages[order[k]])));
    kept += blocks[k];
  }
  std::size_t alone = 0;
  double best = std::numeric_limits<double>::max(), offloaded = 0;
  for (std::size_t k = 0; k <= order.size(); ++k) {
    const double cost = offloaded + (k < order.size() ? step * std::max(blocks[k], kept / width) : 0.0);
    if (cost < best) best = cost, alone = k;
    if (k < order.size()) offloaded += blocks[k], kept -= blocks[k];
  }
  const std::span<const std::size_t> all(order);
  digest_openssl(messages, all.first(alone), out);
  digest_lanes(messages, all.subspan(alone), out, lanes(kernel), compress_of(kernel));
}

}  // namespace kestrelbay::sha256
