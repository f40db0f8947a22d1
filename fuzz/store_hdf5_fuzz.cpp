// Opens a store whose array file is the input, beside the seed catalog.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "store_seed.hpp"

namespace {
std::filesystem::path g_arrays;
// Filled once by LLVMFuzzerInitialize and only read afterwards. Each input gets a fresh copy on
// disk, since the writable pass of exercise_store may change the file.
std::string g_catalog;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace kestrelbay::fuzzing;
  free_library_blocks_at_once();
  const std::filesystem::path dir = process_directory();
  const std::filesystem::path seed = dir / "seed.h5";
  write_seed_store(seed);
  g_catalog = read_bytes(seed.string() + ".sqlite");
  // The catalog's bytes are now in g_catalog, so neither seed file is needed; inputs are written
  // to store.h5 instead.
  std::filesystem::remove_all(dir / "seed.h5.sqlite");
  std::filesystem::remove_all(seed);
  g_arrays = dir / "store.h5";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelbay::fuzzing;
  write_store_files(g_arrays, {reinterpret_cast<const char*>(data), size}, g_catalog);
  exercise_store(g_arrays);
  return 0;
}
