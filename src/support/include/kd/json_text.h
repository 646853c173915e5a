// JSON text: a writer producing exactly the text of the interpreter's
// json.dumps(obj, indent=..., ensure_ascii=True, allow_nan=True), and a reader
// with json.loads semantics (NaN/Infinity/-Infinity accepted, integers of any
// size, duplicate keys kept in order so the last one can win, strict UTF-8).
//
// Plain C++: no Python types.  The bridge to Python objects is kd/pyjson.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "kd/numfmt.h"

namespace kd {
namespace json {

// ------------------------------------------------------------------ writing

// Appends `s` (UTF-8; encoded lone surrogates are tolerated) as a quoted JSON
// string with every character outside space..tilde escaped: short escapes for
// quote, backslash, \b \f \n \r \t, \u00XX / \uXXXX (lowercase hex) otherwise,
// a surrogate pair beyond the basic plane.
void append_quoted(std::string& out, std::string_view s);
// The same for a run of code points of one width (1, 2 or 4 bytes each).
void append_quoted(std::string& out, const uint8_t* cp, size_t n);
void append_quoted(std::string& out, const uint16_t* cp, size_t n);
void append_quoted(std::string& out, const uint32_t* cp, size_t n);

// Float text as json writes it: repr(float), or NaN / Infinity / -Infinity.
void append_number(std::string& out, double x);

// Streaming writer.  With no indent the text is one line with ", " between
// items and ": " after keys; with an indent unit every item starts a new line
// ("\n" + unit repeated per level), items end with ",", and a closing bracket
// stands on its own line.  Empty containers are written [] and {}.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer(std::string& out, std::string indent_unit)
      : out_(out), pretty_(true), unit_(std::move(indent_unit)) {}

  std::string& out() { return out_; }
  bool pretty() const { return pretty_; }

  void begin_object() { item(); out_.push_back('{'); levels_.push_back(0); }
  void end_object() { close('}'); }
  void begin_array() { item(); out_.push_back('['); levels_.push_back(0); }
  void end_array() { close(']'); }

  // Member key (then exactly one value must follow).
  void key(std::string_view utf8) { item(); append_quoted(out_, utf8); colon(); }
  template <class CP>
  void key(const CP* cp, size_t n) { item(); append_quoted(out_, cp, n); colon(); }
  // A key known to need no escaping (plain ASCII identifiers).
  void key_plain(std::string_view ascii) {
    item();
    out_.push_back('"');
    out_.append(ascii);
    out_.push_back('"');
    colon();
  }

  void string(std::string_view utf8) { item(); append_quoted(out_, utf8); }
  template <class CP>
  void string(const CP* cp, size_t n) { item(); append_quoted(out_, cp, n); }
  void int64(int64_t v) { item(); append_int(out_, v); }
  // Number text written as it is (big integers).
  void raw(std::string_view text) { item(); out_.append(text); }
  // A value whose text `append(out, args...)` appends.
  template <class F, class... A>
  void raw_with(F&& append, A&&... args) {
    item();
    append(out_, std::forward<A>(args)...);
  }
  void number(double x) { item(); append_number(out_, x); }
  void boolean(bool b) { item(); out_.append(b ? "true" : "false"); }
  void null() { item(); out_.append("null"); }

  size_t depth() const { return levels_.size(); }

  // Line end and indentation for `level` (pretty form only); the view holds
  // until a deeper level than any before is asked for.
  std::string_view line_break(size_t level) {
    const size_t n = 1 + level * unit_.size();
    if (breaks_.size() < n) {
      breaks_ = "\n";
      for (size_t i = 0; i < level + 8; ++i) breaks_ += unit_;
    }
    return std::string_view(breaks_.data(), n);
  }

 private:
  // Separator and line break before a value or key.
  void item() {
    if (after_key_) { after_key_ = false; return; }
    if (levels_.empty()) return;
    uint8_t& n = levels_.back();
    if (pretty_) {
      if (n) out_.push_back(',');
      out_.append(line_break(levels_.size()));
    } else if (n) {
      out_.append(", ");
    }
    n = 1;
  }
  void colon() { out_.append(": "); after_key_ = true; }
  void close(char c) {
    bool had = levels_.back() != 0;
    levels_.pop_back();
    if (pretty_ && had) out_.append(line_break(levels_.size()));
    out_.push_back(c);
  }
  std::string& out_;
  bool pretty_ = false;
  bool after_key_ = false;
  std::string unit_;
  std::string breaks_;           // "\n" and the unit repeated, cut to each level
  std::vector<uint8_t> levels_;  // per open container: has items
};

// ------------------------------------------------------------------ reading

enum class Type : uint8_t { Null, False, True, Int, BigInt, Float, String, Array, Object };

// String flags.
constexpr uint8_t kAscii = 1;       // every byte below 0x80
constexpr uint8_t kSurrogates = 2;  // holds encoded lone surrogates (\ud800 alone)

struct Member;

// One parsed value.  Strings, big integers and containers point into the
// document's storage (or into the input text), which must outlive them.
struct Value {
  Type type = Type::Null;
  uint8_t flags = 0;
  uint32_t n = 0;  // string byte length, big-integer text length, item count
  union {
    int64_t i;
    double d;
    const char* s;  // String (decoded UTF-8), BigInt (digits with sign)
    const Value* items;
    const Member* members;
  };
  Value() : i(0) {}

  bool is_number() const { return type == Type::Int || type == Type::Float; }
  std::string_view str() const { return {s, n}; }
  // The value json.loads gives is falsy (null, false, 0, 0.0, "", [], {}).
  bool falsy() const;
};

struct Member {
  const char* key;
  uint32_t key_len;
  uint8_t key_flags;
  Value value;
  std::string_view key_view() const { return {key, key_len}; }
};

// Last member named `key` (the one a dict built from the object keeps), or null.
const Value* find_last(const Value& object, std::string_view key);

struct Error {
  enum Kind { Syntax, Utf8, Bom, Depth } kind = Syntax;
  std::string msg;  // json's own message ("Expecting value", ...)
  size_t pos = 0;   // byte offset into the input
  bool in_object = false;  // Depth: nesting exceeded inside an object
};

// A parsed text: owns every decoded string and container block.
class Document {
 public:
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Parses the whole of `text` as one JSON value (surrounding whitespace
  // allowed).  `text` must stay alive while the document is used.  Checks the
  // bytes are UTF-8 first and refuses a leading byte-order mark.  Returns
  // false and fills `err` on failure.
  bool parse(std::string_view text, Error* err, size_t max_depth = 10000);
  const Value& root() const { return root_; }

 private:
  friend class Parser;
  char* alloc(size_t bytes);
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::vector<std::unique_ptr<char, Free>> blocks_;
  char* cur_ = nullptr;
  size_t left_ = 0;
  Value root_;
};

// Byte offset of the first byte that is not strict UTF-8 (no surrogates, no
// overlong forms, nothing beyond U+10FFFF), or npos when all is valid.
size_t utf8_invalid_at(std::string_view s);
// Number of characters (code points) in the first `bytes` bytes of valid UTF-8.
size_t utf8_chars(std::string_view s, size_t bytes);

}  // namespace json
}  // namespace kd
