/*
 * Appends JSON text for strings and numbers, and parses UTF-8 JSON into a tree of Value nodes.
 * Document::parse drops the previous tree, screens the text and hands it to a Parser, which
 * descends recursively and takes memory for decoded strings and child arrays from the Document's
 * blocks. Strings without escapes and integers beyond int64 point straight into the input, so the
 * input must outlive the tree. Parsing methods share pos_, left just after what was consumed on
 * success; a failure fills the shared Error and returns false up the chain.
 */
#include "kd/json_text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace kd {
namespace json {
namespace {

const char kHex[] = "0123456789abcdef";

inline void escape_unit(std::string& out, uint32_t c) {
  out.append("\\u");
  out.push_back(kHex[(c >> 12) & 15]);
  out.push_back(kHex[(c >> 8) & 15]);
  out.push_back(kHex[(c >> 4) & 15]);
  out.push_back(kHex[c & 15]);
}

// Escapes one code point that is not printable ASCII or needs a short escape.
inline void escape_cp(std::string& out, uint32_t c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: break;
  }
  // Beyond 16 bits, JSON needs a surrogate pair: 0x1f600 leaves v = 0xf600, whose top ten bits
  // give 0xd83d and low ten bits 0xde00.
  if (c >= 0x10000) {
    uint32_t v = c - 0x10000;
    escape_unit(out, 0xd800 | ((v >> 10) & 0x3ff));
    escape_unit(out, 0xdc00 | (v & 0x3ff));
  } else {
    // Lone surrogates, DEL and control characters without a short escape also end up here, which
    // keeps the output pure ASCII.
    escape_unit(out, c);
  }
}

inline bool plain(uint32_t c) { return c >= ' ' && c <= '~' && c != '"' && c != '\\'; }

// Alternates between copying the longest plain run and escaping the single element that stopped
// it.
template <class CP>
void quoted_cps(std::string& out, const CP* cp, size_t n) {
  out.push_back('"');
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    while (j < n && plain(cp[j])) ++j;
    if (j > i) {
      // A run of one-byte elements can be appended in bulk; wider ones are narrowed one by one,
      // without loss because plain() admits only ASCII.
      if constexpr (sizeof(CP) == 1) {
        out.append(reinterpret_cast<const char*>(cp + i), j - i);
      } else {
        for (size_t k = i; k < j; ++k) out.push_back(static_cast<char>(cp[k]));
      }
      i = j;
    }
    if (i < n) escape_cp(out, cp[i++]);
  }
  out.push_back('"');
}

}  // namespace

void append_quoted(std::string& out, const uint8_t* cp, size_t n) { quoted_cps(out, cp, n); }
void append_quoted(std::string& out, const uint16_t* cp, size_t n) { quoted_cps(out, cp, n); }
void append_quoted(std::string& out, const uint32_t* cp, size_t n) { quoted_cps(out, cp, n); }

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    while (j < n && plain(p[j])) ++j;
    if (j > i) {
      out.append(s.data() + i, j - i);
      i = j;
    }
    if (i >= n) break;
    // Decode one UTF-8 sequence (the input is well formed, possibly with
    // encoded surrogates).
    uint32_t c = p[i];
    size_t len = 1;
    // The index tests keep reads inside the input. A sequence cut short matches no branch, so its
    // lead byte is escaped alone with len 1.
    if (c >= 0xf0 && i + 3 < n) {
      c = ((c & 0x07) << 18) | ((p[i + 1] & 0x3fu) << 12) | ((p[i + 2] & 0x3fu) << 6) | (p[i + 3] & 0x3fu);
      len = 4;
    } else if (c >= 0xe0 && c < 0xf0 && i + 2 < n) {
      c = ((c & 0x0f) << 12) | ((p[i + 1] & 0x3fu) << 6) | (p[i + 2] & 0x3fu);
      len = 3;
    } else if (c >= 0xc0 && c < 0xe0 && i + 1 < n) {
      c = ((c & 0x1f) << 6) | (p[i + 1] & 0x3fu);
      len = 2;
    }
    escape_cp(out, c);
    i += len;
  }
  out.push_back('"');
}

void append_number(std::string& out, double x) {
  // append_float_repr would spell these values nan and inf; the spellings here are the ones
  // Parser::value reads back.
  if (std::isfinite(x)) {
    append_float_repr(out, x);
  } else if (std::isnan(x)) {
    out.append("NaN");
  } else {
    out.append(x > 0 ? "Infinity" : "-Infinity");
  }
}

