/*
 * Tests PdfDoc, which places text cells, lines and rectangles in millimetres on A4 pages, by
 * writing each document to a temporary file and reading it back with pdfinfo, pdffonts and
 * pdftotext. Rendered owns that file. Its Words method turns pdftotext's bounding boxes into Word
 * values in points, and Lines regroups one page's words by height, so expectations multiply
 * millimetre inputs by kPt and compare them within kTol. EncodeCp1252 is tested on its own because
 * PdfDoc measures and writes text in Windows-1252. Once a call fails, PdfDoc keeps that first
 * error, ignores later calls, and Output returns the error instead of bytes.
 */
#include "export/pdf_doc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace pulsevane::exporting {
namespace {

constexpr double kPt = 72.0 / 25.4;  // points per millimetre
constexpr double kTol = 0.05;        // pt; poppler prints six decimals

// A word as `pdftotext -bbox` places it, in points from the top-left corner.
struct Word {
  int page = 0;  // from 1
  double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
  std::string text;
};

// Undoes the XML entities pdftotext writes inside word text.
std::string Unescape(std::string s) {
  const std::vector<std::pair<std::string, std::string>> entities{
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    // Each search resumes after the inserted text, so a replacement is never scanned again.
    // Handling &amp; last makes an escaped entity such as &amp;lt; end as &lt; rather than <.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
  }
  return s;
}

// Writes the document into a temporary directory and reads it back with
// poppler-utils.
class Rendered {
 public:
  // If Output fails, the test is marked failed and path_ stays empty, so later tool runs fail on
  // that empty path.
  explicit Rendered(PdfDoc& doc) {
    auto bytes = doc.Output();
    if (!bytes) {
      ADD_FAILURE() << bytes.error().message();
      return;
    }
    path_ = dir_.Path() + "/doc.pdf";
    // The temporary stream is flushed and closed at the end of this statement, before any tool
    // reads the file.
    std::ofstream(path_, std::ios::binary) << *bytes;
  }

  // Appends the file path to the arguments, and for pdftotext also '-' so its result goes to
  // standard output, which Run captures. A non-zero exit fails the test, but the output is
  // returned anyway.
  std::string Tool(const std::vector<std::string>& argv) const {
    std::vector<std::string> args = argv;
    args.push_back(path_);
    if (argv[0] == "pdftotext") args.push_back("-");
    const auto r = testing::Run(args);
    EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
    return r.out;
  }

  // Reads the -bbox output line by line. Each line containing '<page ' advances the page number,
  // so the first page is 1. Each word element yields its box and its entity-decoded text. Only the
  // first word element on a line is matched.
  std::vector<Word> Words() const {
    std::vector<Word> words;
    const std::string html = Tool({"pdftotext", "-bbox"});
    const std::regex page_re(R"(<page )");
    const std::regex word_re(
        R"re(<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">([^<]*)</word>)re");
    int page = 0;
    std::istringstream in(html);
    for (std::string line; std::getline(in, line);) {
      if (std::regex_search(line, page_re)) ++page;
      std::smatch m;
      if (std::regex_search(line, m, word_re)) {
        words.push_back(Word{page, std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]),
                             Unescape(m[5])});
      }
    }
    return words;
  }

  // The words of one page joined into lines by their vertical position.
  std::vector<std::string> Lines(int page) const {
    // Words are joined with single spaces as long as their top edge stays within kTol of the
    // line's first word, and a larger jump starts a new line. Runs of spaces in the source text
    // therefore come back as one.
    std::vector<std::string> lines;
    double y = -1;
    for (const Word& w : Words()) {
      if (w.page != page) continue;
      if (lines.empty() || std::abs(w.y_min - y) > kTol) {
        lines.push_back(w.text);
        y = w.y_min;
      } else {
        lines.back() += " " + w.text;
      }
    }
    return lines;
  }

 private:
  testing::TempDir dir_;
  std::string path_;
};

