#pragma once
// Which durability fixes this tree has. A test that cannot pass without one
// skips, saying which, until its constant is true; KESTRELBAY_POWERCUT_STRICT=1
// runs every such test as if all had landed (to try a branch with the fixes).
#include <cstdlib>
#include <string_view>

namespace kestrelbay::powercut {

// The catalog's commit is synced before a write call returns, create makes
// both files and their names durable, directories are synced after every
// create, rename and delete, and an array is deleted only after the catalog
// commit that stopped naming it is durable.
inline constexpr bool kDurableCommitLanded = false;

// A failed write or sync of the array file or its journal is fatal for the
// open store, and is reported as Io naming the file and the system's error;
// a journal whose header never verified is not hot; close() releases every
// library object whatever failed before.
inline constexpr bool kFatalArrayFailuresLanded = false;

inline bool strict_from_env() {
  const char* text = std::getenv("KESTRELBAY_POWERCUT_STRICT");
  return text != nullptr && std::string_view(text) == "1";
}

// Whether tests needing both fixes run (and must pass).
inline bool durability_fixes_expected() {
  return (kDurableCommitLanded && kFatalArrayFailuresLanded) || strict_from_env();
}

}  // namespace kestrelbay::powercut
