/*
 * Checks the CSV export and the ZIP writer of the export package. CsvField quotes single cells,
 * while OutagesExport and SummaryExport write whole documents whose times carry the offset of the
 * zone named by TZ, so most CSV tests use the CsvTest fixture to pin that zone. MixedOutages and
 * MixedDocument build a record list and its expected text side by side, so a change to a column
 * rule touches both. The ZIP tests build one archive from SampleEntries with ZipWriter and read it
 * back three ways: by walking its raw headers, through libzip, and through Python's zipfile when
 * python3 is installed.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "export/csv.h"
#include "export/zip.h"
#include "netmon/network_state.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pulsevane::exporting {
namespace {

using namespace std::chrono_literals;
using records::Outage;
using netmon::InterfaceRecord;
using netmon::IP;
using netmon::NetworkState;
using utils::FromUnix;

// ---- CSV ----

// Wednesday 2024-03-13 00:00:00 in Europe/Berlin (+01:00).
constexpr std::int64_t kWinterDay = 1710284400;
// Monday 2024-07-01 00:00:00 in Europe/Berlin (+02:00).
constexpr std::int64_t kSummerDay = 1719784800;

// Builds a snapshot of the given interface type. A null name leaves default_iface unset, while any
// other name, even an empty one, gets an interface record with a fixed index, MTU and hardware
// address. In the expected documents both cases give the dash for the interface name.
NetworkState State(netmon::NetInterfaceType type, const char* iface_name, std::string ssid = "") {
  NetworkState s;
  s.iface_type = type;
  if (iface_name != nullptr) {
    auto iface = std::make_shared<InterfaceRecord>();
    iface->index = 3;
    iface->mtu = 1500;
    iface->name = iface_name;
    iface->hardware_addr = {0xa4, 0x83, 0xe7, 0x01, 0x02, 0x03};
    s.default_iface = std::move(iface);
  }
  s.ssid = std::move(ssid);
  return s;
}

// The network state is stored as the text from NetworkState::String, which the export decodes
// again. Tests that need a malformed, raw or empty snapshot overwrite network_state after this
// call.
Outage MakeOutage(utils::Time start, utils::Time end, std::int64_t duration, const char* end_reason,
                  records::DiagStatus diag, const NetworkState& net) {
  Outage o;
  o.started_at = start;
  o.ended_at = end;
  o.duration_sec = duration;
  o.end_reason = end_reason;
  o.diagnostics = diag;
  o.network_state = net.String();
  return o;
}

// Expected times in these tests carry the +01:00 and +02:00 offsets of Europe/Berlin. The
// ScopedEnv member sets TZ for as long as the fixture lives.
class CsvTest : public ::testing::Test {
 protected:
  pulsevane::testing::ScopedEnv tz_{"TZ", "Europe/Berlin"};
};

TEST(CsvFieldTest, QuotesOnlyWhereTheDialectNeedsIt) {
  // Each pair is an input and its expected cell. A cell is quoted when it holds a comma, a double
  // quote, CR or LF, or when it begins with a space or tab, and inner quotes are doubled, so a
  // lone quote becomes four quote characters. Inner and trailing blanks, inner tabs and non-ASCII
  // letters are left as they are.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {"plain", "plain"},
      {"inner space", "inner space"},
      {"trailing space ", "trailing space "},
      {"Grüße", "Grüße"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"lf\nhere", "\"lf\nhere\""},
      {" leading space", "\" leading space\""},
      {"\tleading tab", "\"\tleading tab\""},
      {"inner\ttab", "inner\ttab"},
      {"Example, Inc.", "\"Example, Inc.\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CsvField(in), want) << in;
}

// Records covering every column rule, with the reason texts of each outage
// passed in so that both languages compare whole documents.
std::vector<Outage> MixedOutages() {
  // The SSID holds quotes, a comma and non-ASCII letters, and the ISP holds a comma, so both come
  // out quoted, with the SSID's quotes doubled.
  NetworkState wifi = State(netmon::kNitWiFi, "wlan0", "Café \"Zum Löwen\", 2. OG");
  wifi.default_gateway = *IP::Parse("192.168.1.1");
  wifi.public_ip = *IP::Parse("2001:db8::1");
  wifi.isp = "Example, Inc.";
  // This Ethernet snapshot has an SSID, yet the expected row writes a dash for it, so the SSID
  // column is filled only for Wi-Fi. The empty interface name also becomes a dash.
  NetworkState ethernet = State(netmon::kNitEthernet, "", "not a Wi-Fi name");
  ethernet.default_gateway = *IP::Parse("fe80::1");
  // The leading space makes the name quoted but earns no apostrophe. kNitUnknown is written as a
  // dash in the type column.
  NetworkState unknown = State(netmon::kNitUnknown, " eth9");
  unknown.public_ip = *IP::Parse("203.0.113.7");
  // With no interface and no SSID, the name and SSID columns are dashes while the type still reads
  // Wi-Fi.
  const NetworkState nameless_wifi = State(netmon::kNitWiFi, nullptr);

  const utils::Time w = FromUnix(kWinterDay);
  const utils::Time s = FromUnix(kSummerDay);
  // The third outage starts one second before midnight and ends one second after it, so its end is
  // printed on the following day with the same offset. The zero utils::Time of the open outage
  // prints as the year-one UTC time seen in MixedDocument.
  return {
      // Fractions of a second are not written.
      MakeOutage(w + 9h + 3min + 7s + 500ms, w + 9h + 5min + 12s + 900ms, 125, "recovered",
                 records::kDiagStatusDnsFailed, wifi),
      // Still open: zero end, no end reason.
      MakeOutage(s + 2h, utils::Time{}, 0, "", records::kDiagLocalNetworkFailure, ethernet),
      MakeOutage(s + 23h + 59min + 59s, s + 24h + 1s, 2, "sleep", records::kDiagStatusUnknown, unknown),
      MakeOutage(w, w + 1s, 1, "line\r\nbreak", records::kDiagLocalNetworkUnavailable, nameless_wifi),
  };
}

// Builds the expected text for MixedOutages row by row. The reason column is the diagnosis in the
// document's language, so it is spliced in from reasons, which must hold four entries in record
// order. The cause column is empty in every row here because none of these snapshots were stored
// with a cause. The end reason with CR LF is quoted and keeps both bytes inside the cell.
std::string MixedDocument(const std::vector<std::string>& reasons) {
  return "started_at,ended_at,duration_seconds,reason,end_reason,interface_type,interface_name,SSID,gateway_ip,"
         "public_ip,ISP,cause\n"
         "2024-03-13T09:03:07+01:00,2024-03-13T09:05:12+01:00,125," +
         reasons[0] +
         ",recovered,Wi-Fi,wlan0,\"Café \"\"Zum Löwen\"\", 2. OG\",192.168.1.1,2001:db8::1,\"Example, Inc.\",\n"
         "2024-07-01T02:00:00+02:00,0001-01-01T00:00:00Z,0," +
         reasons[1] +
         ",,Ethernet,-,-,fe80::1,-,-,\n"
         "2024-07-01T23:59:59+02:00,2024-07-02T00:00:01+02:00,2," +
         reasons[2] +
         ",sleep,-,\" eth9\",-,-,203.0.113.7,-,\n"
         "2024-03-13T00:00:00+01:00,2024-03-13T00:00:01+01:00,1," +
         reasons[3] + ",\"line\r\nbreak\",Wi-Fi,-,-,-,-,-,\n";
}

// The same outages are exported in English and in German. Only the reason cells differ between the
// two, so column order, quoting and time formatting are compared twice against whole documents.
TEST_F(CsvTest, OutagesDocumentInBothLanguages) {
  const std::vector<Outage> outages = MixedOutages();
  struct Case {
    const char* lang;
    std::vector<std::string> reasons;
  };
  const std::vector<Case> cases{
      {"en", {"DNS failure", "Local network/router issue", "Unknown", "Local network unavailable"}},
      {"de",
       {"DNS-Fehler", "Problem mit dem lokalen Netzwerk oder Router", "Unbekannt", "Lokales Netzwerk nicht verfügbar"}},
  };
  for (const Case& c : cases) {
    std::string out;
    // The result converts to false on failure, and the document is written into out.
    ASSERT_TRUE(OutagesExport(outages, c.lang, out)) << c.lang;
    EXPECT_EQ(out, MixedDocument(c.reasons)) << c.lang;
  }
}

// With no outages the document is the header line alone, still ended by a line feed.
TEST_F(CsvTest, OutagesDocumentWithoutOutagesIsTheHeader) {
  std::string out;
  ASSERT_TRUE(OutagesExport({}, "en", out));
  EXPECT_EQ(out,
            "started_at,ended_at,duration_seconds,reason,end_reason,interface_type,interface_name,SSID,gateway_ip,"
            "public_ip,ISP,cause\n");
}

// The list stops between rows once its context has ended.
TEST(CsvAbandonTest, EndedContextFailsTheList) {
  // Cancelling before the call means the first between-row check sees an ended context, so nothing
  // else decides the outcome. The error is matched with Is against kErrCanceled rather than by its
  // message text.
  auto [ctx, cancel] = comm::WithCancel(comm::Context::Background());
  cancel();
  std::string out;
  const std::vector<Outage> outages(3);
  auto r = OutagesExport(outages, "en", out, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(comm::kErrCanceled)) << r.error().message();
}

// For each malformed snapshot, the expected error comes from NetworkState::UnmarshalJson on the
// same text. The export must therefore pass the decoder's message through unchanged instead of
// wrapping or replacing it.
TEST_F(CsvTest, NetworkStateThatDoesNotDecodeFails) {
  const std::vector<std::string> texts{"{", "[]", R"({"DefaultGateway":"192.168.1.300"})",
                                       R"({"DefaultIface":{"HardwareAddr":"zz:zz"}})"};
  for (const std::string& text : texts) {
    NetworkState probe;
    const auto want = probe.UnmarshalJson(text);
    ASSERT_FALSE(want) << text;
    // A good record before the bad one does not hide the failure.
    std::vector<Outage> outages = MixedOutages();
    // A copy of the first valid record goes to index 1 and then gets the bad snapshot. This leaves
    // a good record before it and valid ones after it, so only this row can fail.
    outages.insert(outages.begin() + 1, outages.front());
    outages[1].network_state = text;
    std::string out;
    const auto r = OutagesExport(outages, "en", out);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), want.error().message()) << text;
  }
}

// Names anyone nearby can choose (a Wi-Fi name) or that come from outside
// (provider, interface name, a stored end reason) are written so that a
// spreadsheet shows them as text: a leading "=", "+", "-", "@", tab or
// carriage return gets an apostrophe before it. Numbers, times, addresses
// and the "-" for no value are written as they are.
TEST_F(CsvTest, TextCellsThatLookLikeFormulasAreWrittenAsText) {
  struct Case {
    std::string text;  // put in the SSID, the ISP, the interface name and the end reason
    std::string cell;  // how each of those is written
  };
  // The apostrophe is added first, and the result then follows the normal quoting rules. The CR
  // and comma cases therefore end up quoted, while the tab case does not, because the apostrophe
  // now leads and the tab is no longer first. A leading space is quoted but not prefixed. Text
  // with an '=' only later, or that already starts with an apostrophe, is left unchanged.
  const std::vector<Case> cases{
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1+1", "'+1+1"},
      {"-2+3", "'-2+3"},
      {"-", "'-"},  // a name that is a dash is not the dash of no value
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\t=1", "'\t=1"},
      {"\r=1", "\"'\r=1\""},
      {"=a,b", "\"'=a,b\""},
      {"Home=1", "Home=1"},
      {" =1", "\" =1\""},
      {"'quoted", "'quoted"},
      {"Café", "Café"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // One text is used as interface name, SSID, ISP and end reason, so a single row checks all
    // four text columns. The public IP is an address and stays unprefixed, and the gateway is a
    // dash because none is set.
    NetworkState net = State(netmon::kNitWiFi, c.text.c_str(), c.text);
    net.isp = c.text;
    net.public_ip = *IP::Parse("2001:db8::1");
    Outage o = MakeOutage(FromUnix(kWinterDay), FromUnix(kWinterDay) + 1s, 1, c.text.c_str(),
                          records::kDiagStatusDnsFailed, net);
    std::string out;
    ASSERT_TRUE(OutagesExport({o}, "en", out));
    // The header is skipped by cutting at the first line feed. No case text contains a line feed,
    // so that first one always ends the header.
    EXPECT_EQ(out.substr(out.find('\n') + 1), "2024-03-13T00:00:00+01:00,2024-03-13T00:00:01+01:00,1,DNS failure," +
                                                  c.cell + ",Wi-Fi," + c.cell + "," + c.cell + ",-,2001:db8::1," +
                                                  c.cell + ",\n");
  }
  // A negative number stays a number; an empty end reason stays empty and
  // missing names are the plain dash.
  Outage odd = MakeOutage(FromUnix(kWinterDay), utils::Time{}, -5, "", records::kDiagStatusDnsFailed,
                          State(netmon::kNitEthernet, ""));
  std::string out;
  ASSERT_TRUE(OutagesExport({odd}, "en", out));
  // The row has no apostrophe anywhere, even though the duration and every missing-value dash
  // start with '-'.
  EXPECT_EQ(out.substr(out.find('\n') + 1),
            "2024-03-13T00:00:00+01:00,0001-01-01T00:00:00Z,-5,DNS failure,,Ethernet,-,-,-,-,-,\n");
}

// A snapshot that another program stored with bytes that are not UTF-8
// still gives its record, with U+FFFD in their place; the document stays
// UTF-8.
TEST_F(CsvTest, NetworkStateWithInvalidUTF8IsReadWithReplacements) {
  Outage o = MakeOutage(FromUnix(kWinterDay), FromUnix(kWinterDay) + 1s, 1, "recovered", records::kDiagStatusDnsFailed,
                        State(netmon::kNitWiFi, "wlan0"));
  // The stored JSON contains lone high bytes that are not UTF-8. Each becomes the three-byte
  // encoding of U+FFFD, and the ISP still gets its apostrophe because its first character remains
  // '='. The absent gateway and public IP are written as dashes.
  o.network_state =
      "{\"IfaceType\":\"wifi\",\"SSID\":\"Caf\xE9\",\"ISP\":\"=\xFF\",\"DefaultIface\":{\"Name\":\"wlan0\"}}";
  std::string out;
  ASSERT_TRUE(OutagesExport({o}, "en", out));
  EXPECT_EQ(out.substr(out.find('\n') + 1),
            "2024-03-13T00:00:00+01:00,2024-03-13T00:00:01+01:00,1,DNS failure,recovered,Wi-Fi,wlan0,"
            "Caf\xEF\xBF\xBD,-,-,'=\xEF\xBF\xBD,\n");
}

// An outage stored without a snapshot has dashes where the network goes.
TEST_F(CsvTest, OutageWithoutNetworkStateHasDashes) {
  // Only the first outage is kept so the row's tail is known. With an empty snapshot the six
  // network columns, type included, are dashes, and the cause cell stays empty.
  std::vector<Outage> outages = MixedOutages();
  outages.resize(1);
  outages[0].network_state = "";
  std::string out;
  ASSERT_TRUE(OutagesExport(outages, "en", out));
  const auto record = out.substr(out.find('\n') + 1);
  EXPECT_TRUE(record.ends_with(",-,-,-,-,-,-,\n")) << record;
}

// The cause named at recovery is the last cell, in the document's language;
// the network cells stay those of the outage's start.
TEST_F(CsvTest, CauseNamedAtRecoveryIsTheLastCell) {
  // StoredWithAfter stores the states before and after together with the cause. The later SSID
  // must not reach the network cells, which keep Home from the start of the outage.
  NetworkState before = State(netmon::kNitWiFi, "wlan0", "Home");
  NetworkState after = before;
  after.ssid = "Café";
  Outage o = MakeOutage(FromUnix(kWinterDay), FromUnix(kWinterDay) + 90s, 90, "recovered",
                        records::kDiagConnectivityFailure, before);
  o.network_state = netmon::StoredWithAfter(before, after, records::kCauseSwitchedNetworks);
  // The cause is translated per language in the same way as the reason column.
  for (const auto& [lang, cell] : {std::pair{"en", ",Switched networks\n"}, std::pair{"de", ",Netzwerk gewechselt\n"}}) {
    std::string out;
    ASSERT_TRUE(OutagesExport({o}, lang, out));
    EXPECT_TRUE(out.ends_with(cell)) << out;
    EXPECT_NE(out.find(",Wi-Fi,wlan0,Home,"), std::string::npos) << out;
  }
}

// In the first case, availability 99.7674 is written as 99.76%, so the value is cut to two
// decimals rather than rounded. Likewise 86000 of 86400 monitored seconds is 99.537…%, written as
// 99.53%. The longest outage's start loses its 250 ms. In the second case, zero active seconds
// give 0.00% monitored.
TEST_F(CsvTest, SummaryDocument) {
  const utils::Time w = FromUnix(kWinterDay);
  const char* header =
      "period_start,period_end,monitoring_active_seconds,outage_count,total_downtime_seconds,longest_outage_start,"
      "longest_outage_seconds,availability_percent,monitored_percent\n";
  struct Case {
    const char* name;
    stats::SummaryStats s;
    std::string record;
  };
  const std::vector<Case> cases{
      {"with outages",
       {w, w + 24h - 1s, {3, 200, {w + 9h + 3min + 7s + 250ms, 125}, 86000, {99.7674}, 86400}},
       "2024-03-13T00:00:00+01:00,2024-03-13T23:59:59+01:00,86000,3,200,2024-03-13T09:03:07+01:00,125,99.76%,"
       "99.53%\n"},
      {"without outages",
       {FromUnix(kSummerDay), FromUnix(kSummerDay) + 24h - 1s, {0, 0, {}, 0, {100}}},
       "2024-07-01T00:00:00+02:00,2024-07-01T23:59:59+02:00,0,0,0,0001-01-01T00:00:00Z,0,100.00%,0.00%\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(SummaryExport(c.s, out)) << c.name;
    EXPECT_EQ(out, header + c.record) << c.name;
  }
}

// Under UTC the offset is written as Z rather than +00:00, and the winter day's Berlin midnight
// appears as 23:00 on the day before.
TEST(CsvZoneTest, UtcTimesEndInZ) {
  pulsevane::testing::ScopedEnv tz{"TZ", "UTC"};
  stats::SummaryStats s{FromUnix(kWinterDay), FromUnix(kWinterDay) + 1h, {}};
  std::string out;
  ASSERT_TRUE(SummaryExport(s, out));
  EXPECT_NE(out.find("\n2024-03-12T23:00:00Z,2024-03-13T00:00:00Z,0,0,0,0001-01-01T00:00:00Z,0,0.00%,0.00%\n"),
            std::string::npos)
      << out;
}

// ---- ZIP ----

std::uint32_t Le(const std::string& b, std::size_t at, std::size_t width) {
  // Reads width bytes from position at as a little-endian integer, walking from the highest byte
  // down so each shift makes room for the next lower one; for example, bytes 0x34 0x12 give
  // 0x1234. The caller must keep at + width within b.
  std::uint32_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// One entry's fields as the local header and its central directory entry
// give them.
struct RawEntry {
  // Fields without the central_ prefix come from the local header and the others from the central
  // directory, so a test can require the two copies to agree.
  std::string name, central_name;
  std::uint32_t method = 0, time = 0, date = 0, extra = 0;
  std::uint32_t central_method = 0, central_time = 0, central_date = 0, central_extra = 0, central_comment = 0;
};

// comment_length is the archive comment length taken from the end record.
struct RawArchive {
  std::vector<RawEntry> entries;
  std::uint32_t comment_length = 0;
};

// Walks the archive from its end record (which, without a comment, is the
// last 22 bytes).
RawArchive ParseRaw(const std::string& b) {
  RawArchive a;
  // Fewer than 22 bytes cannot hold an end record, so parsing stops with a failure.
  if (b.size() < 22) {
    ADD_FAILURE() << "archive of " << b.size() << " bytes";
    return a;
  }
  // Placing the end record 22 bytes before the end only works when the archive comment is empty.
  // The test's comment_length check confirms that this holds.
  const std::size_t end = b.size() - 22;
  EXPECT_EQ(Le(b, end, 4), 0x06054b50u);
  a.comment_length = Le(b, end + 20, 2);
  // The end record gives the number of entries and the offset where the central directory starts.
  const std::uint32_t count = Le(b, end + 10, 2);
  std::size_t at = Le(b, end + 16, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Each central entry is 46 fixed bytes followed by its name, extra field and comment. An entry
    // that would reach into the end record, or that lacks its signature, stops the walk with a
    // failure instead of reading past it.
    if (at + 46 > end || Le(b, at, 4) != 0x02014b50u) {
      ADD_FAILURE() << "central directory entry " << i;
      return a;
    }
    RawEntry e;
    e.central_method = Le(b, at + 10, 2);
    e.central_time = Le(b, at + 12, 2);
    e.central_date = Le(b, at + 14, 2);
    const std::uint32_t name_len = Le(b, at + 28, 2);
    e.central_extra = Le(b, at + 30, 2);
    e.central_comment = Le(b, at + 32, 2);
    e.central_name = b.substr(at + 46, name_len);
    // This is the offset of the entry's local header, read before at is advanced.
    const std::size_t local = Le(b, at + 42, 4);
    // Moves at to the next central entry by skipping all three variable-length parts.
    at += 46 + name_len + e.central_extra + e.central_comment;
    // A local header has 30 fixed bytes, with the name length at offset 26 and the extra length at
    // offset 28, and the name follows the fixed part.
    if (local + 30 > b.size() || Le(b, local, 4) != 0x04034b50u) {
      ADD_FAILURE() << "local header " << i;
      return a;
    }
    e.method = Le(b, local + 8, 2);
    e.time = Le(b, local + 10, 2);
    e.date = Le(b, local + 12, 2);
    e.extra = Le(b, local + 28, 2);
    e.name = b.substr(local + 30, Le(b, local + 26, 2));
    a.entries.push_back(std::move(e));
  }
  return a;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// The entries as libzip reads them back from memory, checking every CRC.
Entries ReadWithLibzip(const std::string& bytes) {
  Entries out;
  zip_error_t err;
  zip_error_init(&err);
  // A freep of 0 means libzip does not take ownership of the buffer. The bytes therefore stay
  // owned by the caller's string, which outlives the source and the archive here.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) {
    ADD_FAILURE() << zip_error_strerror(&err);
    zip_error_fini(&err);
    return out;
  }
  // ZIP_CHECKCONS asks libzip for its stricter consistency checks while opening, so a mismatch
  // between the headers fails here.
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (za == nullptr) {
    ADD_FAILURE() << zip_error_strerror(&err);
    zip_error_fini(&err);
    // After a failed open the source still belongs to this code and is freed. After a successful
    // open it is released together with the archive by zip_discard.
    zip_source_free(src);
    return out;
  }
  zip_error_fini(&err);
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, idx, 0, &st) < 0) {
      ADD_FAILURE() << zip_strerror(za);
      break;
    }
    // Every entry must be deflated, the empty one included.
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    // st.size is the uncompressed size, so the buffer fits the whole content and one read should
    // fill it.
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, idx, 0);
    if (f == nullptr) {
      ADD_FAILURE() << zip_strerror(za);
      break;
    }
    EXPECT_EQ(zip_fread(f, data.data(), data.size()), static_cast<zip_int64_t>(data.size())) << st.name;
    char more;
    EXPECT_EQ(zip_fread(f, &more, 1), 0) << st.name;  // also the CRC check at the end
    zip_fclose(f);
    out.emplace_back(st.name, std::move(data));
  }
  // zip_discard closes the archive without writing anything back to the buffer.
  zip_discard(za);
  return out;
}

// Content large enough for several reads and a real Deflate stream.
std::string LargeCsv() {
  // The second field varies from row to row, so the content is not one repeated line. Twenty
  // thousand rows make it much larger than one read.
  std::string s = "started_at,ended_at,duration_seconds\n";
  for (int i = 0; i < 20000; ++i) s += "2024-03-13T09:03:07+01:00," + std::to_string(i * 7919 % 100003) + "\n";
  return s;
}

// Built once and shared by all ZIP tests. Its order matters because the archive and both readers
// must keep it, and it covers a large entry, a small one, an empty one and a non-ASCII name.
const Entries& SampleEntries() {
  static const Entries kEntries{
      {"outages.csv", LargeCsv()},
      {"summary.csv", "period_start,period_end\n2024-03-13T00:00:00+01:00,2024-03-13T23:59:59+01:00\n"},
      {"empty.csv", ""},
      {"Übersicht.csv", "ä,ö\n"},
  };
  return kEntries;
}

// A failed Add is reported but building goes on. A failed Finish yields an empty string, so later
// checks fail instead of reading an absent value.
std::string BuildArchive(const Entries& entries) {
  ZipWriter w;
  for (const auto& [name, data] : entries) {
    const auto r = w.Add(name, data);
    EXPECT_TRUE(r) << name << ": " << r.error().message();
  }
  auto bytes = w.Finish();
  EXPECT_TRUE(bytes) << bytes.error().message();
  return bytes.value_or("");
}

// Method 8 is Deflate in both the local header and the central directory. Time and date are zero,
// and neither header carries an extra field or a comment.
TEST(ZipTest, HeadersHoldDeflateAndZeroTimesWithoutExtras) {
  const std::string bytes = BuildArchive(SampleEntries());
  const RawArchive a = ParseRaw(bytes);
  EXPECT_EQ(a.comment_length, 0u);
  ASSERT_EQ(a.entries.size(), SampleEntries().size());
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    const RawEntry& e = a.entries[i];
    const std::string& want = SampleEntries()[i].first;
    EXPECT_EQ(e.name, want);
    EXPECT_EQ(e.central_name, want);
    EXPECT_EQ(e.method, 8u) << want;
    EXPECT_EQ(e.central_method, 8u) << want;
    EXPECT_EQ(e.time, 0u) << want;
    EXPECT_EQ(e.date, 0u) << want;
    EXPECT_EQ(e.central_time, 0u) << want;
    EXPECT_EQ(e.central_date, 0u) << want;
    EXPECT_EQ(e.extra, 0u) << want;
    EXPECT_EQ(e.central_extra, 0u) << want;
    EXPECT_EQ(e.central_comment, 0u) << want;
  }
}

// Comparing with SampleEntries checks names, contents and order in a single comparison.
TEST(ZipTest, LibzipReadsTheEntriesBackInOrder) {
  EXPECT_EQ(ReadWithLibzip(BuildArchive(SampleEntries())), SampleEntries());
}

// Writes each byte as two lowercase hex digits, high nibble first, so the result can be compared
// as text with Python's bytes.hex output.
std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : s) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

TEST(ZipTest, PythonZipfileReadsTheEntriesBack) {
  // The test is skipped wherever python3 or its zipfile module cannot be imported.
  if (pulsevane::testing::Run({"python3", "-c", "import zipfile"}).exit_code != 0) {
    GTEST_SKIP() << "python3 with zipfile is not available";
  }
  pulsevane::testing::TempDir dir;
  const std::string path = dir.Path() + "/export.zip";
  {
    // The stream lives only inside this block, so the file is flushed and closed before Python
    // opens it.
    std::ofstream f(path, std::ios::binary);
    f << BuildArchive(SampleEntries());
  }
  // One line per entry: name (UTF-8, hex), method, date and time, content (hex).
  const char* script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "assert z.comment == b''\n"
      "for i in z.infolist():\n"
      "    print(i.filename.encode('utf-8').hex(), i.compress_type, '%d-%d-%d-%d-%d-%d' % i.date_time,\n"
      "          z.read(i).hex())\n";
  const auto r = pulsevane::testing::Run({"python3", "-c", script, path});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string want;
  // Every entry expects method 8 and the same fixed date_time tuple, which is how zipfile reports
  // the zero DOS date and time written by ZipWriter.
  for (const auto& [name, data] : SampleEntries()) want += Hex(name) + " 8 1980-0-0-0-0-0 " + Hex(data) + "\n";
  EXPECT_EQ(r.out, want);
}

// The archive is built under four zones with different offsets, and each result must equal the
// first byte for byte. Nothing in the output may therefore depend on local time.
TEST(ZipTest, BytesDoNotDependOnTheZone) {
  std::vector<std::string> archives;
  for (const char* zone : {"Europe/Berlin", "America/St_Johns", "UTC", "Pacific/Kiritimati"}) {
    pulsevane::testing::ScopedEnv tz{"TZ", zone};
    archives.push_back(BuildArchive(SampleEntries()));
  }
  for (std::size_t i = 1; i < archives.size(); ++i) EXPECT_TRUE(archives[i] == archives[0]) << i;
}

// With no entries the archive is only the 22-byte end record: its four signature bytes followed by
// zero counts, sizes, offset and comment length.
TEST(ZipTest, ArchiveWithoutEntriesIsEmptyButValid) {
  const std::string bytes = BuildArchive({});
  EXPECT_EQ(bytes, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  EXPECT_TRUE(ReadWithLibzip(bytes).empty());
}

// Refused Adds leave the entries added before and after them intact in the finished archive.
TEST(ZipTest, MisuseFailsWithoutSpoilingTheArchive) {
  ZipWriter w;
  ASSERT_TRUE(w.Add("outages.csv", "a\n"));
  EXPECT_FALSE(w.Add("outages.csv", "again\n"));             // the name is taken
  EXPECT_FALSE(w.Add(std::string_view("bad\0name", 8), "x"));  // a name can't hold NUL
  ASSERT_TRUE(w.Add("summary.csv", "b\n"));
  const auto bytes = w.Finish();
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(ReadWithLibzip(*bytes), (Entries{{"outages.csv", "a\n"}, {"summary.csv", "b\n"}}));

  // Once Finish has returned bytes the writer is spent: a second Finish and any further Add both
  // fail.
  EXPECT_FALSE(w.Finish());
  EXPECT_FALSE(w.Add("late.csv", "c\n"));
}

}  // namespace
}  // namespace pulsevane::exporting
