// The behaviour both backends promise alike, run against the HDF5 backend on
// a fresh file per case.
#include <atomic>
#include <memory>

#include "backend_cases.hpp"
#include "hdf5_test_support.hpp"
#include "storage/hdf5/hdf5_backend.hpp"

namespace kestrelbay {
namespace {

hdf5_test::TempDir& cases_dir() {
  static hdf5_test::TempDir dir;
  return dir;
}

std::unique_ptr<Hdf5Backend> fresh_backend() {
  static std::atomic<int> counter{0};
  const std::string path = cases_dir().file("case-" + std::to_string(counter++) + ".h5");
  auto backend = Hdf5Backend::create(path, CompressionPolicy::default_policy());
  if (!backend) {
    ADD_FAILURE() << backend.error().message();
    return nullptr;
  }
  return std::move(*backend);
}

KESTRELBAY_BACKEND_CASES(Hdf5BackendCases, fresh_backend);

}  // namespace
}  // namespace kestrelbay
