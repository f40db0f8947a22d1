/*
 * Translates between the text an array file stores and the values the backend works with, and
 * works out how wide packed datasets may be. packed_dataset_name spells a key as a name and
 * parse_dataset_name reads it back, so the field order and separators of the two must change
 * together; the same holds for compression_text and parse_compression_attr. The attribute
 * functions take the HDF5 lock themselves, while the name, policy and size functions are pure
 * computations on their arguments.
 */
#include "storage/hdf5/layout.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "storage/hdf5/h5_handle.hpp"

namespace kestrelbay::hdf5 {

namespace {

// An unsigned decimal with at most one leading "+" and any leading zeros,
// no larger than `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text,
                                            std::uint64_t max = UINT64_MAX) {
  // Only one sign is dropped: "+" alone is then empty and refused, and the second sign of "++1"
  // fails the digit test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value can't wrap. With max 255 and value 25, digit 5
    // passes (250 / 10 = 25) and gives 255, while digit 6 is refused (249 / 10 = 24). `max` must
    // be at least 9, or the subtraction could wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The variable-length UTF-8 string type of the root attributes.
H5Id vlen_utf8_type() {
  // H5T_C_S1 is a predefined, immutable type, so a copy is modified. On failure the handle
  // returned is empty, which callers must test.
  H5Id type(H5Tcopy(H5T_C_S1));
  if (type && (H5Tset_size(type.get(), H5T_VARIABLE) < 0 ||
               H5Tset_cset(type.get(), H5T_CSET_UTF8) < 0)) {
    type.reset();
  }
  return type;
}

}  // namespace

std::optional<std::string> read_root_attr(hid_t file, std::string_view name) {
  H5Lock lock;
  const std::string attr_name(name);
  // A negative answer (an error) counts as absent, like zero.
  if (H5Aexists(file, attr_name.c_str()) <= 0) return std::nullopt;
  H5Id attr(H5Aopen(file, attr_name.c_str(), H5P_DEFAULT));
  if (!attr) return std::nullopt;
  H5Id space(H5Aget_space(attr.get()));
  // H5Aread stores one pointer per element and `value` below has room for just one, so anything
  // but a scalar must be refused before the read.
  if (!space || H5Sget_simple_extent_type(space.get()) != H5S_SCALAR) return std::nullopt;
  H5Id stored(H5Aget_type(attr.get()));
  if (!stored || H5Tget_class(stored.get()) != H5T_STRING ||
      H5Tis_variable_str(stored.get()) <= 0) {
    return std::nullopt;
  }
  // Read in the stored character set: converting ASCII to UTF-8 strings is
  // not a conversion every HDF5 release registers.
  H5Id type = vlen_utf8_type();
  if (!type) return std::nullopt;
  const H5T_cset_t cset = H5Tget_cset(stored.get());
  if (cset != H5T_CSET_ERROR && H5Tset_cset(type.get(), cset) < 0) return std::nullopt;
  char* value = nullptr;
  if (H5Aread(attr.get(), type.get(), &value) < 0) return std::nullopt;
  // A null pointer is how the library may hand back an empty string; it counts as present but
  // empty, not as absent.
  if (value == nullptr) return std::string();
  std::string text(value);
  // The library allocated the characters, so its own function must release them, after the copy is
  // made.
  H5free_memory(value);
  return text;
}

Result<void> write_root_attr(hid_t file, std::string_view name, std::string_view text) {
  // The value is handed over as a C string, which would be cut at the first null character.
  if (text.find('\0') != std::string_view::npos) {
    return fail(CoreError::integrity(
        "attr encode: string error: variable length string with internal null"));
  }
  H5Lock lock;
  H5Id type = vlen_utf8_type();
  if (!type) return fail(hdf5_error(current_error_description("making a string type failed")));
  H5Id space(H5Screate(H5S_SCALAR));
  if (!space) return fail(hdf5_error(current_error_description("making a dataspace failed")));
  H5Id acpl(H5Pcreate(H5P_ATTRIBUTE_CREATE));
  // This sets the encoding of the attribute's name; that of the value comes from the string type.
  if (!acpl || H5Pset_char_encoding(acpl.get(), H5T_CSET_UTF8) < 0) {
    return fail(hdf5_error(current_error_description("making a property list failed")));
  }
  const std::string attr_name(name);
  H5Id attr(H5Acreate2(file, attr_name.c_str(), type.get(), space.get(), acpl.get(),
                       H5P_DEFAULT));
  if (!attr) return fail(hdf5_error(current_error_description("creating an attribute failed")));
  // A string_view need not end in a null character, so a copy supplies one. It must outlive the
  // write, which reads through `data`.
  const std::string value(text);
  const char* data = value.c_str();
  if (H5Awrite(attr.get(), type.get(), &data) < 0) {
    return fail(hdf5_error(current_error_description("writing an attribute failed")));
  }
  return {};
}

Result<void> replace_root_attr(hid_t file, std::string_view name, std::string_view text) {
  {
    H5Lock lock;
    const std::string attr_name(name);
    // Any failure to open is taken as absence. If the attribute does exist, the create in
    // write_root_attr then reports the error.
    H5Id existing(H5Aopen(file, attr_name.c_str(), H5P_DEFAULT));
    if (existing) {
      existing.reset();
      if (H5Adelete(file, attr_name.c_str()) < 0) {
        return fail(hdf5_error(current_error_description("deleting an attribute failed")));
      }
    }
  }
  return write_root_attr(file, name, text);
}

std::string packed_dataset_name(Dtype dtype, std::span<const std::uint64_t> element_shape,
                                std::uint64_t length, const Spacing& spacing) {
  std::string shape = element_shape.empty() ? "s" : fmt::format("{}", fmt::join(element_shape, "x"));
  if (const Period* period = spacing.period()) {
    return fmt::format("{}{}_{}_{}_{}", kRegularPrefix, dtype.name(), shape, length,
                       period->to_iso8601());
  }
  return fmt::format("{}{}_{}_{}_{}", kIrregularPrefix, dtype.name(), shape, length,
                     hash_hex(*spacing.timestamps_hash()));
}

std::string packed_dataset_name(const PackedGroupKey& key) {
  return packed_dataset_name(key.dtype, key.element_shape, key.length, key.spacing);
}

Result<DatasetName> parse_dataset_name(std::string_view name) {
  // Must come first: a companion shares its dataset's prefix, and "sts_f64_s_8760_PT1H__1_h" would
  // lose everything from "__" below and pass for a packed dataset.
  if (name.ends_with(kCompanionSuffix)) return CompanionName{};
  auto neither = [&] {
    return fail(CoreError::integrity(fmt::format("dataset {} has neither a '{}' nor an '{}' prefix",
                                                 name, kRegularPrefix, kIrregularPrefix)));
  };
  if (name.size() < 4) return neither();
  if (name.starts_with(kStandalonePrefix)) {
    auto hash = KB_TRY(parse_hash_hex(name.substr(kStandalonePrefix.size())));
    return StandaloneName{hash};
  }
  bool irregular;
  std::string_view rest;
  if (name.starts_with(kIrregularPrefix)) {
    irregular = true;
    rest = name.substr(kIrregularPrefix.size());
  } else if (name.starts_with(kRegularPrefix)) {
    irregular = false;
    rest = name.substr(kRegularPrefix.size());
  } else {
    return neither();
  }
  // Dropping the "__1", "__2" endings gives every dataset of a family the same key. What follows
  // the "__" is not checked.
  if (auto cut = rest.find("__"); cut != std::string_view::npos) rest = rest.substr(0, cut);

  std::string_view fields[4];
  // Three cuts at the first underscores; the fourth field keeps the remainder. "f64_s_8760_PT1H"
  // gives "f64", "s", "8760" and "PT1H".
  for (int i = 0; i < 3; ++i) {
    const auto sep = rest.find('_');
    if (sep == std::string_view::npos) {
      return fail(CoreError::integrity(fmt::format("bad dataset name {}", name)));
    }
    fields[i] = rest.substr(0, sep);
    rest.remove_prefix(sep + 1);
  }
  fields[3] = rest;

  auto dtype = Dtype::from_name(fields[0]);
  if (!dtype) return fail(CoreError::integrity(fmt::format("bad dtype in {}", name)));

  std::vector<std::uint64_t> element_shape;
  if (fields[1] != "s") {
    std::string_view pieces = fields[1];
    while (true) {
      const auto sep = pieces.find('x');
      // For the last piece `sep` is npos and substr takes all that is left. "2x3" gives 2 and 3;
      // "2x" leaves an empty piece, which is refused.
      auto extent = parse_unsigned(pieces.substr(0, sep));
      if (!extent) {
        return fail(CoreError::integrity(fmt::format("bad element shape '{}'", fields[1])));
      }
      element_shape.push_back(*extent);
      if (sep == std::string_view::npos) break;
      pieces.remove_prefix(sep + 1);
    }
  }

  auto length = parse_unsigned(fields[2]);
  if (!length) return fail(CoreError::integrity(fmt::format("bad length in {}", name)));

  PackedGroupKey key;
  key.dtype = *dtype;
  key.element_shape = std::move(element_shape);
  key.length = *length;
  if (irregular) {
    auto hash = parse_hash_hex(fields[3]);
    if (!hash) return fail(CoreError::integrity(fmt::format("bad timestamps hash in {}", name)));
    key.spacing = Spacing::irregular(*hash);
  } else {
    auto period = Period::parse_iso8601(fields[3]);
    if (!period) return fail(CoreError::integrity(fmt::format("bad resolution in {}", name)));
    key.spacing = Spacing::regular(*period);
  }
  return PackedName{std::move(key)};
}

std::string compression_text(CompressionPolicy policy) {
  if (policy.kind == CompressionPolicy::kNone) return "none";
  return fmt::format("deflate:{}:{}", policy.level,
                     policy.kind == CompressionPolicy::kDeflateShuffle ? "shuffle" : "noshuffle");
}

CompressionPolicy parse_compression_attr(const std::optional<std::string>& text) {
  const CompressionPolicy fallback = CompressionPolicy::default_policy();
  if (!text) return fallback;
  if (*text == "none") return CompressionPolicy::none();
  std::string_view rest = *text;
  std::string_view fields[3];
  for (int i = 0; i < 3; ++i) {
    const auto sep = rest.find(':');
    // The first two fields must end in a colon; the third may, and text after that colon is
    // ignored.
    if (sep == std::string_view::npos && i < 2) return fallback;
    fields[i] = rest.substr(0, sep);
    if (sep != std::string_view::npos) rest.remove_prefix(sep + 1);
  }
  if (fields[0] != "deflate") return fallback;
  auto level = parse_unsigned(fields[1], 255);
  if (!level || *level > 9) return fallback;
  // Any third field other than "noshuffle", even an empty one, selects shuffle.
  const auto kind =
      fields[2] == "noshuffle" ? CompressionPolicy::kDeflate : CompressionPolicy::kDeflateShuffle;
  return CompressionPolicy{kind, static_cast<std::uint8_t>(*level)};
}

std::uint64_t max_packed_slots(const PackedGroupKey& key) {
  std::uint64_t cell = saturating_product(key.element_shape, key.dtype.size());
  // A zero extent makes the cell empty; counting it as one byte avoids dividing by zero.
  if (cell == 0) cell = 1;
  return cell > kPackedRowCapBytes ? 1 : kPackedRowCapBytes / cell;
}

std::uint64_t growth_slots(std::uint64_t pool_slots, std::uint64_t column_bytes) {
  if (column_bytes == 0) return kMaxGrowthSlots;
  // Rounded up to the slots that fill kGrowthFloorBytes: 40-byte columns give (4096 + 39) / 40 =
  // 103.
  const std::uint64_t floor =
      column_bytes < kGrowthFloorBytes ? (kGrowthFloorBytes + column_bytes - 1) / column_bytes : 1;
  const std::uint64_t bound = std::max<std::uint64_t>(kGrowthRewriteBytes / column_bytes, 1);
  const std::uint64_t geometric = std::max(pool_slots / kGrowthDivisor, floor);
  // For 70,080-byte columns and a pool of 100 slots, the quarter is 25 but the bound is 262,144 /
  // 70,080 = 3, so 3 slots are added. For 40-byte columns an empty pool gets the floor of 103, and
  // one of 10,000 slots is held to 1000 rather than 2500.
  return std::clamp<std::uint64_t>(std::min(geometric, bound), 1, kMaxGrowthSlots);
}

std::uint64_t array_byte_len(Dtype dtype, std::span<const std::uint64_t> shape) {
  std::uint64_t bytes = dtype.size();
  // A zero extent makes the result zero. The product does not saturate, so the shape's byte count
  // must fit in 64 bits.
  for (auto extent : shape) bytes *= extent;
  return bytes;
}

}  // namespace kestrelbay::hdf5
