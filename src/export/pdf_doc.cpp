// The PDF document layer over libharu. Positions are kept in millimetres from
// the top-left corner as the layout sees them and turned into PDF points
// (origin bottom-left) only when something is drawn.

#include "export/pdf_doc.h"

#include <hpdf.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <utility>

namespace pulsevane::exporting {
namespace {

// 72 / 25.4 ≈ 2.835, so a 210 mm width is about 595.3 pt.
constexpr double kPt = 72.0 / 25.4;  // points per millimetre

// Border edges of a cell; kFrame is the whole outline drawn as one
// rectangle (with the fill, when there is one).
enum Edge : unsigned {
  kNoBorder = 0,
  kLeftEdge = 1,
  kTopEdge = 2,
  kRightEdge = 4,
  kBottomEdge = 8,
  // Only kFrame draws a rectangle, filled in the same path when asked. The four edge bits are
  // stroked as separate segments; the public Cell maps its bool to kFrame, and MultiCell uses the
  // edge bits.
  kFrame = 16,
};

// The listed codes map to their macro names through the stringizing macro; any other code reads
// "libharu error". Settle adds the numeric code either way.
const char* HpdfErrorName(HPDF_STATUS code) {
  switch (code) {
#define PULSEVANE_HPDF_ERROR(name) \
  case name:                       \
    return #name;
    PULSEVANE_HPDF_ERROR(HPDF_EXCEED_GSTATE_LIMIT)
    PULSEVANE_HPDF_ERROR(HPDF_FAILD_TO_ALLOC_MEM)
    PULSEVANE_HPDF_ERROR(HPDF_FILE_IO_ERROR)
    PULSEVANE_HPDF_ERROR(HPDF_INVALID_DOCUMENT)
    PULSEVANE_HPDF_ERROR(HPDF_INVALID_FONT_NAME)
    PULSEVANE_HPDF_ERROR(HPDF_INVALID_OBJECT)
    PULSEVANE_HPDF_ERROR(HPDF_INVALID_PARAMETER)
    PULSEVANE_HPDF_ERROR(HPDF_PAGE_FONT_NOT_FOUND)
    PULSEVANE_HPDF_ERROR(HPDF_PAGE_INVALID_FONT_SIZE)
    PULSEVANE_HPDF_ERROR(HPDF_PAGE_INVALID_GMODE)
    PULSEVANE_HPDF_ERROR(HPDF_PAGE_INVALID_SIZE)
    PULSEVANE_HPDF_ERROR(HPDF_PAGE_OUT_OF_RANGE)
    PULSEVANE_HPDF_ERROR(HPDF_STRING_OUT_OF_RANGE)
    PULSEVANE_HPDF_ERROR(HPDF_ZLIB_ERROR)
#undef PULSEVANE_HPDF_ERROR
    default:
      return "libharu error";
  }
}

bool SameColor(const Rgb& a, const Rgb& b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// NaN and infinities are rejected here, before they can reach a libharu coordinate.
bool AllFinite(std::initializer_list<double> values) {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

HPDF_REAL Real(double v) { return static_cast<HPDF_REAL>(v); }

}  // namespace

// Holds the libharu handles, the first error and the layout state. Every public method reaches
// libharu only through this object.
struct PdfDoc::Impl {
  struct Face {
    HPDF_Font font = nullptr;
    // Filled once per face by LoadFace, so measuring text never calls libharu. A face that failed
    // to load keeps all zeros.
    std::array<int, 256> widths{};  // glyph widths in 1/1000 em, by byte
  };

  HPDF_Doc pdf = nullptr;
  HPDF_Page page = nullptr;
  int pages = 0;
  // pages counts the pages added; current can be lower after SetPage moves back to an earlier
  // page.
  int current = 0;  // the page drawn on, from 1
  std::array<Face, 2> faces;  // regular, bold

  // The first libharu error, as its handler reports it, until an operation
  // turns it into `error`.
  bool hpdf_failed = false;
  HPDF_STATUS hpdf_code = 0;
  HPDF_STATUS hpdf_detail = 0;
  std::optional<utils::Error> error;

  // Layout state, in millimetres.
  double left = 10, top = 10, right = 10, bottom = 20;
  bool auto_break = true;
  // Always kPageHeight minus the bottom margin; SetAutoPageBreak keeps the two in step.
  double trigger = kPageHeight - 20;
  double cmargin = 1;
  double line_width = 0.2;
  double x = 10, y = 10;
  // Ln with no argument moves down by this height.
  double lasth = 0;
  bool bold = false;
  // Size in points, while every position is in millimetres; FontSize converts it.
  double size_pt = 12;
  Rgb text_color{0, 0, 0};
  Rgb fill_color{255, 255, 255};
  Rgb draw_color{0, 0, 0};

  // What the current libharu page has been given, to skip repeated settings.
  struct PageState {
    // Reset to empty whenever a page is added or switched to, so the first Sync call on that page
    // always reaches libharu.
    HPDF_Font font = nullptr;
    double size_pt = 0;
    std::optional<Rgb> fill;
    std::optional<Rgb> stroke;
    std::optional<double> line_width;
  } ps;

  // Registered with this Impl as the user pointer. Only the first failure is recorded, because
  // later errors are usually consequences of it.
  static void OnError(HPDF_STATUS code, HPDF_STATUS detail, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->hpdf_failed) return;
    self->hpdf_failed = true;
    self->hpdf_code = code;
    self->hpdf_detail = detail;
  }

  bool Failed() const { return error.has_value() || hpdf_failed; }

  // Turns a libharu failure during `op` into the kept error.
  void Settle(const char* op) {
    // Does nothing once an error is kept, so the first failure's message stays. The message reads
    // "PDF <op>: <name> (0x<code>, detail <n>)".
    if (!hpdf_failed || error) return;
    char code[64];
    std::snprintf(code, sizeof code, " (0x%04X, detail %u)", static_cast<unsigned>(hpdf_code),
                  static_cast<unsigned>(hpdf_detail));
    error = utils::Error(std::string("PDF ") + op + ": " + HpdfErrorName(hpdf_code) + code);
  }

  void Fail(const char* op, const std::string& what) {
    if (!error) error = utils::Error(std::string("PDF ") + op + ": " + what);
  }

  // Whether an operation may go on; records a non-finite argument.
  bool Usable(const char* op, std::initializer_list<double> values) {
    // After the first failure, every operation becomes a no-op, and Output later returns the kept
    // error.
    if (Failed()) return false;
    if (!AllFinite(values)) {
      Fail(op, "a coordinate or size is not a finite number");
      return false;
    }
    return true;
  }

  const Face& CurrentFace() const { return faces[bold ? 1 : 0]; }
  // For example, 12 pt / 2.835 ≈ 4.23 mm.
  double FontSize() const { return size_pt / kPt; }  // in mm

  static HPDF_REAL Px(double mm) { return Real(mm * kPt); }
  // Flips the axis: the layout measures from the top, PDF from the bottom, so Py(kPageHeight) is
  // 0.
  static HPDF_REAL Py(double mm) { return Real((kPageHeight - mm) * kPt); }

  void LoadFace(Face& face, const char* name) {
    // WinAnsiEncoding matches the Windows-1252 bytes that EncodeCp1252 produces. Widths are
    // measured one byte at a time. A null font leaves the widths at zero, and the constructor then
    // reports the font as missing.
    face.font = HPDF_GetFont(pdf, name, "WinAnsiEncoding");
    if (!face.font) return;
    for (int b = 0; b < 256; ++b) {
      const auto byte = static_cast<HPDF_BYTE>(b);
      face.widths[static_cast<std::size_t>(b)] = static_cast<int>(HPDF_Font_TextWidth(face.font, &byte, 1).width);
    }
  }

  // Width in 1/1000 em of Windows-1252 text in the current face.
  long Units(std::string_view s) const {
    // A plain sum of per-byte widths, with no kerning, matching what the cached table can tell.
    const auto& w = CurrentFace().widths;
    long sum = 0;
    for (char c : s) sum += w[static_cast<unsigned char>(c)];
    return sum;
  }
  // For example, 5000 units at 12 pt: 5000 × 4.23 / 1000 ≈ 21.2 mm.
  double Width(std::string_view s) const { return static_cast<double>(Units(s)) * FontSize() / 1000; }

  void SyncFont() {
    const Face& face = CurrentFace();
    if (ps.font == face.font && ps.size_pt == size_pt) return;
    HPDF_Page_SetFontAndSize(page, face.font, Real(size_pt));
    ps.font = face.font;
    ps.size_pt = size_pt;
  }
  void SyncLineWidth() {
    // An empty optional never equals a double, so the first call on a page always sets the width.
    if (ps.line_width == line_width) return;
    HPDF_Page_SetLineWidth(page, Real(line_width * kPt));
    ps.line_width = line_width;
  }
  void SyncFill(const Rgb& c) {
    if (ps.fill && SameColor(*ps.fill, c)) return;
    HPDF_Page_SetRGBFill(page, Real(c.r / 255.0), Real(c.g / 255.0), Real(c.b / 255.0));
    ps.fill = c;
  }
  void SyncStroke() {
    if (ps.stroke && SameColor(*ps.stroke, draw_color)) return;
    HPDF_Page_SetRGBStroke(page, Real(draw_color.r / 255.0), Real(draw_color.g / 255.0), Real(draw_color.b / 255.0));
    ps.stroke = draw_color;
  }

  // A new libharu page inherits none of the previous page's settings, hence the reset page state
  // and the fresh line width and font. x and y return to the margins even when no page was made.
  void AddPage() {
    if (Failed()) return;
    page = HPDF_AddPage(pdf);
    if (page) {
      current = ++pages;
      ps = PageState{};
      HPDF_Page_SetSize(page, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
      SyncLineWidth();
      SyncFont();
    }
    x = left;
    y = top;
    Settle("AddPage");
    // Comes after Settle, so a libharu error already kept takes precedence over this generic
    // message.
    if (!page) Fail("AddPage", "libharu made no page");
  }

  // Callers sync the stroke colour and line width before calling this, outside any path.
  void StrokeSegment(double x1, double y1, double x2, double y2) {
    HPDF_Page_MoveTo(page, Px(x1), Py(y1));
    HPDF_Page_LineTo(page, Px(x2), Py(y2));
    HPDF_Page_Stroke(page);
  }

  // A cell of Windows-1252 text; `border` is a set of Edge bits.
  void Cell(double w, double h, std::string_view txt, unsigned border, int ln, Align align, bool fill,
            std::string_view link) {
    if (!Usable("Cell", {w, h})) return;
    if (!page) {
      Fail("Cell", "no page has been added");
      return;
    }
    // Breaks when the cell's bottom would pass the trigger, e.g. y 270 + h 8 = 278 > 277. x is
    // kept so the cell lands in the same column on the new page.
    if (y + h > trigger && auto_break) {
      const double keep_x = x;
      AddPage();
      if (Failed()) return;
      x = keep_x;
    }
    // Width 0 means stretching the cell to the right margin.
    if (w == 0) w = kPageWidth - right - x;
    if (fill || (border & kFrame) != 0) {
      // Colours and line width go before the path: libharu takes no
      // graphics state inside one.
      const bool stroke = (border & kFrame) != 0;
      if (fill) SyncFill(fill_color);
      if (stroke) {
        SyncStroke();
        SyncLineWidth();
      }
      // libharu takes the lower-left corner, hence Py(y + h) for a box whose top is at y.
      HPDF_Page_Rectangle(page, Px(x), Py(y + h), Real(w * kPt), Real(h * kPt));
      if (fill && stroke) {
        HPDF_Page_FillStroke(page);
      } else if (fill) {
        HPDF_Page_Fill(page);
      } else {
        HPDF_Page_Stroke(page);
      }
    }
    if ((border & (kLeftEdge | kTopEdge | kRightEdge | kBottomEdge)) != 0) {
      SyncStroke();
      SyncLineWidth();
      if ((border & kLeftEdge) != 0) StrokeSegment(x, y, x, y + h);
      if ((border & kTopEdge) != 0) StrokeSegment(x, y, x + w, y);
      if ((border & kRightEdge) != 0) StrokeSegment(x + w, y, x + w, y + h);
      if ((border & kBottomEdge) != 0) StrokeSegment(x, y + h, x + w, y + h);
    }
    if (!txt.empty()) {
      const double tw = Width(txt);
      double dx = cmargin;
      if (align == Align::kRight) {
        // With w 40, tw 10 and cmargin 1: right alignment gives dx 29, centre gives 15 (centre
        // ignores cmargin), and left alignment gives 1.
        dx = w - cmargin - tw;
      } else if (align == Align::kCenter) {
        dx = (w - tw) / 2;
      }
      SyncFont();
      SyncFill(text_color);
      // ShowText needs a NUL-terminated string, which a string_view does not guarantee.
      const std::string s(txt);
      HPDF_Page_BeginText(page);
      // The baseline sits 0.3 font heights below the cell's middle, which roughly centres the
      // capitals.
      HPDF_Page_MoveTextPos(page, Px(x + dx), Py(y + 0.5 * h + 0.3 * FontSize()));
      HPDF_Page_ShowText(page, s.c_str());
      HPDF_Page_EndText(page);
      if (!link.empty()) {
        // Over the text, as high as the font size.
        const double top_mm = y + 0.5 * h - 0.5 * FontSize();
        // HPDF_Rect runs left, bottom, right, top; the larger millimetre value is the bottom edge.
        const HPDF_Rect rect{Px(x + dx), Py(top_mm + FontSize()), Px(x + dx + tw), Py(top_mm)};
        const std::string uri(link);
        HPDF_Annotation annot = HPDF_Page_CreateURILinkAnnot(page, rect, uri.c_str());
        // Zero border width keeps the link from being drawn as a box.
        if (annot) HPDF_LinkAnnot_SetBorderStyle(annot, 0, 0, 0);
      }
    }
    lasth = h;
    // ln 0 moves right past the cell, 1 goes to the next line at the left margin, and 2 goes below
    // at the same x, which MultiCell uses.
    if (ln > 0) {
      y += h;
      if (ln == 1) x = left;
    } else {
      x += w;
    }
    Settle("Cell");
  }

  // The lines MultiCell prints of Windows-1252 text s at cell width w.
  std::vector<std::string_view> Break(double w, std::string_view s) const {
    const auto& cw = CurrentFace().widths;
    // For example, w 50 mm, cmargin 1, 12 pt: 48 × 1000 / 4.23 ≈ 11,340 units.
    const double wmax = (w - 2 * cmargin) * 1000 / FontSize();
    std::size_t nb = s.size();
    if (nb > 0 && s[nb - 1] == '\n') --nb;
    std::vector<std::string_view> lines;
    std::size_t i = 0;
    std::size_t j = 0;
    std::optional<std::size_t> sep;
    long l = 0;
    while (i < nb) {
      const char c = s[i];
      if (c == '\n') {
        lines.push_back(s.substr(j, i - j));
        ++i;
        sep.reset();
        j = i;
        l = 0;
        continue;
      }
      if (c == ' ') sep = i;
      l += cw[static_cast<unsigned char>(c)];
      if (static_cast<double>(l) > wmax) {
        if (!sep) {
          if (i == j) ++i;
          lines.push_back(s.substr(j, i - j));
        } else {
          lines.push_back(s.substr(j, *sep - j));
          i = *sep + 1;
        }
        sep.reset();
        j = i;
        l = 0;
      } else {
        ++i;
      }
    }
    // The rest is always pushed, so empty text still yields one empty line, and MultiCell draws
    // one empty cell.
    lines.push_back(s.substr(j, i - j));
    return lines;
  }

  // Without this, CRLF text would keep a CR byte and its width in each line.
  static std::string WithoutCarriageReturns(std::string s) {
    std::erase(s, '\r');
    return s;
  }
};

PdfDoc::PdfDoc() : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  // The handler's user pointer is the heap-owned Impl, which lives as long as the document.
  d.pdf = HPDF_New(&Impl::OnError, impl_.get());
  if (!d.pdf) {
    d.Fail("start", "libharu could not create a document");
    return;
  }
  HPDF_SetCompressionMode(d.pdf, HPDF_COMP_ALL);
  d.LoadFace(d.faces[0], "Helvetica");
  d.LoadFace(d.faces[1], "Helvetica-Bold");
  d.Settle("start");
  // Comes after Settle, so a libharu error reported while loading takes precedence.
  if (!d.faces[0].font || !d.faces[1].font) d.Fail("start", "the Helvetica fonts are missing");
}

PdfDoc::~PdfDoc() {
  if (impl_->pdf) HPDF_Free(impl_->pdf);
}

void PdfDoc::SetMargins(double left, double top, double right) {
  Impl& d = *impl_;
  if (!d.Usable("SetMargins", {left, top, right})) return;
  d.left = left;
  d.top = top;
  d.right = right;
}

void PdfDoc::SetAutoPageBreak(bool on, double margin) {
  Impl& d = *impl_;
  if (!d.Usable("SetAutoPageBreak", {margin})) return;
  d.auto_break = on;
  d.bottom = margin;
  // The trigger is recomputed here because Cell compares against it, not against bottom.
  d.trigger = kPageHeight - margin;
}

void PdfDoc::AddPage() { impl_->AddPage(); }

int PdfDoc::PageCount() const { return impl_->pages; }

void PdfDoc::SetPage(int number) {
  Impl& d = *impl_;
  if (d.Failed()) return;
  // Pages are numbered from 1 up to PageCount().
  if (number < 1 || number > d.pages) {
    return d.Fail("SetPage", "no page " + std::to_string(number) + " of " + std::to_string(d.pages));
  }
  HPDF_Page page = HPDF_GetPageByIndex(d.pdf, static_cast<HPDF_UINT>(number - 1));
  d.Settle("SetPage");
  if (!page) return d.Fail("SetPage", "libharu has no such page");
  // Returning early keeps the cached page state, which still describes this page.
  if (page == d.page) return;
  d.page = page;
  d.current = number;
  // What the page was last given is not known here: everything is set anew.
  d.ps = Impl::PageState{};
  d.SyncLineWidth();
  d.SyncFont();
  d.Settle("SetPage");
}

int PdfDoc::CurrentPage() const { return impl_->current; }

void PdfDoc::SetFont(bool bold, double size_pt) {
  Impl& d = *impl_;
  if (!d.Usable("SetFont", {size_pt})) return;
  d.bold = bold;
  d.size_pt = size_pt;
  // Before any page exists, the font is only stored; AddPage applies it to the first page.
  if (d.page) {
    d.SyncFont();
    d.Settle("SetFont");
  }
}

double PdfDoc::FontSizePt() const { return impl_->size_pt; }

namespace {
// Each component must lie in 0–255, because the Sync calls divide it by 255 to get libharu's 0–1
// range.
bool ValidColor(const Rgb& c) { return c.r >= 0 && c.r <= 255 && c.g >= 0 && c.g <= 255 && c.b >= 0 && c.b <= 255; }
}  // namespace

void PdfDoc::SetTextColor(Rgb c) {
  Impl& d = *impl_;
  if (d.Failed()) return;
  if (!ValidColor(c)) return d.Fail("SetTextColor", "a colour component is outside 0–255");
  d.text_color = c;
}

void PdfDoc::SetFillColor(Rgb c) {
  Impl& d = *impl_;
  if (d.Failed()) return;
  if (!ValidColor(c)) return d.Fail("SetFillColor", "a colour component is outside 0–255");
  d.fill_color = c;
}

void PdfDoc::SetDrawColor(Rgb c) {
  Impl& d = *impl_;
  if (d.Failed()) return;
  if (!ValidColor(c)) return d.Fail("SetDrawColor", "a colour component is outside 0–255");
  d.draw_color = c;
}

void PdfDoc::SetLineWidth(double mm) {
  Impl& d = *impl_;
  if (!d.Usable("SetLineWidth", {mm})) return;
  d.line_width = mm;
  if (d.page) {
    d.SyncLineWidth();
    d.Settle("SetLineWidth");
  }
}

double PdfDoc::GetX() const { return impl_->x; }
double PdfDoc::GetY() const { return impl_->y; }

void PdfDoc::SetX(double x) {
  Impl& d = *impl_;
  if (!d.Usable("SetX", {x})) return;
  // A negative x counts from the right edge: SetX(-20) gives kPageWidth - 20.
  d.x = x >= 0 ? x : kPageWidth + x;
}

void PdfDoc::SetY(double y) {
  Impl& d = *impl_;
  if (!d.Usable("SetY", {y})) return;
  // Unlike SetXy, this also returns x to the left margin.
  d.x = d.left;
  d.y = y >= 0 ? y : kPageHeight + y;
}

void PdfDoc::SetXy(double x, double y) {
  Impl& d = *impl_;
  if (!d.Usable("SetXY", {x, y})) return;
  d.x = x >= 0 ? x : kPageWidth + x;
  d.y = y >= 0 ? y : kPageHeight + y;
}

void PdfDoc::Ln(std::optional<double> h) {
  Impl& d = *impl_;
  const double dy = h.value_or(d.lasth);
  if (!d.Usable("Ln", {dy})) return;
  d.x = d.left;
  d.y += dy;
}

double PdfDoc::LeftMargin() const { return impl_->left; }
double PdfDoc::PageBreakTrigger() const { return impl_->trigger; }

// Measured after encoding, so each unreadable sequence counts as the width of '.', exactly as it
// will be drawn.
double PdfDoc::GetStringWidth(std::string_view utf8) const { return impl_->Width(EncodeCp1252(utf8)); }

void PdfDoc::Cell(double w, double h, std::string_view utf8, bool border, int ln, Align align, bool fill,
                  std::string_view link) {
  if (impl_->Failed()) return;
  impl_->Cell(w, h, EncodeCp1252(utf8), border ? kFrame : kNoBorder, ln, align, fill, link);
}

void PdfDoc::MultiCell(double w, double h, std::string_view utf8, bool border, Align align, bool fill) {
  Impl& d = *impl_;
  if (!d.Usable("MultiCell", {w, h})) return;
  // The width is resolved before Break, so the lines are measured at the width they are drawn
  // with.
  if (w == 0) w = kPageWidth - d.right - d.x;
  const std::string s = Impl::WithoutCarriageReturns(EncodeCp1252(utf8));
  const std::vector<std::string_view> lines = d.Break(w, s);
  // Stops as soon as a line fails, for example when the automatic page break cannot add a page.
  for (std::size_t n = 0; n < lines.size() && !d.Failed(); ++n) {
    unsigned edges = kNoBorder;
    if (border) {
      // The top edge goes only on the first line and the bottom edge only on the last, so the
      // lines form one box.
      edges = kLeftEdge | kRightEdge;
      if (n == 0) edges |= kTopEdge;
      if (n + 1 == lines.size()) edges |= kBottomEdge;
    }
    // ln 2 keeps x, so every line starts in the same column; x returns to the margin after the
    // loop.
    d.Cell(w, h, lines[n], edges, 2, align, fill, {});
  }
  if (!d.Failed()) d.x = d.left;
}

// Breaks as MultiCell would, but draws nothing; the lines come back as Windows-1252 bytes, not
// UTF-8.
std::vector<std::string> PdfDoc::SplitLines(double w, std::string_view utf8) const {
  const Impl& d = *impl_;
  if (w == 0) w = kPageWidth - d.right - d.x;
  const std::string s = Impl::WithoutCarriageReturns(EncodeCp1252(utf8));
  std::vector<std::string> out;
  for (std::string_view line : d.Break(w, s)) out.emplace_back(line);
  return out;
}

void PdfDoc::Rect(double x, double y, double w, double h, std::string_view style) {
  Impl& d = *impl_;
  if (!d.Usable("Rect", {x, y, w, h})) return;
  if (!d.page) return d.Fail("Rect", "no page has been added");
  // "F" fills only, "DF" or "FD" fill and stroke, and any other style, the empty one included,
  // strokes only.
  const bool fill = style == "F" || style == "DF" || style == "FD";
  const bool stroke = style != "F";
  if (fill) d.SyncFill(d.fill_color);
  if (stroke) {
    d.SyncStroke();
    d.SyncLineWidth();
  }
  HPDF_Page_Rectangle(d.page, Impl::Px(x), Impl::Py(y + h), Real(w * kPt), Real(h * kPt));
  if (fill && stroke) {
    HPDF_Page_FillStroke(d.page);
  } else if (fill) {
    HPDF_Page_Fill(d.page);
  } else {
    HPDF_Page_Stroke(d.page);
  }
  d.Settle("Rect");
}

void PdfDoc::Line(double x1, double y1, double x2, double y2) {
  Impl& d = *impl_;
  if (!d.Usable("Line", {x1, y1, x2, y2})) return;
  if (!d.page) return d.Fail("Line", "no page has been added");
  d.SyncStroke();
  d.SyncLineWidth();
  d.StrokeSegment(x1, y1, x2, y2);
  d.Settle("Line");
}

// A kept error wins over everything, and a document with no page is refused before libharu writes
// anything.
utils::Result<std::string> PdfDoc::Output() {
  Impl& d = *impl_;
  if (d.error) return utils::Fail(*d.error);
  if (d.pages == 0) return utils::Fail("PDF Output: the document has no page");
  HPDF_SaveToStream(d.pdf);
  d.Settle("Output");
  if (d.error) return utils::Fail(*d.error);
  // Saving fixes the size. The reset rewinds the stream so that reading starts at its first byte.
  std::string out(HPDF_GetStreamSize(d.pdf), '\0');
  HPDF_ResetStream(d.pdf);
  std::size_t done = 0;
  // Exactly the stream's size, piece by piece: asking for more would report
  // the end of the stream as an error.
  while (done < out.size() && !d.hpdf_failed) {
    // At most 1 MiB per read.
    auto n = static_cast<HPDF_UINT32>(std::min<std::size_t>(out.size() - done, std::size_t{1} << 20));
    HPDF_ReadFromStream(d.pdf, reinterpret_cast<HPDF_BYTE*>(out.data() + done), &n);
    // A read that returns nothing ends the loop; the size check after it reports the short result.
    if (n == 0) break;
    done += n;
  }
  d.Settle("Output");
  if (d.error) return utils::Fail(*d.error);
  if (done != out.size()) return utils::Fail("PDF Output: the document could not be read back whole");
  return out;
}

const std::optional<utils::Error>& PdfDoc::Error() const { return impl_->error; }

}  // namespace pulsevane::exporting