// ------------------------------------------------------------------ reading

bool Value::falsy() const {
  switch (type) {
    case Type::Null:
    case Type::False: return true;
    case Type::True: return false;
    case Type::Int: return i == 0;
    case Type::BigInt: return false;  // only values beyond int64 land here
    // Negative zero compares equal to 0.0 and is falsy; NaN compares unequal and is not.
    case Type::Float: return d == 0.0;
    case Type::String:
    case Type::Array:
    case Type::Object: return n == 0;
  }
  return false;
}

// Scans to the end instead of stopping at a match, so the last duplicate wins: {"a":1,"a":2}
// yields 2. The result points into the object's own member array.
const Value* find_last(const Value& object, std::string_view key) {
  if (object.type != Type::Object) return nullptr;
  const Value* hit = nullptr;
  for (uint32_t k = 0; k < object.n; ++k) {
    const Member& m = object.members[k];
    if (m.key_len == key.size() && std::memcmp(m.key, key.data(), key.size()) == 0) hit = &m.value;
  }
  return hit;
}

// Returns the offset of the lead byte of the first malformed sequence, or npos when the whole text
// is well formed.
size_t utf8_invalid_at(std::string_view sv) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(sv.data());
  const size_t n = sv.size();
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      // A set top bit in any of the eight bytes means non-ASCII; i stays at the start of the word
      // and the code below advances by single characters.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = s[i];
    if (c < 0x80) { ++i; continue; }
    size_t len;
    // These bounds apply to the second byte only. Narrowing them rejects overlong forms (E0 80),
    // surrogates (ED A0) and values above 0x10ffff (F4 90).
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) len = 2;
    else if (c == 0xe0) { len = 3; lo = 0xa0; }
    else if (c == 0xed) { len = 3; hi = 0x9f; }
    else if (c >= 0xe1 && c <= 0xef) len = 3;
    else if (c == 0xf0) { len = 4; lo = 0x90; }
    else if (c >= 0xf1 && c <= 0xf3) len = 4;
    else if (c == 0xf4) { len = 4; hi = 0x8f; }
    else return i;
    if (i + 1 >= n || s[i + 1] < lo || s[i + 1] > hi) return i;
    for (size_t k = 2; k < len; ++k)
      if (i + k >= n || (s[i + k] & 0xc0) != 0x80) return i;
    i += len;
  }
  return std::string_view::npos;
}

// Counts the bytes that are not continuation bytes, so a character cut by the limit still counts:
// the first 2 bytes of "aé" give 2.
size_t utf8_chars(std::string_view s, size_t bytes) {
  size_t count = 0;
  if (bytes > s.size()) bytes = s.size();
  for (size_t i = 0; i < bytes; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) ++count;
  return count;
}

// Bump allocator: hands out uninitialised memory from the current block, and individual pieces are
// not given back.
char* Document::alloc(size_t bytes) {
  // Rounding up to a multiple of 8 keeps cur_ aligned for the Value and Member arrays; 13 becomes
  // 16.
  bytes = (bytes + 7) & ~size_t(7);
  if (bytes > left_) {
    // Blocks double up to 64 MiB (a large file's values take a few large
    // blocks); those of 2 MiB and more are aligned to 2 MiB and offered to
    // the kernel for huge pages, which saves most of the page faults.
    constexpr size_t kHuge = size_t(1) << 21;
    // The first block is 1 MiB, the second 2 MiB, and from the seventh on 64 MiB. A larger request
    // raises the size of its own block.
    size_t grow = size_t(1) << (20 + std::min<size_t>(blocks_.size(), 6));
    size_t size = bytes > grow ? bytes : grow;
    char* mem = nullptr;
    if (size >= kHuge) {
      // aligned_alloc wants a size that is a multiple of the alignment, so 3 MiB becomes 4 MiB.
      size = (size + kHuge - 1) & ~(kHuge - 1);
      mem = static_cast<char*>(std::aligned_alloc(kHuge, size));
      if (!mem) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
      (void)::madvise(mem, size, MADV_HUGEPAGE);
#endif
    } else {
      mem = static_cast<char*>(std::malloc(size));
      if (!mem) throw std::bad_alloc();
    }
    blocks_.emplace_back(mem);
    // Whatever was left in the previous block is abandoned; pointers into it stay valid because
    // blocks_ still holds it.
    cur_ = mem;
    left_ = size;
  }
  char* p = cur_;
  cur_ += bytes;
  left_ -= bytes;
  return p;
}

