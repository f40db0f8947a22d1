#pragma once
// Putting a store's files at a path: the one protocol of every call that
// does it (create, fresh or replacing, with either catalog mode; persist_to,
// persist_arrays_to, persist_catalog, open_copy, open_without_catalog,
// compact, and the read-write open that makes the missing catalog of a file
// from before stamps), and of the open that completes one that stopped
// (persist_recovery.hpp).
//
// The target T names an array file A = T and a catalog C beside it, with
// their side files A-journal, C-wal, C-shm and C-journal. The new files are
// made under names that are the call's own, NA = "<A>.persist-<token>" and
// NC = "<C>.persist-<token>" (one token per call: the first digits of the
// stamp the new files carry when both are made, so that a kept NC's name
// says which array file it can belong to; a fresh one otherwise). A name
// that is not UTF-8 has the fallback names of persist_temp_path and
// catalog_path_for ("store.persist-<token>", "metadata.sqlite.persist-
// <token>"), and the same protocol.
//
// States, in order; each one is what a kill, a power cut or a failed step
// leaves, and what the next call or open at T does with it:
//
//   Taken   The call holds the target until it returns:
//           - a free target (no A): C is claimed, created exclusively as an
//             empty file and held open with an flock. A claim whose holder
//             died (empty, unlocked: is_lone_claim) is a lone claim, the
//             leftover of an interrupted make: the next call that takes T
//             (a create, persist or copy) deletes it and goes on; an open of
//             T says that a make was interrupted. Beside an array file (an
//             open_without_catalog stopped before its Switched, or an array
//             file's claim not given back) it is no catalog: an open says
//             so and deletes nothing, open_without_catalog takes it over.
//             A claim held by a live call refuses every other one
//             (StoreExists: another process is making a store there),
//             whichever call it is. A call that writes no catalog gives its
//             claim back once its array file stands: a claim, or a catalog
//             found with no array file beside it, counts only while A is
//             still absent once it is held; otherwise the target is looked
//             at again.
//           - a taken target (A there): A's writer lock (the in-use refusal
//             when another process has the store open), its hot journal
//             rolled back (so that no journal of the old file can meet the
//             new one), a switch that stopped after its commit point
//             completed as a read-write open completes it (not beside the
//             caller's own open store, whose open did), and C identified by
//             a held descriptor. Only these files are ever replaced or
//             deleted, and only when they are the halves of one store: both
//             plain files at the store's own names (neither name a symbolic
//             link, each file of one link, the very files held), whatever
//             their stamps; or else by what they are: their stamps agree
//             (or A's own catalog waits beside C, named by A's stamp). A
//             link (or a second hard link) may lead a name to another
//             store's file, which its name does not tell: two such that
//             disagree are refused (Io, naming both), and so is one half
//             without the other that lies apart from the other's name (it
//             may be the half of a store whose other half lies elsewhere).
//             A catalog without A is replaced only at its own name. Judged
//             here, under the locks and with C held, so that the files
//             judged are the files switch_in replaces (the judge:
//             store_halves.hpp).
//           - a catalog for an array file (open_without_catalog, and
//             persist_catalog of a store whose catalog lives in memory): A's
//             writer lock (the caller's own, held as the store's), and C
//             claimed as for a free target, or, for persist_catalog, the
//             catalog there identified by a held descriptor and shown to be
//             the store's own: a plain file of one link at the catalog's
//             own name beside the array file the store holds, or else by
//             its stamp; a catalog at C refuses open_without_catalog.
//           - the array file of the caller's own open store (compact): A's
//             writer lock, the one the store holds, and A's name checked to
//             lead to the file it holds (else the name is another file's:
//             name_taken). Nothing of the catalog is taken: it stays. A's
//             journal is the open store's own, committed: it is not settled.
//           Whoever takes T deletes the temporaries that no process holds
//           (remove_orphaned_temporaries), once what a stopped switch left
//           was completed: then nothing of A's stamp waits. Where nothing
//           was completed (beside the caller's own open store, or beside a
//           kept catalog that is not a whole database), never the NC that
//           a switch may have left for the A in place (named by A's
//           stamp); a mark of that name is a leftover, and goes.
//           Left by a stop: the old store, or nothing but a lone claim.
//   Made    NA and NC are written whole, stamped with the new generation G,
//           synced, their names synced. NA is locked from its creation, so
//           that no open takes it for an orphan. Left by a stop: the old
//           store (or a lone claim) and temporaries that no process holds,
//           which the next call that takes T deletes. open_without_catalog
//           (and that open) makes NC alone, stamped with A's own stamp (or
//           none); persist_catalog
//           makes NC alone too, and folds the old catalog's log into it.
//           Compaction makes NA alone, named "<A>.repack-<token>" instead
//           (a fresh token; "store.h5.repack-<token>" for a name that is
//           not UTF-8), with A's own stamp and only the arrays rows name.
//           A call that writes no catalog (a create whose catalog lives in
//           memory, persist_arrays_to) over a file at C that must go makes
//           NC a mark instead (a small text, synced; never empty, as a
//           claim is), named by G: that the file at C is the replaced
//           store's once A carries G.
//   Switched   The commit point: NA takes A's name: a rename onto the free
//           name that fails if it was taken, or an exchange with the A
//           identified, checked to give that very file back (else swapped
//           back: nothing replaced); then A's directory is synced. From here
//           the store at T is the new one: A carries G, and NC, also G,
//           waits under its own name until it takes C's. A stop leaves A new
//           beside the old catalog (or the claim, or none), the old array file
//           under NA's name (where one was replaced), and NC (whole, or the
//           mark, whose completion deletes what is at C, but never a catalog
//           that carries A's stamp, the array file's own made since, nor one
//           whose stamp cannot be read: beside such a catalog the mark is a
//           leftover, which the next call that takes T deletes): every open
//           completes the switch (a read-only one, and open_copy from T, which
//           write nothing there, say it must be completed by a read-write
//           open), and so does every call that takes T (a replacing call,
//           persist_arrays_to, open_without_catalog) before it decides on the
//           store that then stands or sweeps anything: a replacing call that
//           then fails or is killed before its own commit point leaves the
//           store a read-write open would have found. open_without_catalog and
//           persist_arrays_to refuse a catalog at C by its presence, without
//           completing a switch that stopped between its renames (the next
//           read-write open or replacing call completes it), unless a mark may
//           wait beside it, which they then complete under A's writer lock. For
//           a catalog alone the commit point is NC taking C's name in place of
//           the claim or the catalog identified (exchanged, checked, after the
//           superseded catalog's side files went), and its directory's sync;
//           then the file that came out goes, and nothing is left to complete.
//           For compaction the commit point is NA taking A's name by the
//           exchange checked to give back the file the store holds (else
//           swapped back: nothing replaced, name_taken), and A's
//           directory's sync.
//           Only once the swap showed that the file which came out is the
//           old one is the journal by A's name deleted, durably, as that
//           file's; then the old file goes, and nothing is left to complete.
//           A stop leaves A new or old, either whole with every array that
//           the catalog names, and a temporary that the next take deletes.
//   Completed  C's name is checked to lead to the catalog identified (or the
//           claim, or nothing): only then are the superseded side files
//           deleted (A's journal, settled empty before; C's log, index and
//           journal, which would otherwise be replayed into the new
//           catalog); NC takes C's name (exchanged with the identified
//           catalog or the claim, checked, or renamed onto a free name), the
//           directory is synced, and the files that came out under the
//           temporary names (the old store, the claim) are deleted. A call
//           that writes no catalog (an arrays-only persist, a create whose
//           catalog lives in memory) gives its claim back instead, or
//           deletes the catalog of the store it replaced, and then its
//           mark; the mark stays where that deletion left a link at C's
//           name leading nowhere (C was the link's target): it tells that
//           link from one a user left so, and open_without_catalog makes
//           the catalog through it (catalog_unlinked_by_switch); the call
//           that makes a catalog there deletes it. The completion at open takes this same step
//           (complete_stopped): the catalog found at C held, the check, C's
//           side files, NC in its place (or, for a mark, what was at C
//           deleted, then the mark), then the old array file under NA's
//           name; A's journal is then the opened new file's, and stays.
//
// A call that fails before Switched deletes what it made and gives its
// claim back: T is as it was. A call that fails from Switched on deletes
// nothing the switch needs; its error says that the new store is in place
// and what completes it (or, when the commit point's sync failed, that the
// store at T is in doubt until an open shows which one stands). A call
// that cannot open what it switched in (create, open_copy,
// open_without_catalog) deletes it again (unmake): no other process can
// have opened it. Side files are never deleted on an earlier check: only
// once the catalog's name was shown to lead to the file whose they are.
//
// Before anything is taken, a target whose names are another store's files,
// a reserved name or the halves of two stores is refused
// (check_target_names, placement_refusals.hpp), and take refuses a file at C that
// is neither a catalog nor a claim (refuse_non_catalog) and a directory at
// any name of the store's files (A, C and their side files): no call moves
// a user's folder aside.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "storage/common/file_lock.hpp"
#include "store/store_file_identity.hpp"
#include "types/error.hpp"

