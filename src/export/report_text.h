#pragma once
// Every text the PDF report shows, in the report language, computed from the
// outages and monitoring sessions of the report period: the period line,
// the metric cards, the overview, the summary paragraph, the daily table and
// the outage log; and the report's fixed texts in English and German.

#include <array>
#include <initializer_list>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "comm/context.h"
#include "utils/calendar.h"
#include "utils/error.h"

namespace pulsevane::exporting {

using records::MonitorSession;
using records::Outage;
using utils::Time;

// "de" when `config_language` is "de", else "en".
std::string_view ReportLanguage(std::string_view config_language);

struct PdfMessages {
  // summaryIntroOne is summaryIntro for a count of exactly one. pageNumber
  // ("Page %d of %d") is printed at the foot of every page; moreItems ("… and
  // %d more") ends an overview list cut short to fit its page, with the
  // number of items left out. watched ("Watched %s of %s") is the
  // availability card's note and summary_watched the summary's sentence on
  // how much of the period monitoring covered.
  std::string_view title, period, overview, summary, daily, log, methodology, footer, availability_note,
      methodology_text, summary_intro, summary_intro_one, summary_longest, summary_note, page_number, more_items,
      watched, summary_watched, networks;
  std::array<std::string_view, 4> metric_labels;
  std::array<std::string_view, 4> metric_notes;
  std::array<std::string_view, 3> overview_labels;
  std::array<std::string_view, 5> daily_headers;
  std::array<std::string_view, 7> log_headers;
  std::array<std::string_view, 3> legend;
  std::array<std::string_view, 6> network_headers;
};
// The texts of "en" or "de" (any other code: "en").
const PdfMessages& Messages(std::string_view lang);
// The message with each "%d" or "%s" replaced, in order, by the next value.
std::string FillMessage(std::string_view format, std::initializer_list<std::string_view> values);

struct ReportPeriod {
  std::string start;
  std::string end;
};
struct Metrics {
  std::string outages, total_downtime, longest_outage_duration, longest_outage_date, availability;
  std::string watched;  // the availability card's note: "Watched 212 h of 744 h"
};
struct ReportOverview {
  std::string monitoring_time, connections_observed, isps_observed;
  // The items the two lists are joined from, sorted, each once ("-" alone
  // when there is none).
  std::vector<std::string> connection_items, isp_items;
};
struct DailyOutage {
  std::string date, outages, total_downtime, longest_outage, availability;
};
struct FullOutage {
  std::string started;
  std::chrono::seconds duration{0};
  std::string duration_s, reason, connection, isp, public_ip, end;
};

enum class DateLayout {
  kDayMonthYear,            // 5 March 2024
  kDayMonthAtTime,          // 5 March at 14:03:22
  kPaddedDayMonthYear,      // 05 March 2024
  kPaddedDayMonthTime,      // 05 March 14:03:22
  kDayMonthYearAtTime,      // 5 March 2024 at 14:03:22
  kPaddedDayMonthYearTime,  // 05 March 2024 14:03:22
};
std::string ReportDate(Time t, DateLayout layout, std::string_view lang);
std::string ReportDuration(std::chrono::nanoseconds d, bool long_form, std::string_view lang);
std::string ReportConnection(std::string_view label, std::string_view lang);
std::string ReportPercent(std::string_view text, std::string_view lang);
// A stretch of watched time in hours as the report's texts give it: "45 min"
// under an hour, one decimal under ten hours ("5.5 h", German "5,5 h"),
// whole hours from there ("212 h"); cut, never rounded up.
std::string ReportHours(std::int64_t secs, std::string_view lang);
std::string ReportEndReason(std::string_view end_reason, std::string_view lang);

// [start, end) is the period; `now` bounds open records (as the statistics
// take it). Dates of a moment that leave out the year (the longest outage's
// start, the log's starts) carry it when the period's first and last days
// lie in different years, or when a date shown lies outside the period's
// one year.
ReportPeriod GetReportPeriod(Time start, Time end, std::string_view lang);
Metrics GetMetrics(Time start, Time end, const std::vector<Outage>& outages,
                   const std::vector<MonitorSession>& sessions, std::string_view lang, Time now);
std::string GetSummary(Time start, Time end, const std::vector<Outage>& outages,
                       const std::vector<MonitorSession>& sessions, std::string_view lang, Time now);
// Each day's row takes the statistics over every record: a long report's
// days take their time, and stop (with the rows so far) once ctx has ended.
std::vector<DailyOutage> GetDailyOutages(Time start, Time end, const std::vector<Outage>& outages,
                                         const std::vector<MonitorSession>& sessions, std::string_view lang, Time now,
                                         const comm::Context& ctx = comm::Context::Background());
// These two decode every outage's network state; once ctx has ended they
// stop and fail with its error.
utils::Result<ReportOverview> GetReportOverview(Time start, Time end, const std::vector<Outage>& outages,
                                                const std::vector<MonitorSession>& sessions, std::string_view lang,
                                                Time now, const comm::Context& ctx = comm::Context::Background());
// The log's rows in list order. An outage still going on (no end) shows
// the time it has lasted so far within [start, end) and up to `now`, counted
// as the statistics count it.
utils::Result<std::vector<FullOutage>> GetFullOutage(Time start, Time end, const std::vector<Outage>& outages,
                                                     const std::vector<MonitorSession>& sessions, std::string_view lang,
                                                     Time now, const comm::Context& ctx = comm::Context::Background());

}  // namespace pulsevane::exporting
