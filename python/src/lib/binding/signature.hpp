#pragma once
// Text signatures, named parameters, argument binding and the extraction of
// plain values.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/object.hpp"

namespace kestrelbay::py {

// ---------------------------------------------------------------------------
// Signatures and argument binding.

inline constexpr std::size_t kMaxParams = 24;

struct Signature;

// One parameter of one signature, named at compile time:
//   args.get<std::uint64_t>(kSig["count"])
// A name the signature does not declare fails to compile; a parameter used
// with the arguments of another signature is a fault.
class Param {
 public:
  constexpr const Signature& signature() const { return *signature_; }
  constexpr std::size_t index() const { return index_; }

 private:
  friend struct Signature;
  friend class Args;
  constexpr Param(const Signature* signature, std::size_t index) : signature_(signature), index_(index) {}
  const Signature* signature_;
  std::size_t index_;
};

// A callable's parameter description, parsed at compile time from its text
// signature (the docstring's first line without the "--" marker).
struct Signature {
  std::string_view class_name;  // empty for module functions
  std::string_view text;        // "read_by_id($self, id, *, len=None)"
  std::string_view name;        // "read_by_id"
  std::array<std::string_view, kMaxParams> params{};  // positional, then keyword-only
  std::size_t positional = 0;
  std::size_t required = 0;
  std::size_t total = 0;

  consteval Signature(std::string_view cls, std::string_view signature_text)
      : class_name(cls), text(signature_text) {
    const std::size_t open = text.find('(');
    if (open == std::string_view::npos || text.back() != ')') throw "signature needs (...)";
    name = text.substr(0, open);
    std::string_view rest = text.substr(open + 1, text.size() - open - 2);
    bool keyword_only = false;
    bool optional_seen = false;
    while (!rest.empty()) {
      std::size_t depth = 0, end = 0;
      for (; end < rest.size(); ++end) {
        const char c = rest[end];
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') --depth;
        if (c == ',' && depth == 0) break;
      }
      std::string_view piece = rest.substr(0, end);
      rest = end < rest.size() ? rest.substr(end + 1) : std::string_view{};
      while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (piece == "$self" || piece == "$cls" || piece == "$module" || piece == "$type") continue;
      if (piece == "*") {
        keyword_only = true;
        continue;
      }
      const std::size_t eq = piece.find('=');
      const bool optional = eq != std::string_view::npos;
      const std::string_view param = optional ? piece.substr(0, eq) : piece;
      if (param.empty()) throw "empty parameter name";
      if (total == kMaxParams) throw "too many parameters";
      for (std::size_t i = 0; i < total; ++i) {
        if (params[i] == param) throw "duplicate parameter name";
      }
      if (keyword_only) {
        if (!optional) throw "keyword-only parameters must have defaults";
      } else {
        if (optional) optional_seen = true;
        else if (optional_seen) throw "required parameters must lead";
        else ++required;
        ++positional;
      }
      params[total++] = param;
    }
  }

  // The parameter of that name; only names the signature declares compile.
  consteval Param operator[](std::string_view param) const {
    for (std::size_t i = 0; i < total; ++i) {
      if (params[i] == param) return Param(this, i);
    }
    throw "the signature has no parameter of that name";
  }

  // "Store.read_by_id()" or "init_tracing()".
  std::string full_name() const;
  // Index of a parameter by name, or npos.
  std::size_t index_of(std::string_view param) const;
};

template <class T>
struct Extract;  // specialised per target type below and by later files

// The bound, still unconverted arguments of one call: one slot per parameter,
// absent (null) or a borrowed reference.
class Args {
 public:
  explicit Args(const Signature& signature) : signature_(&signature) {}

  const Signature& signature() const { return *signature_; }
  std::string_view name(Param p) const { return signature_->params[at(p)]; }
  // The object passed, or null when the parameter was not passed.
  PyObject* operator[](Param p) const { return slots_[at(p)]; }
  // Passed and not None (an explicit None counts as absent).
  bool present(Param p) const {
    PyObject* o = slots_[at(p)];
    return o != nullptr && o != Py_None;
  }

