#pragma once
// The module's binding layer over the CPython C API (limited API, 3.11). It
// names none of the module's classes; those are listed in classes.hpp.
//
// Every Python-visible callable enters through one entry guard. A callable is
// described once, by its text signature, which is both the start of its
// docstring and its parameter description; the body reads each argument by
// its name in that signature, checked when it compiles:
//
//   constexpr Signature kReadById{
//       "Store", "read_by_id($self, id, *, start_time=None, len=None)"};
//   PyResult<Ref> read_by_id(Self<StoreClass> self, const Args& args) {
//     auto id = KB_TRY(args.get<std::int64_t>(kReadById["id"]));  // note on failure
//     ...
//   }
//   builder.add(method<StoreClass, Access::Shared, kReadById, read_by_id>(
//       "Read one series by its association id."));
//
// Names before "*" are positional (those without "=" are required and must
// form a leading run); names after "*" are keyword-only and optional. The
// receiver ($self or $cls) is not a parameter.
//
// Module functions are records too: a file that defines one exposes
//   MethodRecord decode_element_values_function();   // module_function<S, Body>(doc)
// and module.cpp registers it in the module's order.
//
// The parts, each its own header under binding/:
//   object.hpp     owned references, pending errors, faults, small conversions
//   threads.hpp    thread tokens and process-wide values made once
//   signature.hpp  signatures, named parameters, argument binding, extraction
//   instance.hpp   instance layout, borrow flags, thread checks
//   entry.hpp      the entry guard, method and slot records, type objects
#include "binding/entry.hpp"
#include "binding/instance.hpp"
#include "binding/object.hpp"
#include "binding/signature.hpp"
#include "binding/threads.hpp"