// Recursive-descent parser for one text. It relies on Document::parse having checked the UTF-8,
// since string() copies high bytes unexamined, and the size, since lengths are stored in 32 bits.
class Parser {
 public:
  Parser(Document& doc, std::string_view text, Error* err, size_t max_depth)
      : doc_(doc), p_(text.data()), n_(text.size()), err_(err), max_depth_(max_depth) {}

  bool run(Value* out) {
    size_t i = skip_ws(0);
    if (!value(i, out, 0)) return false;
    i = skip_ws(pos_);
    // Only whitespace may follow the root value: "1 2" fails at offset 2.
    if (i != n_) return fail("Extra data", i);
    return true;
  }

 private:
  bool fail(const char* msg, size_t pos) {
    err_->kind = Error::Syntax;
    err_->msg = msg;
    err_->pos = pos;
    return false;
  }

  // Can return n_, so callers test the bound before reading p_[i].
  size_t skip_ws(size_t i) const {
    while (i < n_) {
      char c = p_[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i;
    }
    return i;
  }

  // The length test comes first so that memcmp cannot read past the end. What follows the literal
  // is not looked at; in "nullx" the caller trips over the x.
  bool match(size_t i, const char* lit, size_t len) const {
    return i + len <= n_ && std::memcmp(p_ + i, lit, len) == 0;
  }

  // Parses the value starting at byte i; pos_ is left just after it.
  bool value(size_t i, Value* out, size_t depth) {
    if (i >= n_) return fail("Expecting value", i);
    char c = p_[i];
    switch (c) {
      // The comma expression sets the type only once string() has succeeded, and makes the whole
      // condition true.
      case '"': return string(i, &out->s, &out->n, &out->flags) && (out->type = Type::String, true);
      case '{': return object(i, out, depth + 1);
      case '[': return array(i, out, depth + 1);
      case 'n':
        if (match(i, "null", 4)) { out->type = Type::Null; pos_ = i + 4; return true; }
        break;
      case 't':
        if (match(i, "true", 4)) { out->type = Type::True; pos_ = i + 4; return true; }
        break;
      case 'f':
        if (match(i, "false", 5)) { out->type = Type::False; pos_ = i + 5; return true; }
        break;
      case 'N':
        if (match(i, "NaN", 3)) { out->type = Type::Float; out->d = std::nan(""); pos_ = i + 3; return true; }
        break;
      case 'I':
        if (match(i, "Infinity", 8)) { out->type = Type::Float; out->d = HUGE_VAL; pos_ = i + 8; return true; }
        break;
      case '-':
        // Has to be tried before number(), which rejects a minus sign not followed by a digit.
        if (match(i, "-Infinity", 9)) { out->type = Type::Float; out->d = -HUGE_VAL; pos_ = i + 9; return true; }
        return number(i, out);
      default:
        if (c >= '0' && c <= '9') return number(i, out);
        break;
    }
    return fail("Expecting value", i);
  }

  // One pass over the number: its extent (json's grammar: an optional minus,
  // 0 or a digit run without leading zero, then optionally a fraction and an
  // exponent, each dropped when no digit follows), and on the way the
  // decimal mantissa and exponent for the exact short-decimal conversion.
  bool number(size_t start, Value* out) {
    // Powers of ten up to 1e22 are exactly representable as doubles, which the fast conversion
    // below depends on.
    static const double pow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    size_t i = start;
    const bool neg = p_[i] == '-';
    if (neg) ++i;
    if (i >= n_) return fail("Expecting value", start);
    uint64_t m = 0;
    int sig = 0;  // significant digits taken into m
    if (p_[i] >= '1' && p_[i] <= '9') {
      while (i < n_ && p_[i] >= '0' && p_[i] <= '9') {
        // Nineteen decimal digits always fit in 64 unsigned bits; later digits are counted in sig
        // but not added, so m cannot overflow.
        if (sig < 19) m = m * 10 + static_cast<uint64_t>(p_[i] - '0');
        ++sig;
        ++i;
      }
    } else if (p_[i] == '0') {
      // A leading zero ends the integer part, so in "01" the 1 is left over for the caller to
      // reject.
      ++i;
    } else {
      return fail("Expecting value", start);
    }
    const size_t int_end = i;
    const int int_sig = sig;
    bool is_float = false;
    int frac = 0;
    if (i + 1 < n_ && p_[i] == '.' && p_[i + 1] >= '0' && p_[i + 1] <= '9') {
      ++i;
      while (i < n_ && p_[i] >= '0' && p_[i] <= '9') {
        // Zeros ahead of the first nonzero digit are not significant but still shift the exponent:
        // 0.05 gives m = 5, sig = 1, frac = 2.
        if (m || p_[i] != '0') {
          if (sig < 19) m = m * 10 + static_cast<uint64_t>(p_[i] - '0');
          ++sig;
        }
        if (sig <= 19) ++frac;
        ++i;
      }
      is_float = true;
    }
    long e = 0;
    if (i < n_ && (p_[i] == 'e' || p_[i] == 'E')) {
      // k looks ahead and i moves only once a digit is found, so "1e+" is read as the integer 1
      // with "e+" left over.
      size_t k = i + 1;
      bool eneg = false;
      if (k < n_ && (p_[k] == '+' || p_[k] == '-')) { eneg = p_[k] == '-'; ++k; }
      if (k < n_ && p_[k] >= '0' && p_[k] <= '9') {
        while (k < n_ && p_[k] >= '0' && p_[k] <= '9') {
          // Ignoring digits once e reaches 100000 keeps it at 999999 or less, so a long exponent
          // cannot overflow.
          if (e < 100000) e = e * 10 + (p_[k] - '0');
          ++k;
        }
        if (eneg) e = -e;
        i = k;
        is_float = true;
      }
    }
    pos_ = i;
    if (!is_float) {
      // Up to 18 digits fit int64_t and were all taken into m. Nothing marks the sign of zero
      // here, so "-0" becomes the integer 0.
      if (int_sig <= 18) {
        out->type = Type::Int;
        out->i = neg ? -static_cast<int64_t>(m) : static_cast<int64_t>(m);
        return true;
      }
      int64_t v = 0;
      // From 19 digits on the value may or may not fit: 9223372036854775807 stays Int, while
      // 9223372036854775808 becomes BigInt and keeps its text, sign included.
      auto res = std::from_chars(p_ + start, p_ + int_end, v);
      if (res.ec == std::errc() && res.ptr == p_ + int_end) {
        out->type = Type::Int;
        out->i = v;
      } else {
        out->type = Type::BigInt;
        out->s = p_ + start;
        out->n = static_cast<uint32_t>(int_end - start);
      }
      return true;
    }
    out->type = Type::Float;
    // Exact when mantissa and power of ten are exact doubles: one operation
    // then rounds correctly.
    const long e10 = e - frac;
    // Fifteen digits stay below 2^53, so m converts exactly: 1.25 gives m = 125 and e10 = -2,
    // hence 125 / 100.
    if (sig <= 15) {
      double d = static_cast<double>(m);
      bool ok = true;
      // Zero needs no scaling whatever the exponent, so 0e999 is settled here; the sign is applied
      // afterwards and -0.0 survives.
      if (m == 0) d = 0.0;
      else if (e10 >= 0 && e10 <= 22) d *= pow10[e10];
      else if (e10 < 0 && e10 >= -22) d /= pow10[-e10];
      else ok = false;
      if (ok) {
        out->d = neg ? -d : d;
        return true;
      }
    }
    double d = 0;
    auto res = std::from_chars(p_ + start, p_ + i, d);
    if (res.ec != std::errc() || res.ptr != p_ + i) {
      // Out of range: the interpreter's float() gives +-inf or a (signed) 0.
      std::string text(p_ + start, i - start);
      // strtod needs a terminating NUL, which a slice of the input lacks, hence the copy. 1e999
      // ends up as infinity.
      d = std::strtod(text.c_str(), nullptr);
    }
    out->d = d;
    return true;
  }

  static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Does no bounds check: the caller must ensure that four bytes are readable at i. On failure *v
  // is left untouched.
  bool hex4(size_t i, uint32_t* v) const {
    uint32_t r = 0;
    for (size_t k = 0; k < 4; ++k) {
      int h = hexval(p_[i + k]);
      if (h < 0) return false;
      r = (r << 4) | static_cast<uint32_t>(h);
    }
    *v = r;
    return true;
  }

  // A lone surrogate takes the three-byte branch, producing the encoded surrogates that
  // append_quoted can decode again.
  static void put_utf8(std::string& b, uint32_t c) {
    if (c < 0x80) {
      b.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      b.push_back(static_cast<char>(0xc0 | (c >> 6)));
      b.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      b.push_back(static_cast<char>(0xe0 | (c >> 12)));
      b.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      b.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
      b.push_back(static_cast<char>(0xf0 | (c >> 18)));
      b.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
      b.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      b.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }

  // The string whose opening quote is at byte q.
  bool string(size_t q, const char** s, uint32_t* len, uint8_t* flags) {
    size_t i = q + 1;
    uint8_t fl = kAscii;
    // Fast scan: no escapes.
    size_t j = i;
    while (j < n_) {
      unsigned char c = static_cast<unsigned char>(p_[j]);
      // Control characters stop the scan too; the slow loop then reports them with their position.
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c >= 0x80) fl = 0;
      ++j;
    }
    if (j >= n_) return fail("Unterminated string starting at", q);
    if (p_[j] == '"') {
      *s = p_ + i;
      *len = static_cast<uint32_t>(j - i);
      *flags = fl;
      pos_ = j + 1;
      return true;
    }
    // Slow path with escapes: decode into a scratch buffer.
    buf_.assign(p_ + i, j - i);
    while (true) {
      if (j >= n_) return fail("Unterminated string starting at", q);
      unsigned char c = static_cast<unsigned char>(p_[j]);
      if (c == '"') break;
      if (c < 0x20) return fail("Invalid control character at", j);
      if (c != '\\') {
        if (c >= 0x80) fl &= static_cast<uint8_t>(~kAscii);
        buf_.push_back(static_cast<char>(c));
        ++j;
        continue;
      }
      if (j + 1 >= n_) return fail("Unterminated string starting at", q);
      char e = p_[j + 1];
      if (e != 'u') {
        char r;
        switch (e) {
          case '"': r = '"'; break;
          case '\\': r = '\\'; break;
          case '/': r = '/'; break;
          case 'b': r = '\b'; break;
          case 'f': r = '\f'; break;
          case 'n': r = '\n'; break;
          case 'r': r = '\r'; break;
          case 't': r = '\t'; break;
          default: return fail("Invalid \\escape", j);
        }
        buf_.push_back(r);
        j += 2;
        continue;
      }
      // \uXXXX, possibly the first half of a surrogate pair.
      if (j + 6 >= n_) return fail("Invalid \\uXXXX escape", j + 1);
      uint32_t cp;
      if (!hex4(j + 2, &cp)) return fail("Invalid \\uXXXX escape", j + 1);
      j += 6;
      // Joins two halves: d83d and de00 give 0x10000 + 0xf600 = 0x1f600. If the second escape is
      // not a low half, j stays put and the next round decodes it by itself.
      if (cp >= 0xd800 && cp <= 0xdbff && j + 6 < n_ && p_[j] == '\\' && p_[j + 1] == 'u') {
        uint32_t lo;
        if (!hex4(j + 2, &lo)) return fail("Invalid \\uXXXX escape", j + 1);
        if (lo >= 0xdc00 && lo <= 0xdfff) {
          cp = 0x10000 + (((cp - 0xd800) << 10) | (lo - 0xdc00));
          j += 6;
        }
      }
      // Still in the surrogate range after the pairing step means unpaired, which the flag records
      // for users of the string.
      if (cp >= 0xd800 && cp <= 0xdfff) fl |= kSurrogates;
      if (cp >= 0x80) fl &= static_cast<uint8_t>(~kAscii);
      put_utf8(buf_, cp);
    }
    // buf_ is reused by the next string with escapes, so the decoded bytes have to move into
    // document memory.
    char* mem = doc_.alloc(buf_.size() + 1);
    std::memcpy(mem, buf_.data(), buf_.size());
    *s = mem;
    *len = static_cast<uint32_t>(buf_.size());
    *flags = fl;
    pos_ = j + 1;
    return true;
  }

  // Returns true when the limit is passed. Depth 1 is the outermost container, so with a limit of
  // 2 the text "[[[" fails at offset 2.
  bool too_deep(size_t depth, size_t at, bool obj) {
    if (depth <= max_depth_) return false;
    err_->kind = Error::Depth;
    err_->msg = "maximum recursion depth exceeded";
    err_->pos = at;
    err_->in_object = obj;
    return true;
  }

  // Nested arrays share vstack_ as a stack. Entries from base up belong to this array, and each
  // inner array cuts the stack back to its own base before returning.
  bool array(size_t open, Value* out, size_t depth) {
    if (too_deep(depth, open, false)) return false;
    const size_t base = vstack_.size();
    size_t i = skip_ws(open + 1);
    if (i < n_ && p_[i] == ']') {
      pos_ = i + 1;
    } else {
      while (true) {
        vstack_.emplace_back();
        // Parsed into a local because recursion can grow vstack_ and move its storage, which would
        // leave a pointer to the reserved slot dangling.
        Value v;
        if (!value(i, &v, depth)) return false;
        vstack_.back() = v;
        i = skip_ws(pos_);
        if (i < n_ && p_[i] == ']') { pos_ = i + 1; break; }
        if (i >= n_ || p_[i] != ',') return fail("Expecting ',' delimiter", i);
        // A comma must be followed by another value, so "[1,]" fails in value() at the bracket.
        i = skip_ws(i + 1);
      }
    }
    const size_t count = vstack_.size() - base;
    out->type = Type::Array;
    out->n = static_cast<uint32_t>(count);
    if (count) {
      Value* mem = reinterpret_cast<Value*>(doc_.alloc(count * sizeof(Value)));
      // The raw byte copy depends on Value staying trivially copyable; Member is under the same
      // rule in object().
      std::memcpy(static_cast<void*>(mem), vstack_.data() + base, count * sizeof(Value));
      out->items = mem;
      vstack_.resize(base);
    } else {
      out->items = nullptr;
    }
    return true;
  }

  // Same stack scheme as array(), on mstack_. Duplicate keys are kept in source order, which
  // find_last depends on.
  bool object(size_t open, Value* out, size_t depth) {
    if (too_deep(depth, open, true)) return false;
    const size_t base = mstack_.size();
    size_t i = skip_ws(open + 1);
    if (i < n_ && p_[i] == '}') {
      pos_ = i + 1;
    } else {
      while (true) {
        // Also reached after a comma, so the closing brace in {"a":1,} is rejected at offset 7.
        if (i >= n_ || p_[i] != '"') return fail("Expecting property name enclosed in double quotes", i);
        Member m;
        if (!string(i, &m.key, &m.key_len, &m.key_flags)) return false;
        i = skip_ws(pos_);
        if (i >= n_ || p_[i] != ':') return fail("Expecting ':' delimiter", i);
        i = skip_ws(i + 1);
        if (!value(i, &m.value, depth)) return false;
        // Pushed only once the value is complete; inner objects have removed their members by
        // then, so this object's members stay contiguous.
        mstack_.push_back(m);
        i = skip_ws(pos_);
        if (i < n_ && p_[i] == '}') { pos_ = i + 1; break; }
        if (i >= n_ || p_[i] != ',') return fail("Expecting ',' delimiter", i);
        i = skip_ws(i + 1);
      }
    }
    const size_t count = mstack_.size() - base;
    out->type = Type::Object;
    out->n = static_cast<uint32_t>(count);
    if (count) {
      Member* mem = reinterpret_cast<Member*>(doc_.alloc(count * sizeof(Member)));
      std::memcpy(static_cast<void*>(mem), mstack_.data() + base, count * sizeof(Member));
      out->members = mem;
      mstack_.resize(base);
    } else {
      out->members = nullptr;
    }
    return true;
  }

  Document& doc_;
  const char* p_;
  size_t n_;
  Error* err_;
  size_t max_depth_;
  // Meaningful only after a parsing method has returned true.
  size_t pos_ = 0;
  std::string buf_;
  std::vector<Value> vstack_;
  std::vector<Member> mstack_;
};

bool Document::parse(std::string_view text, Error* err, size_t max_depth) {
  // Invalidates every pointer into the previous tree. cur_ and left_ must be reset along with the
  // blocks, or alloc would hand out memory from a released one.
  blocks_.clear();
  cur_ = nullptr;
  left_ = 0;
  root_ = Value();
  // Lengths and counts in the tree are uint32_t, so larger texts are refused before any work is
  // done.
  if (text.size() >= 0xffffffffu) {
    err->kind = Error::Syntax;
    err->msg = "document too large";
    err->pos = 0;
    return false;
  }
  // Runs ahead of the BOM test, so a text with both problems is reported as invalid UTF-8.
  size_t bad = utf8_invalid_at(text);
  if (bad != std::string_view::npos) {
    err->kind = Error::Utf8;
    err->msg = "invalid UTF-8";
    err->pos = bad;
    return false;
  }
  if (text.size() >= 3 && std::memcmp(text.data(), "\xef\xbb\xbf", 3) == 0) {
    err->kind = Error::Bom;
    err->msg = "Unexpected UTF-8 BOM (decode using utf-8-sig)";
    err->pos = 0;
    return false;
  }
  Parser p(*this, text, err, max_depth);
  // The root is written in place, so root_ may hold a value even when false is returned, as with
  // trailing data after a complete document.
  return p.run(&root_);
}

}  // namespace json
}  // namespace kd