namespace kestrelbay {

class StoreSwitch {
 public:
  enum class Use : std::uint8_t {
    Create,      // a free target only: StoreExists when a store stands there
    Replace,     // a store there is replaced (under its writer lock)
    ArraysOnly,  // as Replace, but StoreExists when a catalog stands there
    CatalogOnly,  // the array file stays (its writer lock the caller's): a catalog is made for it
    Catalog,      // as CatalogOnly, but a catalog there (the caller's store's own) is replaced
    Repack,       // the caller's open store's array file is replaced (compact); the catalog stays
  };

  // The array file at the target as a caller that has it open (its own
  // store) knows it: its stamp, which no second open may read, and the file
  // the store holds under its writer lock (required for Repack; for
  // Catalog, it makes a plain catalog at the store's own name the store's
  // half whatever its stamp).
  struct OpenHere {
    std::optional<std::string> stamp;
    std::optional<FileId> file = std::nullopt;
  };

  // Takes the target whose files are `target` (resolved), shown in messages
  // as `shown`, for `use`: state Taken. Nothing is made yet. `generation`:
  // the stamp the new files carry, which names them (temp_token_of), when
  // the new array file and catalog pair by it; empty for a fresh token.
  // `open_here`: the target's array file is the caller's open store's
  // (required, with its file, for Repack).
  static Result<StoreSwitch> take(const StoreFiles& target, const std::filesystem::path& shown,
                                  Use use, std::string_view generation = {},
                                  std::optional<OpenHere> open_here = std::nullopt);

