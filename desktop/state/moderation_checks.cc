#include "desktop/state/moderation_checks.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/crypto/peer_id.h"
#include "core/identity/identity.h"

namespace quorbelle::desktop::state {

bool verify_signed_fields(ByteView signer, ByteView signature, std::string_view kind, std::string_view first,
                          std::string_view second, std::int64_t timestamp) {
  if (signature.empty()) return false;
  auto peer = crypto::PeerId::from_bytes(signer);
  if (!peer) return false;
  const std::string text = fmt::format("{}:{}:{}:{}:{}", kind, first, second, peer->to_base58(), timestamp);
  return identity::verify_peer_signature(*peer, as_bytes(text), signature);
}

namespace {

// The text as code points; a byte that starts no valid UTF-8 sequence stands
// for itself, so nothing in the text is lost to the test.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
    bool valid = n != 0 && i + n <= text.size();
    for (std::size_t k = 1; valid && k < n; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c >> 6) != 0x2) valid = false;
      cp = (cp << 6) | (c & 0x3f);
    }
    if (!valid) {
      out.push_back(b);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

// White space as the page's regular expressions know it (\s).
bool is_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000 || c == 0xfeff;
}
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_word(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool starts_with_folded(const std::u32string& text, std::size_t at, std::u32string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (ascii_lower(text[at + k]) != word[k]) return false;
  }
  return true;
}

// The text without its web addresses ("http://", "https://" or "www." and what
// follows up to white space, in any letter case), as the page removes them
// before it looks for a number.
std::u32string without_web_addresses(const std::u32string& text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t prefix = 0;
    if (starts_with_folded(text, i, U"https://")) {
      prefix = 8;
    } else if (starts_with_folded(text, i, U"http://")) {
      prefix = 7;
    } else if (starts_with_folded(text, i, U"www.")) {
      prefix = 4;
    }
    if (prefix != 0 && i + prefix < text.size() && !is_space(text[i + prefix])) {
      i += prefix;
      while (i < text.size() && !is_space(text[i])) ++i;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

// The page's phone pattern, (?:\+?\d{1,3}[\s.-]?)?\(?\d{2,4}\)?[\s.-]?\d{3,4}[\s.-]?\d{3,4}\b,
// matched from `at`, trying every way the optional parts can be taken.
class PhonePattern {
 public:
  explicit PhonePattern(const std::u32string& text) : t_(text), next_boundary_(text.size() + 1, text.size()) {
    for (std::size_t i = t_.size(); i-- > 0;) next_boundary_[i] = boundary(i) ? i : next_boundary_[i + 1];
  }

  bool anywhere() const {
    for (std::size_t i = 0; i < t_.size(); ++i) {
      if (!is_digit(t_[i]) && t_[i] != '+' && t_[i] != '(') continue;
      // A match is 8 to 21 characters long and ends where a word ends; a start
      // with no such end in reach (inside a long run of digits) is not tried.
      if (i + kShortest > t_.size() || next_boundary_[i + kShortest] > i + kLongest) continue;
      if (from(i)) return true;
    }
    return false;
  }

 private:
  bool sep_then(std::size_t at, const auto& next) const {
    if (at < t_.size() && (is_space(t_[at]) || t_[at] == '.' || t_[at] == '-') && next(at + 1)) return true;
    return next(at);
  }
  bool digits_then(std::size_t at, std::size_t min, std::size_t max, const auto& next) const {
    std::size_t n = 0;
    while (n < max && at + n < t_.size() && is_digit(t_[at + n])) ++n;
    for (std::size_t k = n; k >= min && k > 0; --k) {
      if (next(at + k)) return true;
    }
    return false;
  }
  bool boundary(std::size_t at) const { return at == t_.size() || !is_word(t_[at]); }

  // \(?\d{2,4}\)?[\s.-]?\d{3,4}[\s.-]?\d{3,4}\b
  bool number(std::size_t at) const {
    auto tail = [&](std::size_t p) {
      return digits_then(p, 2, 4, [&](std::size_t q) {
        auto after_area = [&](std::size_t r) {
          return sep_then(r, [&](std::size_t s) {
            return digits_then(s, 3, 4, [&](std::size_t u) {
              return sep_then(u, [&](std::size_t v) {
                return digits_then(v, 3, 4, [&](std::size_t w) { return boundary(w); });
              });
            });
          });
        };
        if (q < t_.size() && t_[q] == ')' && after_area(q + 1)) return true;
        return after_area(q);
      });
    };
    if (at < t_.size() && t_[at] == '(' && tail(at + 1)) return true;
    return tail(at);
  }

  bool from(std::size_t at) const {
    auto country = [&](std::size_t p) {
      return digits_then(p, 1, 3, [&](std::size_t q) { return sep_then(q, [&](std::size_t r) { return number(r); }); });
    };
    if (at < t_.size() && t_[at] == '+' && country(at + 1)) return true;
    if (country(at)) return true;
    return number(at);
  }

  static constexpr std::size_t kShortest = 8;
  static constexpr std::size_t kLongest = 21;

  const std::u32string& t_;
  std::vector<std::size_t> next_boundary_;
};

}  // namespace

bool has_link_or_phone_number(std::string_view text) {
  if (text.find("http://") != std::string_view::npos) return true;
  if (text.find("https://") != std::string_view::npos) return true;
  return has_phone_number(text);
}

bool has_phone_number(std::string_view text) {
  return PhonePattern(without_web_addresses(code_points(text))).anywhere();
}

}  // namespace quorbelle::desktop::state