// The baseline of a Helvetica word from its poppler box, which reaches the
// face's descender (207/1000 em) below it.
double Baseline(const Word& w, double size_pt) { return w.y_max - 0.207 * size_pt; }

// Returns the first word on any page whose text matches exactly, or null. Callers use words that
// occur once in their document.
const Word* Find(const std::vector<Word>& words, const std::string& text) {
  for (const Word& w : words) {
    if (w.text == text) return &w;
  }
  return nullptr;
}

// Chooses one to four bytes by the code point's range and fills the lead byte's free bits and six
// bits per continuation byte. For example, 0xE4 is below 0x800 and gives 0xC3 0xA4.
std::string Utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// Characters that Windows-1252 has map to their single byte, U+FFFD becomes '?', and every other
// character becomes one '.'. A lead byte and the continuation bytes after it give a single dot
// together, even when the sequence is overlong, a surrogate, beyond U+10FFFF or cut short.
// Continuation bytes with no lead, and bytes that can lead nothing, each give their own dot.
TEST(EncodeCP1252Test, MapsWhatTheCodePageHasAndDotsTheRest) {
  struct Case {
    const char* name;
    std::string utf8;
    std::string cp1252;
  };
  const std::vector<Case> cases{
      {"ascii and controls", std::string("a\tZ~\x7F\n\0", 7), std::string("a\tZ~\x7F\n\0", 7)},
      {"latin-1", "ä ö ü ß Ä é ÿ \u00A0 ©", "\xE4 \xF6 \xFC \xDF \xC4 \xE9 \xFF \xA0 \xA9"},
      {"quotes and dashes", "„Zitat“ ‘a’ – — … € ™ •", "\x84Zitat\x93 \x91" "a\x92 \x96 \x97 \x85 \x80 \x99 \x95"},
      {"outside the code page", "→ 名 😀", ". . ."},
      {"the replacement character is a question mark", "Caf\uFFFD \uFFFD\uFFFD", "Caf? ??"},
      {"C1 controls are not in it", "\u0080\u0081\u009F", "..."},
      {"stray continuation bytes", "a\x80\xBF" "b", "a..b"},
      {"bytes that start nothing", "\xF8\xFF\xFE", "..."},
      {"overlong slash, two and three bytes", "\xC0\xAF|\xE0\x80\xAF", ".|."},
      {"surrogate", "\xED\xA0\x80x", ".x"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "."},
      {"truncated before another character", "\xE2\x82" "A\xC3", ".A."},
      {"truncated at the end", "ok\xF0\x9F\x98", "ok."},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeCp1252(c.utf8), c.cp1252);
  }
}

