/*
 * Turns JSON text into nlohmann values and back. On the way in, a Reader moves one position
 * through the text and keeps the open containers on an explicit stack; a finished value moves into
 * the container on top, and closing that container makes it the next finished value. A failure
 * carries a reason with the line and column of the reader's position. On the way out, write_json
 * walks a value and appends to the caller's string, and finite doubles are written so that the
 * reader takes them back as floats, not integers.
 */
#include "openapi/json_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace kestrelbay::openapi {

namespace {

// A container whose closing bracket has not been read yet. For an object, key holds the name
// already read while its value is still being parsed, possibly through deeper frames.
struct Frame {
  Json value;
  std::string key;  // the pending member's key (objects only)
  bool is_object = false;
};

// Single use: run starts from position 0 and nothing resets it. The position stays at or below the
// text's size, which the substr calls and the subtraction in read_hex4 rely on.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Result<Json> run() {
    skip_blanks();
    std::vector<Frame> stack;
    Json done;
    // Each pass reads one value start, or closes containers.
    for (;;) {
      // Expecting a value here (after '[', ',' in an array, ':' in an object).
      Json value;
      // Stays false only when a non-empty container was opened; that branch goes straight on to
      // read the container's first value.
      bool have_value = false;
      if (at_end()) return error("EOF while parsing a value");
      const char c = peek();
      if (c == '[' || c == '{') {
        // The stack holds the containers already open, so 127 may be open at once and the 128th is
        // refused, even if it would turn out to be empty.
        if (stack.size() >= kMaxJsonDepth) return error("recursion limit exceeded");
        ++pos_;
        Frame frame;
        frame.is_object = c == '{';
        frame.value = frame.is_object ? Json::object() : Json::array();
        skip_blanks();
        if (at_end()) {
          return error(frame.is_object ? "EOF while parsing an object" : "EOF while parsing a list");
        }
        // An empty container is complete at once and never gets a frame. This is the only place
        // where a closer may follow without a value, so "[1,]" fails: after the comma a value is
        // expected.
        if (peek() == (frame.is_object ? '}' : ']')) {
          ++pos_;
          value = std::move(frame.value);
          have_value = true;
        } else {
          if (frame.is_object) KB_TRY_VOID(read_key(frame.key));
          stack.push_back(std::move(frame));
          continue;
        }
      } else {
        value = KB_TRY(read_scalar());
        have_value = true;
      }
      // A value is complete: hand it to its container, closing containers
      // whose last value it was.
      while (have_value) {
        // With no open container the value is the root, so only blanks may follow. "1 2" ends here
        // with "trailing characters".
        if (stack.empty()) {
          done = std::move(value);
          skip_blanks();
          if (!at_end()) return error("trailing characters");
          return done;
        }
        // This reference dies at pop_back, so the container's value is moved out before the pop,
        // and the next turn of the loop fetches the new top.
        Frame& top = stack.back();
        if (top.is_object) {
          // Keys usually arrive in order (this system writes them so): append
          // at the end then; a repeated key keeps its last value.
          auto& members = top.value.get_ref<Json::object_t&>();
          // The append needs a key strictly greater than the last one. For {"b":1,"a":2,"a":3},
          // "b" is appended, the first "a" is inserted by lookup and the second overwrites it with
          // 3.
          if (members.empty() || members.rbegin()->first < top.key) {
            // Moving the key out is fine because read_key assigns a new one after the next comma,
            // before the key is used again.
            members.emplace_hint(members.end(), std::move(top.key), std::move(value));
          } else {
            members[top.key] = std::move(value);
          }
        } else {
          top.value.get_ref<Json::array_t&>().push_back(std::move(value));
        }
        // A comma leaves this false, which ends the inner loop and sends the outer one to read the
        // next value. A closer sets it again, so "]]" closes two containers without leaving the
        // loop.
        have_value = false;
        skip_blanks();
        if (at_end()) {
          return error(top.is_object ? "EOF while parsing an object" : "EOF while parsing a list");
        }
        const char next = peek();
        if (next == ',') {
          ++pos_;
          skip_blanks();
          if (top.is_object) KB_TRY_VOID(read_key(top.key));
        } else if (next == (top.is_object ? '}' : ']')) {
          ++pos_;
          value = std::move(top.value);
          stack.pop_back();
          have_value = true;
        } else {
          return error(top.is_object ? "expected `,` or `}`" : "expected `,` or `]`");
        }
      }
    }
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Indexes without a bounds check, so callers must have ruled out at_end first.
  char peek() const { return text_[pos_]; }

