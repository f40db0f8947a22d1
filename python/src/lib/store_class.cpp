// Store: the handle itself (its four constructors, closing, the context
// manager protocol, repr, the two properties and flush) and the steps every
// Store method shares.
#include "store_class.hpp"

#include <fmt/format.h>

#include "enums.hpp"
#include "exceptions.hpp"
#include "filter_convert.hpp"
#include "text/hex.hpp"

namespace kestrelbay::py {

// Turns Python calls into the creation, opening and closing of engine stores, and holds the
// argument conversions that other Store methods share. A constructor converts its arguments,
// obtains an engine store and moves it into a StoreState inside a new Python object. From then on
// the optional `store` in that state decides whether the handle is open: open_engine() refuses an
// empty one and close_handle() empties it. The pointer open_engine() returns leads into the state
// itself, so it must not be kept beyond a close.
PyResult<kestrelbay::Store*> open_engine(StoreState& state) {
  if (!state.store) return fail_py(store_closed_error());
  return &*state.store;
}

PyResult<PathArgument> extract_path(PyObject* object) {
  // Null has to be caught first, because the type checks below read the object's type.
  if (object == nullptr || object == Py_None) return fail_py(wrong_class_error(object, "str or os.PathLike"));
  // Bytes are no path of this interface; os.fspath would accept them.
  if (PyBytes_Check(object) || PyByteArray_Check(object)) {
    return fail_py(wrong_class_error(object, "str or os.PathLike"));
  }
  Ref fspath = Ref::steal(PyOS_FSPath(object));
  if (!fspath) {
    // Only a TypeError is replaced by the uniform wrong-class error. Another exception, such as
    // one raised inside a caller's __fspath__, is passed on unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return fail_py(PyError::fetch());
    PyErr_Clear();
    return fail_py(wrong_class_error(object, "str or os.PathLike"));
  }
  Ref encoded;
  if (PyUnicode_Check(fspath.get())) {
    // The file-system encoding can restore bytes that Python smuggled into a str as surrogates, so
    // a file name from os.listdir() leads back to the same file.
    encoded = KB_TRY(checked(PyUnicode_EncodeFSDefault(fspath.get())));
  } else {
    encoded = fspath.clone();  // a PathLike that answers bytes
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  // `data` points into the buffer of `encoded`, which therefore has to stay alive until the copy
  // and the decoding below are done.
  KB_TRY_VOID(checked_status(PyBytes_AsStringAndSize(encoded.get(), &data, &size)));
  std::string bytes(data, static_cast<std::size_t>(size));
  // Bytes that are not UTF-8 are shown with replacement characters.
  Ref shown = KB_TRY(checked(PyUnicode_DecodeUTF8(data, size, "replace")));
  Py_ssize_t shown_size = 0;
  const char* shown_data = PyUnicode_AsUTF8AndSize(shown.get(), &shown_size);
  if (shown_data == nullptr) return fail_py(PyError::fetch());
  // The two members can differ: a file name holding the byte 0xFF keeps it in `path` but shows
  // U+FFFD in `display`, so `display` must not be used to reach the file.
  return PathArgument{std::filesystem::path(std::move(bytes)),
                      std::string(shown_data, static_cast<std::size_t>(shown_size))};
}

PyResult<std::optional<std::pair<std::int64_t, OwnerCategory>>> owner_pair(
    std::optional<std::int64_t> owner_id, std::optional<OwnerCategory> owner_category,
    std::string_view operation) {
  using Owner = std::optional<std::pair<std::int64_t, OwnerCategory>>;
  // Presence is tested, not the value, so an owner_id of 0 counts as given.
  if (owner_id && owner_category) return Owner(std::pair(*owner_id, *owner_category));
  if (!owner_id && !owner_category) return Owner();
  return fail_py(invalid_parameter_error(
      fmt::format("{} requires both owner_id and owner_category, or neither", operation)));
}

PyResult<ContentHash> parse_data_hash(std::string_view text) {
  bool ascii = true;
  // Where plain char is signed, a byte such as 0xC3 is negative and would pass the comparison
  // without the cast.
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // The size counts bytes, so 32 two-byte characters also make 64; the ASCII test gives them this
  // message rather than the one about hex.
  if (text.size() != 64 || !ascii) {
    return fail_py(invalid_parameter_error("data_hash must be a 64-character hex string"));
  }
  ContentHash hash;
  // Byte i comes from the two digits at offset 2 * i: bytes[5] is read from digits 10 and 11, and
  // "aB" there gives 0xAB.
  for (std::size_t i = 0; i < hash.bytes.size(); ++i) {
    const auto byte = text::parse_hex_byte(text.substr(2 * i, 2));
    if (!byte) return fail_py(invalid_parameter_error("data_hash is not valid hex"));
    hash.bytes[i] = *byte;
  }
  return hash;
}

PyResult<std::optional<OwnerCategory>> optional_owner_category_arg(const Args& args, Param p) {
  if (!args.present(p)) return std::optional<OwnerCategory>();
  OwnerCategory category = KB_TRY(args.convert(p, extract_owner_category));
  return std::optional<OwnerCategory>(category);
}

std::string exception_text(PyError& error) {
  PyObject* instance = error.instance();
  if (instance == nullptr) {
    PyErr_Clear();
    return "<unprintable exception>";
  }
  std::string text = "<unprintable>";
  // str() may run Python code and fail. The text then stays "<unprintable>", and the result still
  // names the class, as in "ValueError: <unprintable>".
  Ref str = Ref::steal(PyObject_Str(instance));
  Py_ssize_t size = 0;
  const char* data = str ? PyUnicode_AsUTF8AndSize(str.get(), &size) : nullptr;
  if (data != nullptr) {
    text.assign(data, static_cast<std::size_t>(size));
  } else {
    // Either str() or the UTF-8 conversion may have failed, the latter on a lone surrogate for
    // instance. An error left pending would surface in some later, unrelated call.
    PyErr_Clear();
  }
  return fmt::format("{}: {}", type_qualname(instance), text);
}

namespace {

// A new handle around an engine store.
PyResult<Ref> new_handle(std::string display, kestrelbay::Store store, bool read_only) {
  StoreState state;
  state.display = std::move(display);
  state.store.emplace(std::move(store));
  state.read_only = read_only;
  // The engine store moves along with the state, so no pointer into the local `state` may outlive
  // this call.
  return new_instance<StoreClass>(std::move(state));
}

// The `catalog` text of open, open_copy and open_without_catalog: a str
// ("attached" when not passed); None is refused by the conversion.
PyResult<CatalogMode> catalog_text_arg(const Args& args, Param p) {
  const std::string text = KB_TRY(arg_or<std::string>(args, p, "attached"));
  // The text is never absent here and none of the three callers makes an in-memory store, hence
  // the false.
  return extract_catalog_mode(text, false);
}

// ---------------------------------------------------------------------------
// Constructors.

constexpr Signature kCreate{
    "Store",
    "create($cls, path=None, *, in_memory=False, compression=\"deflate\", compression_level=3, "
    "shuffle=True, catalog=None, overwrite=False)"};

// The defaults are written twice, in the text of kCreate and as the fallbacks given to arg_or, so
// a new default has to be entered in both places.
PyResult<Ref> store_create(PyTypeObject*, const Args& args) {
  std::optional<PathArgument> path;
  // An explicit None leaves `path` empty just as an absent one does. The arguments read through
  // arg_or differ: None is not their fallback but a value to convert.
  if (args.present(kCreate["path"])) path = KB_TRY(args.convert(kCreate["path"], extract_path));
  const bool in_memory = KB_TRY(arg_or<bool>(args, kCreate["in_memory"], false));
  const std::string compression = KB_TRY(arg_or<std::string>(args, kCreate["compression"], "deflate"));
  const std::int64_t level_value = KB_TRY(arg_or<std::int64_t>(args, kCreate["compression_level"], 3));
  // This is the range of std::uint8_t and keeps the cast below from wrapping: 259 would otherwise
  // turn into 3. It applies with compression "none" too, and levels from 10 to 255 are not refused
  // here.
  if (level_value < 0 || level_value > 255) {
    return fail_py(overflow_error("out of range integral type conversion attempted")
                       .with_parameter_note(args.name(kCreate["compression_level"])));
  }
  const auto level = static_cast<std::uint8_t>(level_value);
  const bool shuffle = KB_TRY(arg_or<bool>(args, kCreate["shuffle"], true));
  const std::optional<std::string> catalog = KB_TRY(args.get<std::optional<std::string>>(kCreate["catalog"]));
  const bool overwrite = KB_TRY(arg_or<bool>(args, kCreate["overwrite"], false));

  CompressionPolicy policy;
  if (compression == "deflate") {
    policy = CompressionPolicy{shuffle ? CompressionPolicy::kDeflateShuffle : CompressionPolicy::kDeflate, level};
  } else if (compression == "none") {
    // `level` and `shuffle` play no part in this policy, although both have been converted and can
    // already have raised an error.
    policy = CompressionPolicy::none();
  } else {
    return fail_py(invalid_parameter_error(
        fmt::format("unknown compression '{}', expected 'deflate' or 'none'", compression)));
  }
  // The text stays optional up to here, so that an absent catalog can get a default that depends
  // on in_memory.
  const CatalogMode mode = KB_TRY(extract_catalog_mode(catalog, in_memory));

  // Only a path without in_memory takes this branch; a path given together with in_memory=True
  // goes on to the checks below.
  if (path && !in_memory) {
    kestrelbay::Store store = overwrite ? KB_TRY_CORE(kestrelbay::Store::create_overwrite(path->path, policy, mode))
                                        : KB_TRY_CORE(kestrelbay::Store::create(path->path, false, policy, mode));
    return new_handle(std::move(path->display), std::move(store), false);
  }
  if (overwrite && in_memory) {
    return fail_py(invalid_parameter_error(
        "overwrite=True is meaningless for an in-memory store: there is no artifact to replace"));
  }
  // With the two cases above gone, overwrite can only be set here when there is neither a path nor
  // in_memory.
  if (overwrite) return fail_py(invalid_parameter_error("path is required when in_memory=False"));
  std::optional<std::filesystem::path> engine_path;
  if (path) engine_path = path->path;
  // Two cases arrive here: in_memory with or without a path, and neither of the two, as in a bare
  // Store.create(). The engine gets the arguments as they are and decides about them.
  kestrelbay::Store store = KB_TRY_CORE(kestrelbay::Store::create(engine_path, in_memory, policy, mode));
  // The display text is fixed, so a path passed along with in_memory=True does not appear in
  // repr().
  return new_handle("in-memory", std::move(store), false);
}

constexpr Signature kOpen{"Store", "open($cls, path, *, read_only=False, catalog=\"attached\")"};

PyResult<Ref> store_open(PyTypeObject*, const Args& args) {
  PathArgument path = KB_TRY(args.convert(kOpen["path"], extract_path));
  const bool read_only = KB_TRY(arg_or<bool>(args, kOpen["read_only"], false));
  const CatalogMode mode = KB_TRY(catalog_text_arg(args, kOpen["catalog"]));
  kestrelbay::Store store = KB_TRY_CORE(kestrelbay::Store::open(path.path, read_only, mode));
  // The flag goes to the engine and also into the handle, where repr() can read it without an
  // engine store.
  return new_handle(std::move(path.display), std::move(store), read_only);
}

constexpr Signature kOpenCopy{"Store", "open_copy($cls, src, dest, *, catalog=\"attached\")"};

PyResult<Ref> store_open_copy(PyTypeObject*, const Args& args) {
  const PathArgument src = KB_TRY(args.convert(kOpenCopy["src"], extract_path));
  PathArgument dest = KB_TRY(args.convert(kOpenCopy["dest"], extract_path));
  const CatalogMode mode = KB_TRY(catalog_text_arg(args, kOpenCopy["catalog"]));
  kestrelbay::Store store = KB_TRY_CORE(kestrelbay::Store::open_copy(src.path, dest.path, mode));
  // The handle belongs to the copy, so it shows `dest`; nothing of `src` is kept in it.
  return new_handle(std::move(dest.display), std::move(store), false);
}

constexpr Signature kOpenWithoutCatalog{"Store", "open_without_catalog($cls, path, *, catalog=\"attached\")"};

PyResult<Ref> store_open_without_catalog(PyTypeObject*, const Args& args) {
  PathArgument path = KB_TRY(args.convert(kOpenWithoutCatalog["path"], extract_path));
  const CatalogMode mode = KB_TRY(catalog_text_arg(args, kOpenWithoutCatalog["catalog"]));
  kestrelbay::Store store = KB_TRY_CORE(kestrelbay::Store::open_without_catalog(path.path, mode));
  return new_handle(std::move(path.display), std::move(store), false);
}

// ---------------------------------------------------------------------------
// The handle as a whole.

constexpr Signature kClose{"Store", "close($self)"};

// Closing abandons an open transaction with its connection and discards
// pending packed blocks; a failed final commit of the array file raises,
// and the handle is closed all the same.
PyResult<void> close_handle(StoreState& handle) {
  // An empty optional means the handle was closed before. This lets a with block call close()
  // itself, since __exit__ then finds nothing left to do.
  if (!handle.store) return {};
  Result<void> closed = handle.store->close();
  // The reset comes before the result is looked at. An early return on failure would leave the
  // optional filled, and later methods would reach an engine store whose close() has already run.
  handle.store.reset();
  if (!closed) return fail_py(to_py_err(std::move(closed).error()));
  return {};
}

PyResult<Ref> store_close(Self<StoreClass> self) {
  KB_TRY_VOID(close_handle(*self.operator->()));
  return py_none();
}

constexpr Signature kEnter{"Store", "__enter__($self)"};

// The `as` name is bound to this same handle, with a reference of its own. The engine store is not
// asked for, so entering a closed handle is not refused here.
PyResult<Ref> store_enter(Self<StoreClass> self) { return Ref::borrow(self.object()); }

constexpr Signature kExit{"Store", "__exit__($self, exc_type=None, exc_value=None, traceback=None)"};

PyResult<Ref> store_exit(Self<StoreClass> self, const Args&) {
  // The exception arguments are ignored, so the store is closed in the same way whether the block
  // succeeded or raised. If closing fails, its error is raised in place of the block's own
  // exception.
  KB_TRY_VOID(close_handle(*self.operator->()));
  return to_py_bool(false);
}

PyResult<Ref> store_repr(Self<StoreClass> self) {
  // Only the state is read, never the engine store, so a closed handle can still be shown, for
  // example as "Store(in-memory, read_only=False, closed)".
  return to_py_str(fmt::format("Store({}, read_only={}{})", self->display, self->read_only ? "True" : "False",
                               self->store ? "" : ", closed"));
}

PyResult<Ref> get_read_only(Self<StoreClass> self) { return to_py_bool(self->read_only); }

// The mode is read from the engine store, so this property is refused on a closed handle, unlike
// read_only, which is kept in the state.
PyResult<Ref> get_catalog(kestrelbay::Store& store) {
  return to_py_str(catalog_mode_name(store.catalog_mode));
}

constexpr Signature kFlush{"Store", "flush($self)"};

PyResult<Ref> store_flush(kestrelbay::Store& store) {
  KB_TRY_CORE_VOID(store.flush());
  return py_none();
}

}  // namespace

// The names in a signature are also the keys its function looks up, such as kOpen["path"], so
// renaming a parameter means changing both.
void add_store_lifecycle_members(ClassBuilder& b) {
  b.add(class_method<kCreate, store_create>(
      "Create a new store at `path`, or in memory.\n"
      "\n"
      "`compression` is \"deflate\" (with `compression_level` 0 to 9 and `shuffle`) or\n"
      "\"none\". `catalog` is \"attached\" (the file \"<path>.sqlite\") or \"memory\"; by\n"
      "default \"memory\" for an in-memory store and \"attached\" otherwise. With\n"
      "`overwrite`, a store already at `path` is replaced (IoError while another process\n"
      "has it open); without it, it is refused with StoreExistsError. A \"memory\" catalog of a store at `path` reaches a file\n"
      "only through persist_catalog() or persist_to(); closing discards it.\n"
      "\n"
      "Refused with IoError before anything is written: a `path` whose array file and\n"
      "catalog lead, through links, into two different stores; a name of the forms that\n"
      "a store's own side files and temporaries take (\"<name>-journal\", \"-wal\",\n"
      "\"-shm\", \".persist-<16 hex digits>\", \".repack-<16 hex digits>\"); and a file at\n"
      "the catalog's name that is not a catalog, which is never replaced."));
  b.add(class_method<kOpen, store_open>(
      "Open the store at `path`, read-write or with `read_only`.\n"
      "\n"
      "`catalog` \"memory\" copies the catalog into memory and leaves its file alone.\n"
      "The store on disk then stays as it was at the open until persist_catalog(), or\n"
      "persist_to() onto the store's own path, pairs a new catalog file with the array\n"
      "file: removals, clear_time_series() and compact() delete nothing that the catalog\n"
      "file names, and what they free is deleted by that persist. Closed without\n"
      "persisting, the store opens as it was at the open, read-write and read-only (at\n"
      "most with unreferenced arrays, which compact() reclaims).\n"
      "\n"
      "A `path` that is a symbolic link to a store's array file, with nothing at the\n"
      "link's own catalog name, opens that store with its own catalog."));
  b.add(class_method<kOpenCopy, store_open_copy>(
      "Copy the store at `src` to `dest` and open the copy read-write; `src` is only read."));
  b.add(class_method<kOpenWithoutCatalog, store_open_without_catalog>(
      "Open the array file at `path` with a new, empty catalog that pairs with it.\n"
      "\n"
      "The store holds every array and no rows; the catalog exchange imports make it\n"
      "whole again."));
  // Exclusive, because closing destroys the engine store that another running call could still be
  // using.
  b.add(method_noargs<StoreClass, Access::Exclusive, kClose, store_close>(
      "Close the store: its files are released and an open transaction is abandoned.\n"
      "A second close does nothing."));
  // Unchecked is enough here, since store_enter only hands back the object and reads nothing from
  // its state.
  b.add(method_noargs<StoreClass, Access::Unchecked, kEnter, store_enter>("Return the store itself."));
  b.add(method<StoreClass, Access::Exclusive, kExit, store_exit>(
      "Close the store and return False, so an exception of the block propagates."));
  b.add(repr_slot<StoreClass, store_repr>());
  b.add(attribute<StoreClass, Access::Shared, get_read_only>("read_only",
                                                             "Whether the store was opened read-only."));
  b.add(attribute<StoreClass, Access::Shared, get_catalog>(
      "catalog",
      "Where the catalog lives: \"attached\" or \"memory\" (see open())."));
  b.add(method_noargs<StoreClass, Access::Exclusive, kFlush, store_flush>(
      "Checkpoint the catalog (outside a transaction) and write the array file's\n"
      "pending blocks and buffers out."));
}

void describe_store_class(ClassBuilder& builder) {
  builder.set_layout<StoreClass>();
#define KB_STORE_MEMBER_GROUP_CALL(group) add_store_##group##_members(builder);
  // Expands to one call per group in list order; `attribute`, for instance, becomes
  // add_store_attribute_members(builder). The header declares the functions from the same list, so
  // a group added there without a definition fails at link time.
  KB_STORE_MEMBER_GROUPS(KB_STORE_MEMBER_GROUP_CALL)
#undef KB_STORE_MEMBER_GROUP_CALL
}

}  // namespace kestrelbay::py
