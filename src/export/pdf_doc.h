#pragma once
// A small page-description layer for the PDF report, over libharu: A4 pages
// measured in millimetres from the top-left corner, the standard Helvetica
// face (the metrics of Arial) in WinAnsiEncoding, and cells, flowing text,
// rectangles, lines, colours and links that behave like the classic FPDF
// primitives the report layout is written against (same cell margin, same
// line breaking, same automatic page break).
//
// Texts are UTF-8; each is converted to Windows-1252 before it is measured or
// placed, and a character that code page lacks becomes ".". Every drawing
// call after the first failure does nothing; the first error is kept and
// reported by Error() and by Output().

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace pulsevane::exporting {

// UTF-8 to Windows-1252; every character the code page lacks (and every
// invalid byte sequence) becomes ".", except U+FFFD (text that could not be
// read), which becomes "?".
std::string EncodeCp1252(std::string_view utf8);

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
};

enum class Align { kLeft, kCenter, kRight };

class PdfDoc {
 public:
  // A portrait A4 document without pages; margins 10 mm, automatic page
  // break on with a bottom margin of 20 mm, cell margin 1 mm, line width
  // 0.2 mm, Helvetica 12 pt, black text and drawing, white fill.
  PdfDoc();
  ~PdfDoc();
  PdfDoc(const PdfDoc&) = delete;
  PdfDoc& operator=(const PdfDoc&) = delete;

  static constexpr double kPageWidth = 210;
  static constexpr double kPageHeight = 297;

  void SetMargins(double left, double top, double right);
  // With `on`, a cell that would reach below (page height − margin) first
  // starts a new page (see Cell).
  void SetAutoPageBreak(bool on, double margin);
  // A new page; the position goes to the top-left margin corner. Font,
  // colours and line width carry over.
  void AddPage();
  int PageCount() const;
  // Draws from now on onto page `number` (from 1) of those already added,
  // on top of what it holds: texts that need the finished document, such as
  // its page count, are written last. The position, font, colours and line
  // width stay as they are; AddPage still appends after the last page.
  void SetPage(int number);
  int CurrentPage() const;

  // family "Helvetica" (also "Arial"), bold or regular, size in points.
  void SetFont(bool bold, double size_pt);
  double FontSizePt() const;
  void SetTextColor(Rgb c);
  void SetFillColor(Rgb c);
  void SetDrawColor(Rgb c);
  void SetLineWidth(double mm);

  double GetX() const;
  double GetY() const;
  void SetX(double x);
  void SetY(double y);  // also moves x back to the left margin
  void SetXy(double x, double y);
  // Down by h (the last cell's height when none is given), back to the left
  // margin.
  void Ln(std::optional<double> h = std::nullopt);
  double LeftMargin() const;
  double PageBreakTrigger() const;  // page height − bottom margin

  // Width of the text in the current font, in mm.
  double GetStringWidth(std::string_view utf8) const;

  // One cell at the current position: w wide (0: to the right margin), h
  // high, border drawn when `border`, filled with the fill colour when
  // `fill`, the text aligned inside with the cell margin and centred
  // vertically; linked to `link` (a URL) when not empty. After the call the
  // position is to the right of the cell (ln == 0), or at the start of the
  // next line (ln == 1: left margin, y + h). With automatic page break on, a
  // cell whose bottom would pass the trigger starts a new page first (x is
  // kept).
  void Cell(double w, double h, std::string_view utf8, bool border = false, int ln = 0, Align align = Align::kLeft,
            bool fill = false, std::string_view link = {});

  // Flowing text: the text is broken into lines that fit w (0: to the right
  // margin) less the cell margins, at spaces where possible, inside words
  // where not, and at every line feed; each line is a cell h high at the
  // left edge where the block started. The position ends at the left margin,
  // below the last line. (border: a frame around the whole block.)
  void MultiCell(double w, double h, std::string_view utf8, bool border = false, Align align = Align::kLeft,
                 bool fill = false);
  // The lines MultiCell would make of the text at width w, in the current
  // font (as they would be printed, in Windows-1252).
  std::vector<std::string> SplitLines(double w, std::string_view utf8) const;

  // style: "D" outline, "F" fill, "DF"/"FD" both.
  void Rect(double x, double y, double w, double h, std::string_view style = "D");
  void Line(double x1, double y1, double x2, double y2);

  // The finished document's bytes (closing the last page), or the first
  // error of any step.
  utils::Result<std::string> Output();
  const std::optional<utils::Error>& Error() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pulsevane::exporting
