#include "storage/hdf5/h5_handle.hpp"

#include <deque>
#include <string>

#include "process/fork_guard.hpp"

namespace kestrelbay::hdf5 {

namespace {
std::recursive_mutex* library = nullptr;  // set once, before its fork steps are enrolled
}  // namespace

std::recursive_mutex& library_mutex() {
  // Never freed: library calls may come during static destruction.
  static std::recursive_mutex* const mutex = [] {
    library = new std::recursive_mutex();
    fork_guard::enroll(fork_guard::Rank::Hdf5Library,
                       {[] { library->lock(); }, [] { library->unlock(); },
                        [] { fork_guard::remake(*library); }});
    return library;
  }();
  return *mutex;
}

namespace {
thread_local bool printing_switched_off = false;

struct InnermostEntry {
  std::string description;
  bool found = false;
};

herr_t take_innermost(unsigned n, const H5E_error2_t* entry, void* data) {
  auto* out = static_cast<InnermostEntry*>(data);
  if (n != 0 || entry == nullptr) return 0;
  if (entry->desc != nullptr && entry->desc[0] != '\0') {
    out->description = entry->desc;
  } else if (entry->func_name != nullptr) {
    out->description = std::string(entry->func_name) + " failed";
  }
  out->found = !out->description.empty();
  return 1;  // the innermost entry is all we need; stop the walk
}
}  // namespace

H5Lock::H5Lock() : lock_(library_mutex()) {
  if (!printing_switched_off) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    printing_switched_off = true;
  }
}

namespace {
// The last failures the driver put on this thread's error stack, newest
// last: one library call may meet several (a refused write after the one
// that failed), and its innermost description is the first. Matched by
// text, so a stale one never stands in for another failure.
constexpr std::size_t kDriverFailuresKept = 8;
thread_local std::deque<CoreError> driver_failures;
}  // namespace

void push_driver_failure(const char* function, hid_t minor, const CoreError& error) {
  const std::string text = error.message();
  H5Epush2(H5E_DEFAULT, __FILE__, function, __LINE__, H5E_ERR_CLS, H5E_VFL, minor, "%s", text.c_str());
  if (driver_failures.size() == kDriverFailuresKept) driver_failures.pop_front();
  driver_failures.push_back(error);
}

CoreError hdf5_error(std::string_view description) {
  for (auto it = driver_failures.rbegin(); it != driver_failures.rend(); ++it) {
    if (it->message() == description) return *it;
  }
  return CoreError::integrity("hdf5: " + std::string(description));
}

std::string current_error_description(std::string_view fallback) {
  H5Lock lock;
  InnermostEntry entry;
  // Walking upward starts at the innermost frame: where the failure was found.
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, take_innermost, &entry);
  if (!entry.found) return std::string(fallback);
  return entry.description;
}

namespace {
herr_t close_id(hid_t id) {
  switch (H5Iget_type(id)) {
    case H5I_FILE: return H5Fclose(id);
    case H5I_GROUP: return H5Gclose(id);
    case H5I_DATASET: return H5Dclose(id);
    case H5I_DATASPACE: return H5Sclose(id);
    case H5I_DATATYPE: return H5Tclose(id);
    case H5I_GENPROP_LST: return H5Pclose(id);
    case H5I_ATTR: return H5Aclose(id);
    default: return H5Idec_ref(id) < 0 ? -1 : 0;
  }
}
}  // namespace

void H5Id::reset() {
  if (id_ < 0) return;
  H5Lock lock;
  close_id(id_);
  id_ = H5I_INVALID_HID;
}

Result<void> H5Id::close() {
  if (id_ < 0) return {};
  H5Lock lock;
  herr_t status = close_id(id_);
  id_ = H5I_INVALID_HID;
  if (status < 0) return fail(hdf5_error(current_error_description("closing an object failed")));
  return {};
}

}  // namespace kestrelbay::hdf5
