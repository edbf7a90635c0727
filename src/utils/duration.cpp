/*
 * Splits a duration into days, hours, minutes and whole seconds and joins the non-zero parts with
 * spaces. The seconds part is also written when nothing else was, so zero prints as "0s" or "0
 * seconds".
 */
#include "utils/duration.h"

#include <array>
#include <cstdint>

namespace pulsevane::utils {

std::string FmtDuration(Duration d, bool long_form) {
  using namespace std::chrono;
  if (d < Duration::zero()) {
    // Negating the most negative count would overflow; clamp it first.
    if (d == Duration::min()) d += Duration(1);
    return "-" + FmtDuration(-d, long_form);
  }
  // Each unit is taken whole and subtracted in turn: 90061 s gives 1 day, 1 hour, 1 minute, 1
  // second.
  const std::int64_t days = d / hours(24);
  d -= hours(24) * days;
  const std::int64_t hrs = d / hours(1);
  d -= hours(1) * hrs;
  const std::int64_t mins = d / minutes(1);
  d -= minutes(1) * mins;
  const std::int64_t secs = d / seconds(1);

  struct Part {
    std::int64_t count;
    const char* letter;
    const char* word;
  };
  const std::array<Part, 4> parts{{{days, "d", "day"}, {hrs, "h", "hour"}, {mins, "m", "minute"}, {secs, "s", "second"}}};

  std::string out;
  auto add = [&](const Part& p, bool is_seconds) {
    if (!out.empty()) out += ' ';
    out += std::to_string(p.count);
    if (long_form) {
      out += ' ';
      out += p.word;
      // Words are plural above one and for "0 seconds"; a count of one stays singular.
      if (p.count > 1 || (is_seconds && p.count == 0)) out += 's';
    } else {
      out += p.letter;
    }
  };
  for (std::size_t i = 0; i < 3; ++i) {
    if (parts[i].count > 0) add(parts[i], false);
  }
  if (secs > 0 || out.empty()) add(parts[3], true);
  return out;
}

}  // namespace pulsevane::utils