// Each code point in the table must encode to 0x80 plus its index, and zero entries are skipped.
TEST(EncodeCP1252Test, EveryCharacterOfTheUpperHalf) {
  // Windows-1252's 0x80–0x9F; 0: unassigned.
  const std::vector<char32_t> high{0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                   0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                   0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                   0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  for (std::size_t i = 0; i < high.size(); ++i) {
    if (high[i] == 0) continue;
    EXPECT_EQ(EncodeCp1252(Utf8(high[i])), std::string(1, static_cast<char>(0x80 + i)))
        << std::hex << static_cast<unsigned>(high[i]);
  }
  // U+00A0 to U+00FF map to the byte with the same value.
  for (char32_t cp = 0xA0; cp <= 0xFF; ++cp) {
    EXPECT_EQ(EncodeCp1252(Utf8(cp)), std::string(1, static_cast<char>(cp))) << std::hex << static_cast<unsigned>(cp);
  }
  // Neighbours of mapped characters stay out.
  for (char32_t cp : {0x20ABu, 0x2015u, 0x2123u, 0x0193u, 0x0100u}) {
    EXPECT_EQ(EncodeCp1252(Utf8(cp)), ".") << std::hex << static_cast<unsigned>(cp);
  }
}

// The third page is left empty but still counts. SetFont(true, …) selects the bold face, and the
// font listing is matched by regex because its columns are padded with spaces.
TEST(PdfDocTest, A4PagesWithTheStandardHelveticaFaces) {
  PdfDoc doc;
  doc.AddPage();
  doc.Cell(0, 10, "regular");
  doc.AddPage();
  doc.SetFont(true, 12);
  doc.Cell(0, 10, "bold");
  doc.AddPage();
  EXPECT_EQ(doc.PageCount(), 3);
  Rendered pdf(doc);

  const std::string info = pdf.Tool({"pdfinfo"});
  EXPECT_NE(info.find("Pages:           3\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Page size:       595.276 x 841.89 pts (A4)"), std::string::npos) << info;

  // Name, type, encoding, embedded "no".
  const std::string fonts = pdf.Tool({"pdffonts"});
  const std::regex regular(R"(\nHelvetica +Type 1 +WinAnsi +no )");
  const std::regex bold(R"(\nHelvetica-Bold +Type 1 +WinAnsi +no )");
  EXPECT_TRUE(std::regex_search(fonts, regular)) << fonts;
  EXPECT_TRUE(std::regex_search(fonts, bold)) << fonts;
}

// Text goes through Windows-1252 and returns as UTF-8. German letters, typographic quotes, dashes,
// the euro sign, parentheses and the backslash, which PDF literal strings must escape, all
// survive, while the arrow, the CJK character and the emoji each print as a dot. Cells with ln 1
// and MultiCell each end a line, so every call gives one line.
TEST(PdfDocTest, TextComesBackAsWritten) {
  PdfDoc doc;
  doc.AddPage();
  doc.Cell(0, 8, "Grüße: ä ö ü Ä Ö Ü ß – 12,50 €", false, 1);
  doc.MultiCell(0, 8, "„Zitat“ … ‘einfach’ — Œuvre ™");
  doc.Cell(0, 8, "(Klammern) und \\ Backslash", false, 1);
  doc.Cell(0, 8, "Pfeil → und 名 und 😀", false, 1);
  Rendered pdf(doc);
  const std::vector<std::string> expected{
      "Grüße: ä ö ü Ä Ö Ü ß – 12,50 €",
      "„Zitat“ … ‘einfach’ — Œuvre ™",
      "(Klammern) und \\ Backslash",
      "Pfeil . und . und .",
  };
  EXPECT_EQ(pdf.Lines(1), expected);
}

TEST(PdfDocTest, CellAlignmentAndMargin) {
  PdfDoc doc;
  doc.AddPage();
  doc.SetFont(false, 10);
  struct Case {
    const char* text;
    Align align;
    double x, w;
  };
  // x and w are in millimetres at 10 pt. The checks expect 1 mm of cell margin inside each edge,
  // so left-aligned text starts at 21 mm, right-aligned text ends at 119 mm, centred text is
  // centred at 70 mm, and width 0 reaches the right margin.
  const std::vector<Case> cases{
      {"Left", Align::kLeft, 20, 100},
      {"Right", Align::kRight, 20, 100},
      {"Centre", Align::kCenter, 20, 100},
      {"Wide", Align::kRight, 30, 0},  // to the right margin: ends at 210 − 10 − 1 mm
  };
  double y = 20;
  std::map<std::string, double> widths;
  for (const auto& c : cases) {
    doc.SetXy(c.x, y);
    doc.Cell(c.w, 10, c.text, true, 0, c.align);
    widths[c.text] = doc.GetStringWidth(c.text);
    y += 12;
  }
  // After a cell without line feed the position is to its right.
  doc.SetXy(20, y);
  doc.Cell(30, 10, "A");
  EXPECT_DOUBLE_EQ(doc.GetX(), 50);
  EXPECT_DOUBLE_EQ(doc.GetY(), y);
  // With ln 1 the position moves to the left margin at 10 mm, one cell height further down.
  doc.Cell(0, 10, "B", false, 1);
  EXPECT_DOUBLE_EQ(doc.GetX(), 10);
  EXPECT_DOUBLE_EQ(doc.GetY(), y + 10);
  doc.SetX(70);
  // With ln 2 the position moves below the cell but keeps the x where the cell began.
  doc.Cell(30, 5, "C", false, 2);
  EXPECT_DOUBLE_EQ(doc.GetX(), 70);
  EXPECT_DOUBLE_EQ(doc.GetY(), y + 15);
  // Ln without an argument advances by the last cell's height, 5 mm here, and returns to the
  // margin, while Ln(3) advances by exactly 3 mm.
  doc.Ln();
  EXPECT_DOUBLE_EQ(doc.GetX(), 10);
  EXPECT_DOUBLE_EQ(doc.GetY(), y + 20);
  doc.Ln(3);
  EXPECT_DOUBLE_EQ(doc.GetY(), y + 23);

  Rendered pdf(doc);
  const auto words = pdf.Words();
  const Word* left = Find(words, "Left");
  const Word* right = Find(words, "Right");
  const Word* centre = Find(words, "Centre");
  const Word* wide = Find(words, "Wide");
  ASSERT_TRUE(left && right && centre && wide);
  // Word boxes are in points, so each millimetre value is multiplied by kPt before comparing.
  EXPECT_NEAR(left->x_min, 21 * kPt, kTol);
  EXPECT_NEAR(right->x_max, 119 * kPt, kTol);
  EXPECT_NEAR((centre->x_min + centre->x_max) / 2, 70 * kPt, kTol);
  EXPECT_NEAR(wide->x_max, 199 * kPt, kTol);
  // The measured width is the printed one.
  EXPECT_NEAR(right->x_max - right->x_min, widths["Right"] * kPt, kTol);
  // Baseline at y + h/2 + 0.3 × font size.
  EXPECT_NEAR(Baseline(*left, 10), (20 + 5 + 0.3 * 10 / kPt) * kPt, kTol);
  // The second case row starts at y = 20 + 12 = 32 mm.
  EXPECT_NEAR(Baseline(*right, 10), (32 + 5 + 0.3 * 10 / kPt) * kPt, kTol);
}

TEST(PdfDocTest, StringWidthFromTheFontMetrics) {
  PdfDoc doc;
  // Widths come back in millimetres: the glyph widths in thousandths of an em, summed, times the
  // size in points, divided by kPt. For regular Hello at 12 pt that is 2.278 × 12 / kPt ≈ 9.64 mm.
  doc.SetFont(false, 12);
  // H 722, e 556, l 222, l 222, o 556.
  EXPECT_NEAR(doc.GetStringWidth("Hello"), 2278.0 / 1000 * 12 / kPt, 1e-9);
  // Bold: H 722, e 556, l 278, l 278, o 611.
  doc.SetFont(true, 12);
  EXPECT_NEAR(doc.GetStringWidth("Hello"), 2445.0 / 1000 * 12 / kPt, 1e-9);
  // Measured in Windows-1252: € is 556 wide, a missing character is a ".".
  doc.SetFont(false, 10);
  EXPECT_NEAR(doc.GetStringWidth("€"), 556.0 / 1000 * 10 / kPt, 1e-9);
  // A character outside the code page measures as the dot it is printed as, and an empty string
  // measures zero.
  EXPECT_DOUBLE_EQ(doc.GetStringWidth("名"), doc.GetStringWidth("."));
  EXPECT_DOUBLE_EQ(doc.GetStringWidth(""), 0);
}

// Each case gives a width in millimetres and the lines SplitLines must return as Windows-1252
// strings. One space at a break is dropped, but further spaces stay at the start of the next line.
// A word too wide for a line is cut between characters, and each line gets at least one character
// even when none fits.
TEST(PdfDocTest, MultiCellBreaksLikeSplitLines) {
  PdfDoc doc;
  doc.SetFont(false, 10);
  // Widths where exactly the given text fits between the cell margins.
  const auto fits = [&](const char* text) { return doc.GetStringWidth(text) + 2 + 0.01; };
  struct Case {
    const char* name;
    double w;
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {"fits", 100, "short text", {"short text"}},
      {"at spaces, the space dropped", fits("alpha beta"), "alpha beta gamma", {"alpha beta", "gamma"}},
      {"later spaces kept", fits("alpha"), "alpha  beta", {"alpha", " beta"}},
      {"long word inside", fits("abcdefgh"), "abcdefghijklmnopq", {"abcdefgh", "ijklmnop", "q"}},
      {"word after a space", fits("ab abcdefgh"), "ab abcdefghijk", {"ab", "abcdefghijk"}},
      // As in FPDF, a break that uses up the text still leaves the (empty)
      // last chunk as a line.
      {"at least a character", 2, "abc", {"a", "b", "c", ""}},
      {"a space at the break ends the text", fits("alpha"), "alpha ", {"alpha", ""}},
      {"line feeds", 100, "one\ntwo\n\nfour", {"one", "two", "", "four"}},
      {"a trailing line feed dropped", 100, "one\n", {"one"}},
      {"only the last one", 100, "one\n\n", {"one", ""}},
      {"carriage returns ignored", 100, "one\r\ntwo", {"one", "two"}},
      {"empty", 100, "", {""}},
      {"only a line feed", 100, "\n", {""}},
      {"in Windows-1252", fits("Grüße"), "Grüße aus Köln", {"Gr\xFC\xDF" "e", "aus", "K\xF6ln"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(doc.SplitLines(c.w, c.text), c.lines);
  }

  // Printed: one page per case, the block starting at x = 40.
  constexpr double kH = 6;
  // After each block, x must be back at the left margin and y must be the block's top plus one
  // line height for every line SplitLines gave, empty lines included.
  for (const auto& c : cases) {
    doc.AddPage();
    doc.SetXy(40, 50);
    doc.MultiCell(c.w, kH, c.text, true);
    EXPECT_DOUBLE_EQ(doc.GetX(), doc.LeftMargin()) << c.name;
    EXPECT_DOUBLE_EQ(doc.GetY(), 50 + kH * static_cast<double>(c.lines.size())) << c.name;
  }
  Rendered pdf(doc);
  const auto words = pdf.Words();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const int page = static_cast<int>(i) + 1;
    // The printed lines are the non-empty ones, each kH below the one
    // before, starting at the block's left edge plus the cell margin.
    struct Printed {
      std::string text;
      double baseline, x;
    };
    std::vector<Printed> expected;
    // Expected printed lines are rebuilt from the SplitLines result: bytes become UTF-8 code
    // points and words are rejoined with single spaces as Lines does. Empty lines are skipped, but
    // n still counts them for the baseline.
    for (std::size_t n = 0; n < c.lines.size(); ++n) {
      const std::string& line = c.lines[n];
      std::string utf8;
      for (char ch : line) utf8 += Utf8(static_cast<unsigned char>(ch));  // Latin-1 here
      std::string joined;
      std::istringstream split(utf8);
      for (std::string word; split >> word;) joined += (joined.empty() ? "" : " ") + word;
      if (joined.empty()) continue;
      // Leading spaces are not part of any word box, so they shift the first word right by their
      // width. With " beta", for example, the first word starts at 40 + 1 mm plus the width of one
      // space.
      const std::string indent(line.substr(0, line.find_first_not_of(' ')));
      expected.push_back(Printed{joined, (50 + kH * static_cast<double>(n) + kH / 2 + 0.3 * 10 / kPt) * kPt,
                                 (41 + doc.GetStringWidth(indent)) * kPt});
    }
    std::vector<std::string> texts;
    for (const auto& p : expected) texts.push_back(p.text);
    EXPECT_EQ(pdf.Lines(page), texts);
    std::vector<const Word*> firsts;  // the first word of each printed line
    // Takes the first word at each new height on the page, using the same grouping as Lines, to
    // check where each printed line begins.
    for (const Word& w : words) {
      if (w.page == page && (firsts.empty() || std::abs(w.y_min - firsts.back()->y_min) > kTol)) firsts.push_back(&w);
    }
    ASSERT_EQ(firsts.size(), expected.size());
    for (std::size_t n = 0; n < expected.size(); ++n) {
      EXPECT_NEAR(Baseline(*firsts[n], 10), expected[n].baseline, kTol) << n;
      EXPECT_NEAR(firsts[n]->x_min, expected[n].x, kTol) << n;
    }
  }
}

// With width 0 the cell runs from the current x to the right margin. At x = 50 the first line must
// be the longest run of x that fits, so one more x would not fit.
TEST(PdfDocTest, MultiCellWithoutWidthReachesTheRightMargin) {
  PdfDoc doc;
  doc.SetFont(false, 10);
  doc.SetX(50);
  const std::string text(100, 'x');
  const auto lines = doc.SplitLines(0, text);
  ASSERT_GE(lines.size(), 2u);
  // 210 − 10 − 50 mm, less the cell margins.
  EXPECT_LE(doc.GetStringWidth(lines[0]), 148);
  EXPECT_GT(doc.GetStringWidth(lines[0] + "x"), 148);
}

// Margins of 15, 12 and 15 with an automatic break 20 mm above the bottom put the trigger at 297 −
// 20 = 277. A cell moves only when its bottom would pass the trigger: 267 + 10 = 277 stays, while
// 270 + 10 = 280 moves. On the new page y is the top margin and x continues after the cell at 60 +
// 30 = 90.
TEST(PdfDocTest, CellPastTheTriggerStartsAPage) {
  PdfDoc doc;
  doc.SetMargins(15, 12, 15);
  doc.SetAutoPageBreak(true, 20);
  EXPECT_DOUBLE_EQ(doc.PageBreakTrigger(), 277);
  doc.AddPage();
  EXPECT_DOUBLE_EQ(doc.GetX(), 15);
  EXPECT_DOUBLE_EQ(doc.GetY(), 12);
  doc.SetTextColor({200, 0, 0});
  doc.SetFont(true, 11);
  doc.Cell(30, 10, "Top");
  // Ends exactly on the trigger: stays.
  doc.SetXy(60, 267);
  doc.Cell(30, 10, "Bottom");
  EXPECT_EQ(doc.PageCount(), 1);
  // Would pass it: a new page, at the top margin, x kept.
  doc.SetXy(60, 270);
  doc.Cell(30, 10, "Next");
  EXPECT_EQ(doc.PageCount(), 2);
  EXPECT_DOUBLE_EQ(doc.GetX(), 90);
  EXPECT_DOUBLE_EQ(doc.GetY(), 12);
  // Without automatic breaks the cell stays on the page.
  doc.SetAutoPageBreak(false, 20);
  doc.SetXy(15, 285);
  doc.Cell(30, 10, "Low");
  EXPECT_EQ(doc.PageCount(), 2);

  Rendered pdf(doc);
  const auto words = pdf.Words();
  const Word* top = Find(words, "Top");
  const Word* bottom = Find(words, "Bottom");
  const Word* next = Find(words, "Next");
  const Word* low = Find(words, "Low");
  ASSERT_TRUE(top && bottom && next && low);
  EXPECT_EQ(top->page, 1);
  EXPECT_EQ(bottom->page, 1);
  EXPECT_EQ(next->page, 2);
  EXPECT_EQ(low->page, 2);
  // Next lands at the same height as Top, because both cells start at the top margin.
  EXPECT_NEAR(next->y_min, top->y_min, kTol);
  EXPECT_NEAR(next->x_min, 61 * kPt, kTol);
  // Printed in the bold 11 pt carried over to the new page.
  EXPECT_NEAR(next->x_max - next->x_min, doc.GetStringWidth("Next") * kPt, kTol);
}

TEST(PdfDocTest, MultiCellContinuesOnTheNextPage) {
  PdfDoc doc;
  doc.AddPage();
  doc.SetXy(30, 270);
  doc.MultiCell(50, 5, "eins\nzwei\ndrei\nvier");
  // The first line ends at 275, under the trigger (277); the second would
  // pass it and goes to the top of page 2, at the block's x.
  EXPECT_EQ(doc.PageCount(), 2);
  // The three remaining lines are printed from the top margin at 10 mm, each 5 mm tall.
  EXPECT_DOUBLE_EQ(doc.GetY(), 10 + 3 * 5);
  Rendered pdf(doc);
  EXPECT_EQ(pdf.Lines(1), (std::vector<std::string>{"eins"}));
  EXPECT_EQ(pdf.Lines(2), (std::vector<std::string>{"zwei", "drei", "vier"}));
  const auto words = pdf.Words();
  const Word* zwei = Find(words, "zwei");
  ASSERT_TRUE(zwei);
  EXPECT_NEAR(zwei->x_min, 31 * kPt, kTol);  // the block's left edge, not the margin
}

// Pages already laid out can be written on again, as when each gets its
// number once the count is known; a page that does not exist is an error.
TEST(PdfDocTest, SetPageWritesOnAnEarlierPage) {
  PdfDoc doc;
  doc.AddPage();
  doc.SetFillColor({200, 0, 0});
  doc.Cell(40, 10, "first", true, 1, Align::kLeft, true);
  doc.AddPage();
  doc.SetFont(true, 14);
  doc.Cell(40, 10, "second", false, 1);
  EXPECT_EQ(doc.CurrentPage(), 2);
  // Going back to page 1 keeps the bold 14 pt font set on page 2, so the footer there is printed
  // in it. The page count does not change and no error is kept.
  for (int page : {1, 2}) {
    doc.SetPage(page);
    EXPECT_EQ(doc.CurrentPage(), page);
    doc.SetXy(100, 270);
    doc.Cell(40, 5, "Page " + std::to_string(page) + " of 2", false, 0, Align::kRight);
  }
  EXPECT_EQ(doc.PageCount(), 2);
  ASSERT_FALSE(doc.Error().has_value());
  {
    Rendered pdf(doc);
    EXPECT_EQ(pdf.Lines(1), (std::vector<std::string>{"first", "Page 1 of 2"}));
    EXPECT_EQ(pdf.Lines(2), (std::vector<std::string>{"second", "Page 2 of 2"}));
    const auto words = pdf.Words();
    const Word* of = nullptr;
    for (const Word& w : words) {
      if (w.page == 1 && w.text == "2") of = &w;
    }
    ASSERT_TRUE(of);
    // In the bold 14 pt set before, right-aligned to the cell's inner edge.
    EXPECT_NEAR(of->x_max, (140 - 1) * kPt, kTol);
    EXPECT_NEAR(of->x_max - of->x_min, doc.GetStringWidth("2") * kPt, kTol);
  }

  // Pages are counted from 1, so 0 and one past the count are both out of range. After that
  // failure the error is kept and Output returns no bytes.
  for (int bad : {0, 3}) {
    PdfDoc other;
    other.AddPage();
    other.AddPage();
    other.SetPage(bad);
    ASSERT_TRUE(other.Error().has_value()) << bad;
    EXPECT_EQ(other.Error()->message(), "PDF SetPage: no page " + std::to_string(bad) + " of 2");
    EXPECT_FALSE(other.Output().has_value());
  }
}

// Each linked cell becomes a URI annotation on its own page. The first target's ampersand and
// parentheses must come back unchanged, and the cell without a link adds no annotation.
TEST(PdfDocTest, LinksAreUriAnnotations) {
  PdfDoc doc;
  doc.AddPage();
  doc.Cell(90, 5, "Seite", false, 0, Align::kLeft, false, "https://example.org/a?b=1&c=(2)");
  doc.Cell(90, 5, "ohne Link");
  doc.AddPage();
  doc.Cell(90, 5, "zweite", false, 1, Align::kRight, false, "https://example.org/b");
  Rendered pdf(doc);
  const std::string urls = pdf.Tool({"pdfinfo", "-url"});
  EXPECT_NE(urls.find("   1  Annotation    https://example.org/a?b=1&c=(2)\n"), std::string::npos) << urls;
  EXPECT_NE(urls.find("   2  Annotation    https://example.org/b\n"), std::string::npos) << urls;
  EXPECT_EQ(std::count(urls.begin(), urls.end(), '\n'), 3) << urls;  // heading and two links
}

// Style strings combine D for the outline and F for the fill, in either order. On the page only
// the text of the filled and framed cells is checked, besides the absence of a kept error.
TEST(PdfDocTest, RectsAndLinesDrawWithoutError) {
  PdfDoc doc;
  doc.AddPage();
  doc.SetDrawColor({10, 20, 30});
  doc.SetFillColor({200, 230, 200});
  doc.SetLineWidth(0.5);
  for (const char* style : {"D", "F", "DF", "FD"}) doc.Rect(20, 20, 50, 10, style);
  doc.Line(10, 100, 200, 100);
  doc.Cell(40, 8, "gefüllt", true, 1, Align::kCenter, true);
  doc.MultiCell(40, 8, "Rahmen\num den Block", true, Align::kRight, true);
  EXPECT_FALSE(doc.Error().has_value());
  Rendered pdf(doc);
  EXPECT_EQ(pdf.Lines(1), (std::vector<std::string>{"gefüllt", "Rahmen", "um den Block"}));
}

TEST(PdfDocTest, FirstErrorIsKeptAndLaterCallsDoNothing) {
  struct Case {
    const char* name;
    std::function<void(PdfDoc&)> fail;
    std::string message;  // part of the error
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each case makes one call fail after a good cell. The expected part is the failing call's name,
  // followed for two cases by the error name the underlying library reports.
  const std::vector<Case> cases{
      {"negative line width", [](PdfDoc& d) { d.SetLineWidth(-1); }, "SetLineWidth: HPDF_PAGE_OUT_OF_RANGE"},
      {"font size 0", [](PdfDoc& d) { d.SetFont(false, 0); }, "SetFont: HPDF_PAGE_INVALID_FONT_SIZE"},
      {"NaN coordinate", [nan](PdfDoc& d) { d.Rect(nan, 10, 10, 10); }, "Rect: "},
      {"colour component", [](PdfDoc& d) { d.SetFillColor({0, 256, 0}); }, "SetFillColor: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PdfDoc doc;
    doc.AddPage();
    doc.Cell(10, 10, "vorher");
    EXPECT_FALSE(doc.Error().has_value());
    c.fail(doc);
    ASSERT_TRUE(doc.Error().has_value());
    const std::string first = doc.Error()->message();
    EXPECT_NE(first.find(c.message), std::string::npos) << first;
    // Later calls, including failing ones, change nothing.
    const double y = doc.GetY();
    doc.SetLineWidth(-2);
    // A 300 mm cell would force a page break, and ln 1 would move y, so the unchanged page count
    // and y show that these calls were ignored.
    doc.Cell(10, 300, "nachher", true, 1);
    doc.MultiCell(10, 5, "nachher");
    doc.AddPage();
    doc.Line(0, 0, 10, 10);
    EXPECT_EQ(doc.PageCount(), 1);
    EXPECT_DOUBLE_EQ(doc.GetY(), y);
    EXPECT_EQ(doc.Error()->message(), first);
    const auto out = doc.Output();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), first);
  }
}

// Output needs at least one page, and its error says so. A drawing call made before the first page
// also leaves an error behind.
TEST(PdfDocTest, DocumentWithoutPageHasNoOutput) {
  PdfDoc doc;
  const auto out = doc.Output();
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().message().find("no page"), std::string::npos);
  // Drawing before the first page is a mistake too.
  doc.Cell(10, 10, "x");
  ASSERT_TRUE(doc.Error().has_value());
}

}  // namespace
}  // namespace pulsevane::exporting