  // Extracts the parameter as T; a failure gains the parameter note.
  template <class T>
  PyResult<T> get(Param p) const {
    PyResult<T> r = Extract<T>::from(slots_[at(p)]);
    if (!r) return std::unexpected(std::move(r).error().with_parameter_note(name(p)));
    return r;
  }
  // The parameter as T, or `fallback` when absent or None.
  template <class T>
  PyResult<T> get_or(Param p, T fallback) const {
    if (!present(p)) return fallback;
    return get<T>(p);
  }
  // Runs a conversion `convert(PyObject*) -> PyResult<X>` on the parameter
  // (the object may be null when absent); a failure gains the parameter note.
  template <class F>
  auto convert(Param p, F&& convert_fn) const -> decltype(convert_fn(std::declval<PyObject*>())) {
    auto r = convert_fn(slots_[at(p)]);
    if (!r) return std::unexpected(std::move(r).error().with_parameter_note(name(p)));
    return r;
  }

  // The parameters in signature order, for steps that handle parameters of
  // given names wherever a signature has them.
  class ParamIterator {
   public:
    ParamIterator(const Signature* s, std::size_t i) : signature_(s), index_(i) {}
    Param operator*() const { return Param(signature_, index_); }
    ParamIterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator!=(const ParamIterator& other) const { return index_ != other.index_; }

   private:
    const Signature* signature_;
    std::size_t index_;
  };
  struct ParamRange {
    const Signature* signature;
    ParamIterator begin() const { return {signature, 0}; }
    ParamIterator end() const { return {signature, signature->total}; }
  };
  ParamRange params() const { return ParamRange{signature_}; }

  // For bind_arguments: the slot of parameter `index`.
  PyObject*& slot(std::size_t index) { return slots_[index]; }
  PyObject* slot(std::size_t index) const { return slots_[index]; }

 private:
  std::size_t at(Param p) const {
    KB_PY_ASSERT(p.signature_ == signature_);
    return p.index_;
  }
  const Signature* signature_;
  std::array<PyObject*, kMaxParams> slots_{};
};

// Binds vector-call arguments with the TypeError texts of the module.
PyResult<Args> bind_arguments(const Signature& signature, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames);
// The same rules for an argument tuple and keyword dictionary (__new__).
PyResult<Args> bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs);

// ---------------------------------------------------------------------------
// Extraction of plain values. Absent (null) and None are handled by the
// std::optional form; the plain forms expect a present object.

template <>
struct Extract<PyObject*> {  // any object, borrowed
  static PyResult<PyObject*> from(PyObject* o) { return o; }
};
template <>
struct Extract<Ref> {
  static PyResult<Ref> from(PyObject* o) { return Ref::borrow(o); }
};
template <>
struct Extract<bool> {  // a bool, or a numpy bool
  static PyResult<bool> from(PyObject* o);
};
template <>
struct Extract<std::int64_t> {  // the interpreter's integer-index conversion
  static PyResult<std::int64_t> from(PyObject* o);
};
template <>
struct Extract<std::uint64_t> {
  static PyResult<std::uint64_t> from(PyObject* o);
};
template <>
struct Extract<double> {
  static PyResult<double> from(PyObject* o);
};
template <>
struct Extract<std::string> {  // a str (or subclass), as UTF-8
  static PyResult<std::string> from(PyObject* o);
};
template <class T>
struct Extract<std::optional<T>> {
  static PyResult<std::optional<T>> from(PyObject* o) {
    if (o == nullptr || o == Py_None) return std::optional<T>{};
    PyResult<T> r = Extract<T>::from(o);
    if (!r) return std::unexpected(std::move(r).error());
    return std::optional<T>(std::move(*r));
  }
};
// A sequence that is not a str, item by item.
PyResult<std::vector<Ref>> sequence_items(PyObject* o);
template <class T>
struct Extract<std::vector<T>> {
  static PyResult<std::vector<T>> from(PyObject* o) {
    auto items = KB_TRY(sequence_items(o));
    std::vector<T> out;
    out.reserve(items.size());
    for (const Ref& item : items) out.push_back(KB_TRY(Extract<T>::from(item.get())));
    return out;
  }
};

}  // namespace kestrelbay::py
