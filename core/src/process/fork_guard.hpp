#pragma once
// The process's fork handlers: the module's process-wide mutexes named
// below are held across a fork, so that no fork leaves one held by a thread
// that the child does not have. It knows nothing of their holders and
// depends on no other unit, so that every layer (codec, storage, store) can
// enroll; the one order of all holders is kept here.
//
// A fork copies only the thread that calls it. A mutex that another thread
// held at that moment stays held in the child for ever, and the child's
// first use of it hangs. So each holder of such a mutex enrolls here, with
// its rank, at its first use, and one set of pthread_atfork handlers takes
// every enrolled mutex before the fork and lets it go after it, in this
// fixed order, outermost first:
//
//   1. Hdf5Library  the re-entrant lock around every HDF5 call (the file
//                   driver takes file locks under it, and a pool may be
//                   made under it)
//   2. JournalFiles the journaled files' table of open files (taken under
//                   1; takes 4 under it)
//   3. OpenPaths    the registry of open stores
//   4. FileLocks    the table of file locks
//   5. CatalogFiles the table of the catalog's open files (taken while
//                   SQLite opens or closes one)
//   6. CodecPools   the list of worker pools
//   7. ValueArena   the regions of large value buffers (a buffer may be
//                   made or freed under any of the above)
//
// Before the fork the holders are run from 1 to 7, after it from 7 to 1.
// Each mutex is taken only under mutexes of lower ranks (under 3 to 6
// nothing else is taken but 7, and under 7 nothing), so the handlers never
// wait on a thread that waits on them. In the parent each mutex is
// unlocked; in the child it is made afresh (remake): the thread that locked
// it is not the child's thread, and a re-entrant mutex refuses an unlock by
// any other. A pool's own mutexes are not held: a child gives each
// pool a fresh set (codec/worker_pool.hpp).
//
// Not covered: the mutexes inside SQLite and the other libraries, and the
// log's own (the log does not enroll), so a fork while another thread is
// inside a call on any store is not supported.
#include <cstdint>
#include <memory>

namespace kestrelbay::fork_guard {

enum class Rank : std::uint8_t { Hdf5Library, JournalFiles, OpenPaths, FileLocks, CatalogFiles, CodecPools, ValueArena };

// What a holder does around a fork: prepare takes its mutexes, in_parent
// unlocks them, in_child makes them afresh and drops what belonged to the
// parent's other threads.
struct Steps {
  void (*prepare)();
  void (*in_parent)();
  void (*in_child)();
};

// Enrolls the holder of `rank`, at its first use and before it locks its
// mutex; a rank enrolled already keeps its steps. Takes no mutex, so it may
// be called under a holder of a lower rank (never of a higher one), and
// returns once no fork in progress has gone past the rank without it.
void enroll(Rank rank, Steps steps);

// Makes `object` afresh where it stands, leaving the old one as it stood: a
// mutex held by a thread the child lacks can be neither unlocked nor
// destroyed.
template <class T>
void remake(T& object) {
  std::construct_at(std::addressof(object));
}

}  // namespace kestrelbay::fork_guard