  void skip_blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  std::unexpected<CoreError> error(std::string_view reason) const {
    std::uint64_t line = 1;
    std::uint64_t column = 0;
    const std::size_t end = std::min(pos_ + 1, text_.size());
    for (std::size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return fail(CoreError::serde(SerdeFailure{std::string(reason), line, column}));
  }

  // After '{' or ',' of an object: a key string and the ':'.
  Result<void> read_key(std::string& key) {
    skip_blanks();
    if (at_end()) return error("EOF while parsing an object");
    if (peek() != '"') return error("key must be a string");
    key = KB_TRY(read_string());
    skip_blanks();
    if (at_end()) return error("EOF while parsing an object");
    if (peek() != ':') return error("expected `:`");
    ++pos_;
    skip_blanks();
    return {};
  }

  // Moves the position only on a match, so for "tru" the error points at the "t". It does not look
  // at what follows: in "truex" the "x" is left for run to refuse.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Result<Json> read_scalar() {
    const char c = peek();
    if (c == '"') return Json(KB_TRY(read_string()));
    if (c == '-' || (c >= '0' && c <= '9')) return read_number();
    if (c == 't' && literal("true")) return Json(true);
    if (c == 'f' && literal("false")) return Json(false);
    if (c == 'n' && literal("null")) return Json(nullptr);
    return error("expected value");
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  Result<Json> read_number() {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) return error("EOF while parsing a value");
    if (!digit(peek())) return error("invalid number");
    const std::size_t int_start = pos_;
    // A leading zero stands alone. In "012" the number ends after the "0", and the "1" is then
    // refused by run as an unexpected character.
    if (peek() == '0') {
      ++pos_;
    } else {
      while (!at_end() && digit(peek())) ++pos_;
    }
    const std::size_t int_end = pos_;
    bool is_float = false;
    std::size_t frac_start = pos_;
    std::size_t frac_end = pos_;
    if (!at_end() && peek() == '.') {
      ++pos_;
      is_float = true;
      frac_start = pos_;
      if (at_end() || !digit(peek())) return error("invalid number");
      while (!at_end() && digit(peek())) ++pos_;
      frac_end = pos_;
    }
    // Used only to tell overflow from underflow further down; the value itself comes from parsing
    // the whole literal.
    std::int64_t exponent = 0;
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      is_float = true;
      bool exp_negative = false;
      if (!at_end() && (peek() == '+' || peek() == '-')) {
        exp_negative = peek() == '-';
        ++pos_;
      }
      if (at_end() || !digit(peek())) return error("invalid number");
      const std::size_t exp_start = pos_;
      while (!at_end() && digit(peek())) ++pos_;
      const std::string_view exp_digits = text_.substr(exp_start, pos_ - exp_start);
      // Saturate: an exponent past the integer range is out of range either
      // way, and the bound leaves room for the magnitude arithmetic below.
      constexpr std::int64_t kExponentBound = std::int64_t{1} << 60;
      const auto parsed = std::from_chars(exp_digits.data(), exp_digits.data() + exp_digits.size(), exponent);
      // When the digits do not fit, from_chars leaves exponent at 0, so the error code has to be
      // tested to put the bound in its place.
      if (parsed.ec != std::errc() || exponent > kExponentBound) exponent = kExponentBound;
      if (exp_negative) exponent = -exponent;
    }
    const std::string_view literal_text = text_.substr(start, pos_ - start);
    // Integers that do not fit fall through to the float parse below: 18446744073709551615 stays
    // unsigned, while 18446744073709551616 becomes a float. "-0" skips the integer parse because
    // an integer cannot keep the sign of zero.
    if (!is_float) {
      const std::string_view digits = text_.substr(int_start, int_end - int_start);
      if (negative) {
        if (digits != "0") {
          std::int64_t v = 0;
          auto [p, ec] = std::from_chars(literal_text.data(), literal_text.data() + literal_text.size(), v);
          if (ec == std::errc() && p == literal_text.data() + literal_text.size()) return Json(v);
        }
      } else {
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (ec == std::errc() && p == digits.data() + digits.size()) return Json(v);
      }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(literal_text.data(), literal_text.data() + literal_text.size(), d);
    // from_chars gives this same code for too large and too small and leaves d unchanged, so the
    // digits have to decide.
    if (ec == std::errc::result_out_of_range) {
      // Decide between overflow and underflow by the decimal magnitude.
      std::string_view int_digits = text_.substr(int_start, int_end - int_start);
      // The power of ten of the first nonzero digit. "1e400" gives 1 - 0 - 1 + 400 = 400 and is
      // refused; "0.001e-400" has two zeros after the point, gives -2 - 1 - 400 = -403 and reads
      // as zero.
      std::int64_t magnitude = 0;
      const auto nonzero = int_digits.find_first_not_of('0');
      if (nonzero != std::string_view::npos) {
        magnitude = static_cast<std::int64_t>(int_digits.size() - nonzero) - 1 + exponent;
      } else {
        const std::string_view frac = text_.substr(frac_start, frac_end - frac_start);
        const auto first = frac.find_first_not_of('0');
        magnitude = (first == std::string_view::npos ? -1 : -static_cast<std::int64_t>(first) - 1) + exponent;
      }
      if (magnitude >= 0) {
        // Steps back so that the error points at the number's first character instead of past its
        // end.
        pos_ = start;
        return error("number out of range");
      }
      return Json(negative ? -0.0 : 0.0);
    }
    if (ec != std::errc() || !std::isfinite(d)) {
      pos_ = start;
      return error("number out of range");
    }
    return Json(d);
  }

