// The binding layer run inside an embedded interpreter: argument binding,
// the entry guard, thread checks, borrows and the core-error mapping.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "binding.hpp"
#include "embedded.hpp"
#include "exceptions.hpp"
#include "static_reader_class.hpp"
#include "transaction_class.hpp"

namespace kestrelbay::py {
namespace {

// ---------------------------------------------------------------------------
// Signatures.

constexpr Signature kReplaceOwner{"Store", "replace_owner($self, old_owner, new_owner, owner_category)"};
constexpr Signature kCreate{"Store", "create($cls, path=None, *, in_memory=False, catalog=None)"};
constexpr Signature kReadById{
    "Store", "read_by_id($self, id, *, start_time=None, len=None, count=None, owner_id=None, owner_category=None)"};
constexpr Signature kInitTracing{"", "init_tracing(filter)"};
// The default of `leading_dims` holds a comma of its own. The parser has to keep `(1, 2)` in one
// piece, and the assertion below that this signature has 3 positional parameters, not 4, depends
// on it.
constexpr Signature kEncode{"", "encode_element_values(values, element_type, leading_dims=(1, 2))"};

static_assert(kReadById.name == "read_by_id");
// The `$self` marker is not counted. Before the `*` stands `id` alone, without a default, so
// positional and required are both 1; five keyword-only names bring the total to 6.
static_assert(kReadById.positional == 1 && kReadById.required == 1 && kReadById.total == 6);
static_assert(kReadById.params[5] == "owner_category");
// `path` has a default, so one positional is accepted and none is required. That difference is
// what turns the error text below into "takes from 0 to 1".
static_assert(kCreate.positional == 1 && kCreate.required == 0 && kCreate.total == 3);
static_assert(kEncode.positional == 3 && kEncode.required == 2 && kEncode.params[2] == "leading_dims");
// Parameters are found by name when the code compiles, keyword-only ones too.
static_assert(kReadById["id"].index() == 0 && kReadById["owner_category"].index() == 5);
// A parameter handle keeps the address of its signature as well as its index. This is what lets a
// lookup notice a handle that belongs to another signature, as the fault test below expects.
static_assert(&kReadById["len"].signature() == &kReadById);

TEST(Signature, FullNames) {
  EXPECT_EQ(kReadById.full_name(), "Store.read_by_id()");
  EXPECT_EQ(kInitTracing.full_name(), "init_tracing()");
  EXPECT_EQ(kReadById.index_of("len"), 2u);
}

// Argument values are Python source text that gets evaluated, so "'f64'" is a string and "None" is
// the None object. Keywords are a vector of pairs and not a map, because the cases need passing
// order and repeated names.
struct BindCase {
  const Signature* signature;
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> keywords;
  const char* error;  // null: binds
};

TEST(Binding, TypeErrorTexts) {
  // Messages are compared in full, so the wording is part of what is tested. The list of missing
  // names changes with its length: three take commas and a final 'and', two take 'and' alone, and
  // one takes the singular "argument".
  const std::vector<BindCase> cases = {
      {&kReplaceOwner, {}, {}, "Store.replace_owner() missing 3 required positional arguments: 'old_owner', 'new_owner', and 'owner_category'"},
      {&kReplaceOwner, {"1"}, {}, "Store.replace_owner() missing 2 required positional arguments: 'new_owner' and 'owner_category'"},
      {&kReplaceOwner, {"1", "2"}, {}, "Store.replace_owner() missing 1 required positional argument: 'owner_category'"},
      {&kReplaceOwner, {"1"}, {{"old_owner", "2"}}, "Store.replace_owner() got multiple values for argument 'old_owner'"},
      {&kReplaceOwner, {}, {{"owner_category", "1"}, {"new_owner", "2"}, {"old_owner", "3"}}, nullptr},
      {&kReadById, {}, {}, "Store.read_by_id() missing 1 required positional argument: 'id'"},
      {&kReadById, {"1", "2"}, {}, "Store.read_by_id() takes 1 positional arguments but 2 were given"},
      {&kCreate, {"1", "2"}, {}, "Store.create() takes from 0 to 1 positional arguments but 2 were given"},
      {&kInitTracing, {"1", "2"}, {}, "init_tracing() takes 1 positional arguments but 2 were given"},
      {&kReadById, {"1"}, {{"start", "2"}}, "Store.read_by_id() got an unexpected keyword argument 'start'"},
      // Keywords are checked in passing order, before the missing arguments.
      {&kReadById, {}, {{"len", "2"}, {"start", "3"}, {"begin", "4"}}, "Store.read_by_id() got an unexpected keyword argument 'start'"},
      {&kReadById, {"1"}, {{"len", "2"}, {"len", "3"}}, "Store.read_by_id() got multiple values for argument 'len'"},
      // Too many positional arguments wins over a bad keyword.
      {&kReadById, {"1", "2"}, {{"start", "3"}}, "Store.read_by_id() takes 1 positional arguments but 2 were given"},
      {&kReadById, {}, {{"id", "7"}, {"owner_id", "None"}}, nullptr},
      {&kEncode, {"[]", "'f64'", "None"}, {}, nullptr},
  };
  for (const BindCase& c : cases) {
    Call call(c.positional, c.keywords);
    auto bound = bind_arguments(*c.signature, call.args(), call.nargs, call.kwnames.get());
    if (c.error == nullptr) {
      EXPECT_TRUE(bound.has_value()) << c.signature->text;
      continue;
    }
    // An ASSERT leaves the test at once, since a case that bound by mistake has no error to move
    // from. The EXPECT checks further down let the remaining cases run.
    ASSERT_FALSE(bound.has_value()) << c.error;
    // The binding error is still a C++ value here. raise() makes it Python's current exception,
    // and take_raised() fetches it back so that type and text can be checked as Python would see
    // them.
    std::move(bound).error().raise();
    Raised r = take_raised();
    EXPECT_EQ(r.type.get(), PyExc_TypeError);
    EXPECT_EQ(r.message, c.error);
  }
}

TEST(Binding, SlotsHoldWhatWasPassedAndNoneCountsAsAbsent) {
  Call call({}, {{"owner_id", "None"}, {"id", "7"}, {"len", "3"}});
  auto bound = bind_arguments(kReadById, call.args(), call.nargs, call.kwnames.get());
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(*bound->get<std::int64_t>(kReadById["id"]), 7);
  EXPECT_EQ(*bound->get<std::optional<std::uint64_t>>(kReadById["len"]), std::optional<std::uint64_t>(3));
  // An omitted argument leaves a null slot, while an explicit None fills the slot with the None
  // object. present() treats both as absent, which is why get_or() gives its fallback of -5 for
  // `owner_id`.
  EXPECT_EQ((*bound)[kReadById["start_time"]], nullptr);
  EXPECT_NE((*bound)[kReadById["owner_id"]], nullptr);
  EXPECT_FALSE(bound->present(kReadById["owner_id"]));
  EXPECT_EQ(*bound->get_or<std::int64_t>(kReadById["owner_id"], -5), -5);
  // A parameter of another signature is a fault, not a read of some slot.
  EXPECT_THROW((void)bound->present(kCreate["in_memory"]), Fault);
}

// Covers the overload that takes a tuple and a dict. (1, 2) fills the first two slots and the dict
// fills the third. In the second call `new_owner` is already filled by position, and that is
// reported although `owner_category` is missing too.
TEST(Binding, TupleAndDictFollowTheSameRules) {
  Ref args = eval("(1, 2)");
  Ref kwargs = eval("{'owner_category': 3}");
  auto bound = bind_arguments(kReplaceOwner, args.get(), kwargs.get());
  ASSERT_TRUE(bound.has_value());
  Ref dup = eval("{'new_owner': 3}");
  auto twice = bind_arguments(kReplaceOwner, args.get(), dup.get());
  ASSERT_FALSE(twice.has_value());
  std::move(twice).error().raise();
  EXPECT_EQ(take_raised().message, "Store.replace_owner() got multiple values for argument 'new_owner'");
}

// ---------------------------------------------------------------------------
// The entry guard, borrows and notes, on a thread-bound class.

constexpr Signature kProbe{"Transaction", "probe($self, mode, *, reader=None)"};

// Each mode makes the body leave in a different way: by a fault, a C++ exception, a returned error
// or a conflicting borrow. The other modes return the object's borrow counter as it stands during
// the call, so a test can see what the entry guard took.
PyResult<Ref> probe_body(Self<TransactionClass> self, const Args& args) {
  const std::int64_t mode = KB_TRY(args.get<std::int64_t>(kProbe["mode"]));
  switch (mode) {
    case 1:
      raise_fault("deliberate fault");
    case 2:
      throw std::runtime_error("escaped exception");
    case 3:
      return fail_py(to_py_err(CoreError::invalid("bad value")));
    case 8:
      throw std::bad_alloc();
    // The guard already holds a borrow of this object, so asking for an exclusive one fails
    // whether the entry is shared or exclusive. The error comes back as a value and reaches Python
    // as RuntimeError.
    case 4: {
      auto again = KB_TRY(borrow<TransactionClass>(self.object(), Access::Exclusive));
      break;
    }
    // A second shared borrow conflicts only with an exclusive holder, so the case table runs this
    // mode through the exclusive entry.
    case 5: {
      auto again = KB_TRY(borrow<TransactionClass>(self.object(), Access::Shared));
      break;
    }
    // Meets the same conflict as mode 4, but borrow_or_fault makes it a fault, so the caller gets
    // PanicException with the same text instead of RuntimeError.
    case 7: {
      auto again = borrow_or_fault<TransactionClass>(self.object(), Access::Exclusive);
      break;
    }
    // Leaves the receiver alone and borrows the `reader` argument instead. The tests use it to see
    // the type check and the thread check of an argument.
    case 6: {
      auto reader =
          KB_TRY(extract_instance_arg<StaticReaderClass>(args, kProbe["reader"], Access::Exclusive));
      break;
    }
    default:
      break;
  }
  // Read while the guard's borrow is still held: 1 under the shared entry and -1 under the
  // exclusive one.
  return to_py_int(head_of(self.object()).borrow.load());
}

// Two entry points over one body and one signature. Any difference in how they behave comes from
// the access mode alone.
constexpr auto kSharedProbe = &method_entry<TransactionClass, Access::Shared, kProbe, probe_body>;
constexpr auto kExclusiveProbe = &method_entry<TransactionClass, Access::Exclusive, kProbe, probe_body>;

// Without an argument the transaction holds no store. That is enough for the probes, because
// probe_body never looks at the store.
Ref make_transaction(Ref store = Ref()) {
  auto made = new_instance<TransactionClass>(TransactionState{std::move(store)});
  EXPECT_TRUE(made.has_value());
  return made ? std::move(*made) : Ref();
}

// Calls the entry as the interpreter would. The result is a new reference that the caller must
// take over, or null with a Python exception set that the caller must fetch.
PyObject* probe(decltype(kSharedProbe) entry, PyObject* self, std::vector<std::string> positional,
                std::vector<std::pair<std::string, std::string>> keywords = {}) {
  Call call(std::move(positional), std::move(keywords));
  return entry(self, call.args(), call.nargs, call.kwnames.get());
}

TEST(EntryGuard, BorrowsLastForTheCallAndAreReleased) {
  Ref t = make_transaction();
  Ref shared = Ref::steal(probe(kSharedProbe, t.get(), {"0"}));
  ASSERT_TRUE(shared);
  EXPECT_EQ(PyLong_AsLongLong(shared.get()), 1);
  Ref exclusive = Ref::steal(probe(kExclusiveProbe, t.get(), {"0"}));
  ASSERT_TRUE(exclusive);
  EXPECT_EQ(PyLong_AsLongLong(exclusive.get()), -1);
  // Both calls have returned, so the counter must be back at zero. A borrow left behind would make
  // later exclusive calls on the object fail.
  EXPECT_EQ(head_of(t.get()).borrow.load(), 0);
}

struct GuardCase {
  decltype(kSharedProbe) entry;
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> keywords;
  std::string type;  // qualified name of the raised class
  std::string message;
  std::vector<std::string> notes;
};

TEST(EntryGuard, ErrorsFaultsAndConflicts) {
  // A fault and a stray C++ exception both surface as PanicException, but std::bad_alloc becomes
  // MemoryError. Errors from converting an argument carry a note that names the parameter; a
  // missing argument is refused by the binder and has no note.
  const std::vector<GuardCase> cases = {
      {kSharedProbe, {"1"}, {}, "PanicException", "deliberate fault", {}},
      {kSharedProbe, {"2"}, {}, "PanicException", "escaped exception", {}},
      {kSharedProbe, {"3"}, {}, "InvalidParameterError", "bad value", {}},
      {kSharedProbe, {"8"}, {}, "MemoryError", "", {}},
      {kSharedProbe, {"4"}, {}, "RuntimeError", "Already borrowed", {}},
      {kExclusiveProbe, {"4"}, {}, "RuntimeError", "Already borrowed", {}},
      {kExclusiveProbe, {"5"}, {}, "RuntimeError", "Already mutably borrowed", {}},
      {kSharedProbe, {"7"}, {}, "PanicException", "Already borrowed", {}},
      {kSharedProbe, {"'x'"}, {}, "TypeError", "'str' object cannot be interpreted as an integer",
       {"while processing 'mode'"}},
      {kSharedProbe, {"6"}, {{"reader", "42"}}, "TypeError", "'int' object is not an instance of 'StaticReader'",
       {"while processing 'reader'"}},
      {kSharedProbe, {"6"}, {{"reader", "None"}}, "TypeError", "'None' is not an instance of 'StaticReader'",
       {"while processing 'reader'"}},
      {kSharedProbe, {}, {}, "TypeError", "Transaction.probe() missing 1 required positional argument: 'mode'", {}},
  };
  // One object serves all the cases on purpose. A case that failed to release its borrow would
  // show in its own counter check and would disturb the cases after it.
  Ref t = make_transaction();
  for (const GuardCase& c : cases) {
    EXPECT_EQ(probe(c.entry, t.get(), c.positional, c.keywords), nullptr);
    Raised r = take_raised();
    EXPECT_EQ(r.type_name, c.type) << c.message;
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.notes, c.notes) << c.message;
    EXPECT_EQ(head_of(t.get()).borrow.load(), 0) << c.message;
  }
}

TEST(EntryGuard, ReferencesAreBalancedOnEveryWayOut) {
  // Joining at run time makes a fresh string, where a literal could be shared with other code in
  // the interpreter. Its reference count then moves only through what this test does.
  run("import sys\nprobe_arg = ''.join(['x', 'y'])\n");
  Ref t = make_transaction();
  const std::string counts = "sys.getrefcount(probe_arg)";
  const std::string before = str_of(eval(counts).get());
  // Each round makes seven calls, so 200 rounds make 1400. Losing or keeping a single reference on
  // one path would shift the count by about 200, which cannot be missed.
  for (int i = 0; i < 200; ++i) {
    for (const char* mode : {"0", "1", "2", "3", "4", "probe_arg"}) {
      Ref r = Ref::steal(probe(kSharedProbe, t.get(), {mode}, {{"reader", "probe_arg"}}));
      // The pending exception has to be fetched and dropped before the next call. It may also hold
      // references to the argument, which would spoil the final count.
      if (!r) take_raised();
    }
    // Two positional arguments are one too many, so this call is refused while binding. It covers
    // the way out on which the body never runs.
    Ref r = Ref::steal(probe(kSharedProbe, t.get(), {"probe_arg", "probe_arg"}));
    take_raised();
  }
  EXPECT_EQ(str_of(eval(counts).get()), before);
}

// The class sits beside Exception and not below it, so neither `except Exception` nor a handler
// for the library's own base class swallows a fault.
TEST(EntryGuard, PanicExceptionEscapesExceptHandlers) {
  PyObject* panic = panic_exception_class();
  EXPECT_TRUE(PyObject_IsSubclass(panic, PyExc_BaseException));
  EXPECT_FALSE(PyObject_IsSubclass(panic, PyExc_Exception));
  EXPECT_FALSE(PyObject_IsSubclass(panic, exception_class(ExceptionClass::TimeSeriesError)));
}

// Runs `work` on a new thread that takes the interpreter lock.
template <class F>
void on_other_thread(F&& work) {
  // The interpreter lock has to be given up before the join. Otherwise the new thread would wait
  // in PyGILState_Ensure for a lock held by the thread that waits for it, and neither would go on.
  PyThreadState* saved = PyEval_SaveThread();
  std::thread thread([&] {
    PyGILState_STATE state = PyGILState_Ensure();
    work();
    PyGILState_Release(state);
  });
  thread.join();
  // Taken back only after the join, so the caller can again use Python objects, among them
  // whatever `work` stored for it.
  PyEval_RestoreThread(saved);
}

TEST(ThreadCheck, ForeignThreadGetsThePanicExceptionButBindingComesFirst) {
  Ref t = make_transaction();
  Raised foreign, binding;
  on_other_thread([&] {
    EXPECT_EQ(probe(kSharedProbe, t.get(), {"0"}), nullptr);
    foreign = take_raised();
    // This call is wrong in two ways, with a foreign thread and too many arguments. The TypeError
    // expected below shows that arguments are bound before the thread is checked.
    EXPECT_EQ(probe(kSharedProbe, t.get(), {"0", "1"}), nullptr);
    binding = take_raised();
  });
  EXPECT_EQ(foreign.type.get(), panic_exception_class());
  EXPECT_NE(foreign.message.find("kestrelbay_py::PyTransaction is unsendable, but sent to another thread"),
            std::string::npos)
      << foreign.message;
  EXPECT_EQ(binding.type.get(), PyExc_TypeError);
  EXPECT_EQ(binding.message, "Transaction.probe() takes 1 positional arguments but 2 were given");
  // The refused calls must not have touched the counter, since a borrow taken on the wrong thread
  // would outlive them.
  EXPECT_EQ(head_of(t.get()).borrow.load(), 0);
  // Back on the owner thread the object works again.
  Ref ok = Ref::steal(probe(kSharedProbe, t.get(), {"0"}));
  EXPECT_TRUE(ok);
}

TEST(ThreadCheck, ArgumentOfABoundClassIsCheckedAfterItsType) {
  Ref reader = *new_instance<StaticReaderClass>(StaticReaderState{});
  // Argument values are evaluated as source text, so the reader needs a global name before a
  // keyword can refer to it.
  PyDict_SetItemString(globals(), "probe_reader", reader.get());
  Ref t = make_transaction();
  Raised r;
  on_other_thread([&] {
    // A transaction made on this thread, a reader made on the main one.
    Ref local = make_transaction();
    // The receiver belongs to the calling thread and passes its own check, which leaves the reader
    // as the one foreign object in the call.
    EXPECT_EQ(probe(kSharedProbe, local.get(), {"6"}, {{"reader", "probe_reader"}}), nullptr);
    r = take_raised();
  });
  EXPECT_EQ(r.type.get(), panic_exception_class());
  EXPECT_NE(r.message.find("kestrelbay_py::PyStaticReader is unsendable"), std::string::npos) << r.message;
  // A reader of the wrong type gets a note naming the parameter, as the case table shows. A reader
  // from the wrong thread is a fault and gets none.
  EXPECT_TRUE(r.notes.empty());
  EXPECT_EQ(head_of(reader.get()).borrow.load(), 0);
  PyDict_DelItemString(globals(), "probe_reader");
}

TEST(ThreadCheck, DropOnAForeignThreadIsReportedAndKeepsTheContents) {
  // An exception raised while an object is being destroyed has no caller to go to, so Python
  // passes it to sys.unraisablehook. The replacement hook records class name and text for the
  // checks below.
  run("import sys\n"
      "caught = []\n"
      "old_hook = sys.unraisablehook\n"
      "sys.unraisablehook = lambda u: caught.append((type(u.exc_value).__name__, str(u.exc_value)))\n"
      "sentinel = object()\n");
  const long long before = PyLong_AsLongLong(eval("sys.getrefcount(sentinel)").get());
  Ref held = make_transaction(eval("sentinel"));
  // This drops the last reference, so the object is destroyed on the wrong thread.
  on_other_thread([&] { held = Ref(); });
  EXPECT_EQ(str_of(eval("caught").get()),
            "[('RuntimeError', 'kestrelbay_py::PyTransaction is unsendable, but is being dropped on another "
            "thread')]");
  // The contents were not released: the sentinel is still referenced.
  EXPECT_EQ(PyLong_AsLongLong(eval("sys.getrefcount(sentinel)").get()), before + 1);

  // The counterpart on the owner thread. Its reference to the sentinel is released, so the count
  // stays at before + 1, where the one extra belongs to the first transaction, and no second
  // report is caught.
  Ref local = make_transaction(eval("sentinel"));
  local = Ref();
  EXPECT_EQ(PyLong_AsLongLong(eval("sys.getrefcount(sentinel)").get()), before + 1);
  EXPECT_EQ(PyLong_AsLongLong(eval("len(caught)").get()), 1);
  // The interpreter outlives this test, so the hook is put back for the tests that follow.
  run("sys.unraisablehook = old_hook\n");
}

// ---------------------------------------------------------------------------
// The mapping of core errors.

struct MappingCase {
  CoreError error;
  const char* cls;
  std::string message;
};

TEST(ErrorMapping, EveryVariant) {
  using namespace kestrelbay::error;
  // These messages are built from the fields. The table compares them with the error's own
  // message(), so here the test proves that the text arrives unchanged and not how it is worded;
  // entries with literal text check the wording too.
  const CoreError owner_mismatch = OwnerMismatch{7, 1, "Component", 2, "SupplementalAttribute"};
  const CoreError duplicate_id = DuplicateAssociationId{41};
  const CoreError format = IncompatibleFormat{"0.18.0", "0.19.0"};
  const CoreError migration = CatalogMigrationRequired{1, 2};
  const CoreError too_new = CatalogTooNew{3, 2};
  const CoreError mismatched = MismatchedArtifact{"aa", "bb"};
  const CoreError exists = StoreExists{"/tmp/x.h5"};
  const CoreError in_use = StoreInUse{"/tmp/x.h5"};
  const std::vector<MappingCase> cases = {
      {NotFound{}, "NotFoundError", "time series not found"},
      {owner_mismatch, "OwnerMismatchError", owner_mismatch.message()},
      {DuplicateTimeSeries{}, "DuplicateTimeSeriesError", "a time series with that key already exists"},
      {DuplicateAssociation{"attribute 3 is already attached to component 4"}, "DuplicateAssociationError",
       "attribute 3 is already attached to component 4"},
      {duplicate_id, "DuplicateAssociationIdError", duplicate_id.message()},
      {InvalidParameter{"period must be strictly positive"}, "InvalidParameterError",
       "period must be strictly positive"},
      {error::IntegrityError{"hash mismatch"}, "IntegrityError", "hash mismatch"},
      {format, "IncompatibleFormatError", format.message()},
      {migration, "CatalogMigrationRequiredError", migration.message()},
      {too_new, "CatalogTooNewError", too_new.message()},
      {mismatched, "MismatchedArtifactError", mismatched.message()},
      {exists, "StoreExistsError", exists.message()},
      {in_use, "TimeSeriesError", in_use.message()},
      {ReadOnlyStore{}, "ReadOnlyStoreError", "store is read-only"},
      {error::ConnectionError{"refused"}, "ConnectionError", "refused"},
      {IncompatibleForecast{}, "IncompatibleForecastError",
       "forecast parameters are incompatible with existing forecasts"},
      {Io{IoFailure{2, "No such file or directory (os error 2)"}}, "IoError",
       "No such file or directory (os error 2)"},
      {Sqlite{SqliteFailure{1, 1, "no such table: t"}}, "StorageError", "sqlite: no such table: t"},
      {Serde{SerdeFailure{"expected value", 1, 5}}, "StorageError", "serde: expected value at line 1 column 5"},
      {Serde{SerdeFailure{"recursion limit exceeded", {}, {}}}, "StorageError", "serde: recursion limit exceeded"},
  };
  PyObject* base = exception_class(ExceptionClass::TimeSeriesError);
  for (const MappingCase& c : cases) {
    to_py_err(c.error).raise();
    Raised r = take_raised();
    EXPECT_EQ(r.type_name, c.cls) << c.message;
    EXPECT_EQ(r.message, c.message);
    EXPECT_TRUE(PyObject_IsSubclass(r.type.get(), base) == 1);
    // The message must be the single constructor argument, so code that reads `args[0]` gets the
    // full text.
    Ref args = Ref::steal(PyObject_GetAttrString(r.value.get(), "args"));
    EXPECT_EQ(PyTuple_Size(args.get()), 1);
    Ref module = Ref::steal(PyObject_GetAttrString(r.type.get(), "__module__"));
    EXPECT_EQ(str_of(module.get()), "kestrelbay");
  }
}

// Catalog text or a path that is not UTF-8 may reach a message; the
// exception keeps its class, with the bad bytes replaced.
TEST(ErrorMapping, MessagesThatAreNotUtf8KeepTheirClass) {
  // The byte 0xFF cannot occur in UTF-8. It is expected back as U+FFFD, whose UTF-8 form is the
  // three bytes EF BF BD, with the rest of the message untouched.
  to_py_err(error::Sqlite{SqliteFailure{1, 1, "no such table: t\xff"}}).raise();
  Raised r = take_raised();
  EXPECT_EQ(r.type_name, "StorageError");
  EXPECT_EQ(r.message, "sqlite: no such table: t\xef\xbf\xbd");
}

TEST(ErrorMapping, StoreInUseIsExactlyTheBaseClass) {
  to_py_err(error::StoreInUse{"/x"}).raise();
  Raised r = take_raised();
  // Compares the class object itself. The table above checks the name and a subclass test, which a
  // separate class of the same name could also pass.
  EXPECT_EQ(r.type.get(), exception_class(ExceptionClass::TimeSeriesError));
}

TEST(ErrorMapping, ClassesAreMadeOnce) {
  // Walks the enum by number, so its values must run from 0 without gaps up to the count. Repeated
  // lookups must give the same object, because Python matches `except` clauses by class identity
  // and not by name.
  for (std::size_t i = 0; i < kExceptionClassCount; ++i) {
    const auto cls = static_cast<ExceptionClass>(i);
    EXPECT_EQ(exception_class(cls), exception_class(cls));
    Ref name = Ref::steal(PyObject_GetAttrString(exception_class(cls), "__name__"));
    EXPECT_EQ(str_of(name.get()), exception_name(cls));
  }
}

}  // namespace
}  // namespace kestrelbay::py
