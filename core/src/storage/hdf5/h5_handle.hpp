#pragma once
// Ownership of HDF5 identifiers and the process-wide lock around the library.
//
// The HDF5 library may be built without thread safety, so every call into it
// runs under one process-wide re-entrant lock. An `H5Id` owns one identifier
// and closes it (under the lock) when it goes away. `h5_call` runs one library
// call under the lock and, when the call fails, captures the innermost
// description of the library's error stack before the lock is released, so a
// failure is always reported with the library's own words. The lock is held
// across a fork (process/fork_guard.hpp): a child never finds it held
// by a thread it does not have, nor the library halfway through a call.
#include <hdf5.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "types/error.hpp"

namespace kestrelbay::hdf5 {

// The process-wide re-entrant lock taken around every call into the library.
std::recursive_mutex& library_mutex();

// Holds the library lock for its lifetime. The first lock taken on a thread
// also switches the library's automatic error printing off for that thread
// (a thread-safe build keeps the setting per thread; otherwise it is global
// and the repeated call is harmless).
class H5Lock {
 public:
  H5Lock();
  H5Lock(const H5Lock&) = delete;
  H5Lock& operator=(const H5Lock&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> lock_;
};

// The error of a failed library call whose innermost description is
// `description`: the driver's own error when the driver failed with that
// text (push_driver_failure), otherwise IntegrityError "hdf5: {description}".
CoreError hdf5_error(std::string_view description);

// A failure of the project's file driver inside a library call, carried out
// of that call whole: its text goes on the library's error stack, where the
// call's innermost description finds it, and the error itself is kept for
// hdf5_error, so that a full disk stays Io naming the file and the system's
// error text instead of becoming IntegrityError "hdf5: ...". The caller holds
// the library lock.
void push_driver_failure(const char* function, hid_t minor, const CoreError& error);

// The innermost description on the current error stack, or `fallback` when the
// stack holds none. The caller holds the library lock and has made no other
// library call since the failing one.
std::string current_error_description(std::string_view fallback);

// One owned identifier of any kind (file, group, dataset, dataspace, type,
// property list, attribute). Closing takes the library lock.
class H5Id {
 public:
  H5Id() = default;
  explicit H5Id(hid_t id) : id_(id) {}
  ~H5Id() { reset(); }
  H5Id(const H5Id&) = delete;
  H5Id& operator=(const H5Id&) = delete;
  H5Id(H5Id&& other) noexcept : id_(std::exchange(other.id_, H5I_INVALID_HID)) {}
  H5Id& operator=(H5Id&& other) noexcept {
    if (this != &other) {
      reset();
      id_ = std::exchange(other.id_, H5I_INVALID_HID);
    }
    return *this;
  }

  hid_t get() const { return id_; }
  bool valid() const { return id_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Closes the identifier now (if any); errors of the close are dropped.
  void reset();
  // Closes the identifier now and reports a failure of the close.
  Result<void> close();
  // Gives the identifier up to the caller, who closes it.
  hid_t release() { return std::exchange(id_, H5I_INVALID_HID); }

 private:
  hid_t id_ = H5I_INVALID_HID;
};

// Runs `f` under the library lock. A negative answer (the library's failure
// convention for herr_t, hid_t, htri_t and hssize_t) becomes
// IntegrityError "hdf5: {}" with the library's description, or `what` when the
// error stack is empty.
template <class F>
auto h5_call(F&& f, std::string_view what) -> Result<std::invoke_result_t<F>> {
  H5Lock lock;
  auto answer = std::forward<F>(f)();
  if (answer < 0) return fail(hdf5_error(current_error_description(what)));
  return answer;
}

// As h5_call for a call that yields a new identifier, owned by the result.
template <class F>
Result<H5Id> h5_make(F&& f, std::string_view what) {
  H5Lock lock;
  hid_t id = std::forward<F>(f)();
  if (id < 0) return fail(hdf5_error(current_error_description(what)));
  return H5Id(id);
}

// As h5_call for a call whose failure is reported with a text of the
// caller's own (the library's error is dropped).
template <class F>
auto h5_try(F&& f) -> std::invoke_result_t<F> {
  H5Lock lock;
  return std::forward<F>(f)();
}

}  // namespace kestrelbay::hdf5
