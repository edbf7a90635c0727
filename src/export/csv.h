#pragma once
// The two documents of the archive download: the outage list of a period
// ("outages.csv") and its one-record summary ("summary.csv").
//
// Dialect: comma-separated, every record (the header too) ends with a line
// feed; a field is quoted when it holds a comma, a double quote, a carriage
// return or a line feed, or begins with a space or a tab, and quotes inside
// it are doubled. Times are RFC 3339 at whole seconds in the value's own
// zone; a missing end is the zero time, "0001-01-01T00:00:00Z".
//
// A text cell from outside (interface name, SSID, provider, end reason) that
// begins with "=", "+", "-", "@", a tab or a carriage return is written with
// a leading apostrophe, so that a spreadsheet shows it as text and never
// runs it as a formula; numbers, times and the "-" for no value are not.

#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "comm/context.h"
#include "stats/stats.h"
#include "utils/error.h"

namespace pulsevane::exporting {

// One CSV field as the dialect writes it.
std::string CsvField(std::string_view v);

// The outage list, in the order given. `lang` is the report language ("de"
// or "en") of the reason column. Fails, writing nothing more, on the first
// outage whose network state does not decode, or with ctx's error once ctx
// has ended (the list is then unfinished).
utils::Status OutagesExport(const std::vector<records::Outage>& outages, std::string_view lang, std::string& out,
                            const comm::Context& ctx = comm::Context::Background());

// The summary header and its one record.
utils::Status SummaryExport(const stats::SummaryStats& s, std::string& out);

}  // namespace pulsevane::exporting