  // The Completed step of a switch that stopped after its commit point,
  // taken by a writable open of the new array file at `target`, or a call
  // that took it (either holds its writer lock and settled its journal): `kept`, the array file's own
  // catalog under its temporary name, takes C's name in place of the file
  // found there (held from the look on), or of nothing.
  // `with_catalog` false: `kept` is the mark of a switch that puts in
  // an array file pairing with no catalog file, and what stands at C goes,
  // but for a catalog that carries `array_stamp` (the array file's own, made
  // after the switch) or whose stamp cannot be read: beside it the mark is a
  // leftover, and nothing is completed (false). `replaced`: the name under which the switch left the
  // file it replaced (the old store's array file), deleted once the step is
  // taken; empty when there is none to delete.
  static Result<bool> complete_stopped(const StoreFiles& target,
                                       const std::filesystem::path& kept, bool with_catalog,
                                       const std::string& array_stamp,
                                       const std::filesystem::path& replaced);

  StoreSwitch(StoreSwitch&& other) noexcept;
  StoreSwitch& operator=(StoreSwitch&&) = delete;
  StoreSwitch(const StoreSwitch&) = delete;
  StoreSwitch& operator=(const StoreSwitch&) = delete;
  // Before Switched: deletes NA and NC with their side files, and gives the
  // claim back. From Switched on: deletes nothing. Then the record of
  // temporaries goes, when take put it there (one that stood after its
  // sweep records what an earlier call left) and none of NA, NC and their
  // side files is left.
  ~StoreSwitch();

  const StoreFiles& target() const { return target_; }
  // Where the caller makes the new files, and the lock NA takes from its
  // creation (write_array_file_copy, write_empty_array_file).
  const std::filesystem::path& new_array() const { return new_array_; }
  const std::filesystem::path& new_catalog() const { return new_catalog_; }
  FileLock& new_array_lock() { return new_lock_; }
  // Whether a store stood at the target (its array file, locked).
  bool replaces_store() const { return old_array_.has_value(); }
  // The call that places the files, as its refusals name it when another
  // process took a name meanwhile ("persist_catalog"); "call" until set.
  void said_by(std::string_view call) { call_ = call; }

  // The new files are whole and synced (NC only `with_catalog`; never for
  // Repack): Switched, then Completed. A failure before the commit point
  // changes nothing at the target; one after it is an error that says the
  // store is in place.
  Result<void> switch_in(bool with_catalog);
  // Whether the commit point was passed.
  bool switched() const { return switched_; }

  // After switch_in, when the call cannot hand out the store it made (its
  // open failed): deletes the new store again, which no other process can
  // have opened (its array file is still locked by this call).
  void unmake();

 private:
  StoreSwitch() = default;
  bool catalog_alone() const { return use_ == Use::CatalogOnly || use_ == Use::Catalog; }
  static Result<void> take_store(StoreSwitch& sw, const std::optional<OpenHere>& open_here);
  static Result<void> take_catalog_name(StoreSwitch& sw, const std::optional<OpenHere>& open_here);
  static Result<void> take_own_array(StoreSwitch& sw, const std::optional<OpenHere>& open_here);
  Result<void> switch_catalog_in();
  Result<void> switch_repack_in();
  // `array_journal`: the journal by A's name is the superseded store's (not
  // at an open's completion, where it is the opened file's).
  Result<void> complete(bool with_catalog, bool array_journal);
  // Puts the target's array file back as it was before the switch (the old
  // one swapped back, or the new one deleted from the free name); true when
  // it did, and the call is then as if it never switched.
  bool withdraw();
  void discard_made();
  void drop_record();
  // name_taken of the target's array file, or of its catalog, by this call.
  CoreError taken_array() const;
  CoreError taken_catalog() const;

  StoreFiles target_;
  std::filesystem::path shown_;
  Use use_ = Use::Create;
  std::optional<FileLock> old_array_;     // a taken target: A, locked (Repack: the store's lock)
  std::optional<HeldFile> old_catalog_;   // C as found (taken target), held
  std::optional<HeldFile> claim_;         // a free target: C's claim, held and flocked
  std::filesystem::path new_array_;
  std::filesystem::path new_catalog_;
  FileLock new_lock_;
  std::optional<FileId> new_catalog_id_;  // NC, once it took C's name
  std::string call_ = "call";
  bool switched_ = false;
  bool recorded_ = false;  // take put the record of temporaries there (none stood)
  bool moved_ = false;  // moved from: the destructor does nothing
};

}  // namespace kestrelbay