  Result<std::uint32_t> read_hex4() {
    // Moves to the end first, so that the error reports the end of the text and not the start of
    // the cut-off escape.
    if (text_.size() - pos_ < 4) {
      pos_ = text_.size();
      return error("EOF while parsing a string");
    }
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const auto digit = text::parse_hex_byte(text_.substr(pos_, 1));
      if (!digit) return error("invalid escape");
      v = v * 16 + *digit;
      ++pos_;
    }
    return v;
  }

  // Expects the position on the opening quote, which both callers have checked, and leaves it just
  // after the closing one. The result is an unescaped copy, independent of the input text.
  Result<std::string> read_string() {
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
      // Copy the plain run at once.
      const std::size_t run = pos_;
      while (!at_end()) {
        const unsigned char c = static_cast<unsigned char>(peek());
        // Stops at bytes that need a decision: the closing quote, an escape, a control character,
        // or the start of a multi-byte sequence that has to be validated before it is copied.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(text_.substr(run, pos_ - run));
      if (at_end()) return error("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        const std::size_t n = text::utf8_sequence_at(text_.substr(pos_, 4));
        if (n == 0) return error("invalid UTF-8 in string");
        out.append(text_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      // A backslash escape.
      ++pos_;
      if (at_end()) return error("EOF while parsing a string");
      const char e = peek();
      ++pos_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = KB_TRY(read_hex4());
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") return error("unexpected end of hex escape");
            pos_ += 2;
            const std::uint32_t low = KB_TRY(read_hex4());
            if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          text::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          // The position has already passed the escape letter; stepping back makes the error point
          // at it.
          --pos_;
          return error("invalid escape");
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// The text needs to live only for this call, since the returned value holds its own strings.
Result<Json> read_json(std::string_view text) { return Reader(text).run(); }

// Copies unescaped stretches in one go: run marks the first byte not yet written, and an escaped
// byte flushes the stretch before it. Bytes from 0x80 up pass through unchecked, so the output is
// valid UTF-8 only if the input is.
void write_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be taken for control
    // characters without this cast.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

// Starts from the shortest text that to_chars gives and adjusts it to the wire form.
void write_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  const auto e = text.find('e');
  if (e == std::string_view::npos) {
    out.append(text);
    // Without the suffix, 1.0 would be written as "1" and read_json would return an integer. Text
    // with an exponent needs none, because the exponent already makes it a float.
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // "1e-07" -> "1e-7", "1e+21" -> "1e21".
  out.append(text.substr(0, e + 1));
  std::size_t i = e + 1;
  if (text[i] == '-') {
    out += '-';
    ++i;
  } else if (text[i] == '+') {
    ++i;
  }
  while (i + 1 < text.size() && text[i] == '0') ++i;
  out.append(text.substr(i));
}

// Recurses once per nesting level. Discarded and binary values have no JSON form and become null,
// so they do not survive a round trip.
void write_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      fmt::format_to(std::back_inserter(out), "{}", value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      write_json_double(out, value.get<double>());
      return;
    case Json::value_t::string:
      write_json_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ',';
        first = false;
        write_json(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        write_json_string(out, key);
        out += ':';
        write_json(out, item);
      }
      out += '}';
      return;
    }
    case Json::value_t::binary:
      out += "null";
      return;
  }
}

std::string to_json_text(const Json& value) {
  std::string out;
  write_json(out, value);
  return out;
}

// For example, a"b becomes "a\"b", quotes included. describe_found uses it to show found strings.
std::string quote_text(std::string_view text) {
  std::string out;
  write_json_string(out, text);
  return out;
}

}  // namespace kestrelbay::openapi
