// UTF-8 to Windows-1252 for the PDF report's standard fonts.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "export/pdf_doc.h"

namespace pulsevane::exporting {
namespace {

// The code points Windows-1252 places in 0x80–0x9F, by byte (0: the byte is
// unassigned).
constexpr std::array<char32_t, 32> kHigh{
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// U+REPLACEMENT CHARACTER, which stands for text that could not be read.
constexpr char32_t kReplacement = 0xFFFD;

// The byte for a code point, or '.' when the code page lacks it; the
// replacement character, which a full stop would pass off as punctuation,
// is '?'.
char ToByte(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
  if (cp == kReplacement) return '?';
  for (std::size_t i = 0; i < kHigh.size(); ++i) {
    if (kHigh[i] != 0 && kHigh[i] == cp) return static_cast<char>(0x80 + i);
  }
  return '.';
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// A lead byte and the continuation bytes that follow it (at most as many as
// the lead announces) form one sequence; a sequence that is cut short,
// overlong, a surrogate or beyond U+10FFFF, a lone continuation byte and a
// byte that can never start a sequence each become one ".".
std::string EncodeCp1252(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b >= 0xC0 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
      min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF7) {
      need = 3;
      cp = b & 0x07;
      min = 0x10000;
    } else {  // a lone continuation byte or 0xF8–0xFF
      out.push_back('.');
      ++i;
      continue;
    }
    ++i;
    std::size_t got = 0;
    while (got < need && i < utf8.size() && IsContinuation(static_cast<unsigned char>(utf8[i]))) {
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
      ++i;
      ++got;
    }
    const bool valid = got == need && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    out.push_back(valid ? ToByte(cp) : '.');
  }
  return out;
}

}  // namespace pulsevane::exporting
