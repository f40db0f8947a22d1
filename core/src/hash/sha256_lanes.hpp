#pragma once
// SHA-256 of many messages at once. Every kernel gives each message the
// digest of FIPS 180-4, so the choice among them is one of speed alone: the
// SIMD lane kernels hash 8 or 16 messages side by side on CPUs without the
// SHA instructions, where a single stream is slow; on CPUs with them, two
// streams interleaved keep the instructions busy where one waits on each
// round; OpenSSL hashes one message at a time and stays in use where it is
// the faster (builds for other CPUs, a message with no others to share the
// lanes with).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "hash/content_hash.hpp"

namespace kestrelbay::sha256 {

// A message given as a short prefix and then a body, hashed as the two
// concatenated: the framing of a content hash and its element bytes need
// not be copied into one piece.
struct Message {
  std::span<const std::uint8_t> prefix;
  std::span<const std::uint8_t> body;
};

enum class Kernel { OpenSsl, Avx2x8, Avx512x16, ShaNix2 };

// "openssl", "avx2x8", "avx512x16" or "shanix2".
std::string_view kernel_name(Kernel kernel);
// Whether the kernel runs in this build on this CPU (OpenSsl always).
bool available(Kernel kernel);
// The messages a kernel hashes side by side (1 for OpenSsl).
std::size_t lanes(Kernel kernel);
// The kernel for batches on this CPU: ShaNix2 on CPUs with the SHA
// instructions, else the widest lane kernel the CPU runs.
Kernel preferred();

// The digest of every message into out (of the same size), all with
// `kernel`, which must be available.
void digest_all(std::span<const Message> messages, std::span<ContentHash> out, Kernel kernel);

// The same with the preferred kernel, except that messages which would run
// mostly alone in its lanes (the longest of a very uneven batch, or a batch
// of one) go to OpenSSL.
void digest_all(std::span<const Message> messages, std::span<ContentHash> out);

}  // namespace kestrelbay::sha256
