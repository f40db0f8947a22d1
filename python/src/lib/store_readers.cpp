// The Store methods of the bulk readers: building a StaticReader or a
// ForecastReader over a filter, and reading one at an instant. None writes,
// so none is refused on a read-only store or inside a transaction.
#include <fmt/format.h>

#include "datetime_convert.hpp"
#include "filter_convert.hpp"
#include "forecast_reader_class.hpp"
#include "reader/forecast_reader.hpp"
#include "reader/static_reader.hpp"
#include "static_reader_class.hpp"
#include "store_class.hpp"

namespace kestrelbay::py {

namespace {

bool is_naive(const SpelledInstant& instant) { return instant.reference.kind() == TimeReference::Kind::Zoneless; }

QueryBounds bounds_of(const SpelledInstant& instant) {
  return is_naive(instant) ? QueryBounds::Naive : QueryBounds::Aware;
}

constexpr Signature kBuildStaticReader{
    "Store",
    "build_static_reader($self, resolution=None, *, window_start=None, window_length=None, "
    "time_series_type=None, owner_id=None, owner_category=None, owner_type=None, name=None, "
    "name_glob=None, component_field=None, zoneless=None, initial_timestamp=None, length=None, "
    "features=None)"};

PyResult<Ref> build_static_reader(Self<StoreClass> self, const Args& args) {
  ReadWindow window;
  if (args.present(kBuildStaticReader["window_start"])) {
    const SpelledInstant start = KB_TRY(args.convert(kBuildStaticReader["window_start"], extract_datetime));
    window.start = start.instant;
    window.zoneless = is_naive(start);
  }
  window.len = KB_TRY(args.get<std::optional<std::uint64_t>>(kBuildStaticReader["window_length"]));
  const FilterKeywords keywords = KB_TRY(unpack_filter_keywords(args));
  ListFilter filter = KB_TRY(build_list_filter(keywords));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  kestrelbay::StaticReader reader = KB_TRY_CORE(store.build_static_reader_over(std::move(filter), window));
  return new_instance<StaticReaderClass>(StaticReaderState{std::move(reader)});
}

// A read through `reader` at `when`, for either reader class. The reader is
// marked not read as soon as it is borrowed, so every refusal that follows,
// here or in the engine, leaves it not read; only a completed read marks it
// read again.
template <class ReaderClass, const Signature& Sig, auto Read>
PyResult<Ref> read_at(Self<StoreClass> self, const Args& args) {
  Borrowed<ReaderClass> reader = KB_TRY(extract_instance_arg<ReaderClass>(args, Sig["reader"], Access::Exclusive));
  reader->reader.mark_not_read();
  const SpelledInstant when = KB_TRY(args.convert(Sig["when"], extract_datetime));
  KB_TRY_CORE_VOID(
      TimeReference::check_query_bounds(bounds_of(when), reader->reader.time_reference, "this reader's timeline"));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  KB_TRY_CORE_VOID((store.*Read)(reader->reader, when.instant));
  return py_none();
}

constexpr Signature kStaticRead{"Store", "static_read($self, reader, when)"};

constexpr Signature kBuildForecastReader{
    "Store",
    "build_forecast_reader($self, time_series_type, resolution, *, owner_id=None, "
    "owner_category=None, owner_type=None, name=None, name_glob=None, component_field=None, "
    "zoneless=None, initial_timestamp=None, length=None, features=None)"};

PyResult<Ref> build_forecast_reader(Self<StoreClass> self, const Args& args) {
  FilterKeywords keywords = KB_TRY(unpack_filter_keywords(args));
  // Both are required: an explicit None is handed over and refused by its
  // conversion.
  keywords.time_series_type = args[kBuildForecastReader["time_series_type"]];
  keywords.resolution = args[kBuildForecastReader["resolution"]];
  ListFilter filter = KB_TRY(build_list_filter(keywords));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  kestrelbay::ForecastReader reader = KB_TRY_CORE(store.build_forecast_reader(std::move(filter)));
  return new_instance<ForecastReaderClass>(ForecastReaderState{std::move(reader)});
}

constexpr Signature kForecastRead{"Store", "forecast_read($self, reader, when)"};

}  // namespace

void add_store_reader_members(ClassBuilder& b) {
  b.add(method<StoreClass, Access::Shared, kBuildStaticReader, build_static_reader>(
      "Build a StaticReader over the static series the filter keywords match.\n"
      "\n"
      "SingleTimeSeries (the default kind) need `resolution` and share one grid, unless\n"
      "`window_start` (and `window_length`) re-anchor the reader on a span every series\n"
      "covers; NonSequentialTimeSeries share one timestamp vector; PersistentTimeSeries\n"
      "read the union of their breakpoints."));
  b.add(method<StoreClass, Access::Shared, kStaticRead,
                read_at<StaticReaderClass, kStaticRead, &kestrelbay::Store::static_read>>(
      "Fill `reader` with the value of every column at the instant `when`."));
  b.add(method<StoreClass, Access::Shared, kBuildForecastReader, build_forecast_reader>(
      "Build a ForecastReader over the forecasts of one kind and resolution that the\n"
      "filter keywords match; they must share one window timeline."));
  b.add(method<StoreClass, Access::Shared, kForecastRead,
                read_at<ForecastReaderClass, kForecastRead, &kestrelbay::Store::forecast_read>>(
      "Fill `reader` with every entry's window that starts at `when`."));
}

}  // namespace kestrelbay::py
