/*
 * Tests the configuration record and its store. They cover the exact JSON written and the rules
 * for reading it back, the probe URL rule against a shared case file, and the messages CheckConfig
 * gives for unusable records. For ConfigStore they check that Get returns independent copies with
 * defaults when nothing is set. Subscribers hear only later Sets, in stored order, with the new
 * record already readable during the notification. Concurrent readers and writers never see a torn
 * record.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "webclient/http_get.h"

namespace pulsevane::config {
namespace {

class Recorder : public UpdateSubscriber {
 public:
  // Keeps a copy of every record it is told of; given a store, it also reads the language inside
  // the notification to check what the store holds at that moment.
  explicit Recorder(ConfigStore* store = nullptr) : store_(store) {}
  void OnConfigUpdate(const Config& c) override {
    seen.push_back(c);
    if (store_ != nullptr) language_inside = store_->GetLanguage();  // must not block
  }
  std::vector<Config> seen;
  std::string language_inside;

 private:
  ConfigStore* store_;
};

TEST(ConfigTest, JsonForm) {
  // Fields in order: interval, probe URLs, resolve flag, language, notifications, notify seconds,
  // metrics directory, network-names flag, as the expected JSON below shows.
  Config c{7, std::vector<std::string>{"http://a/<x>&"}, true, "de", false, 0, "/var/lib/node-exporter", true};
  EXPECT_EQ(ToJson(c),
            R"({"MonitorInterval":7,"ProbeURLs":["http://a/\u003cx\u003e\u0026"],"ResolveExternalInfo":true,"Language":"de",)"
            R"("Notifications":false,"NotifyMinSec":0,"MetricsTextfile":"/var/lib/node-exporter","MetricsNetworkNames":true})");
  // Notifications are on, after 30 s, unless a record says otherwise.
  EXPECT_EQ(ToJson(Config{}), R"({"MonitorInterval":0,"ProbeURLs":null,"ResolveExternalInfo":false,"Language":"",)"
                              R"("Notifications":true,"NotifyMinSec":30,"MetricsTextfile":"","MetricsNetworkNames":false})");
  // An empty list is written as [], unlike an absent list, which is written as null.
  c.probe_urls = std::vector<std::string>{};
  EXPECT_NE(ToJson(c).find(R"("ProbeURLs":[])"), std::string::npos);

  // DeepCopy must reproduce each record exactly, including a non-ASCII language with a newline and
  // the largest interval and notify values.
  for (const Config& v :
       {c, DefaultAppConfig(), Config{}, Config{65535, std::nullopt, false, "ü\n", true, config::kMaxNotifyMinSec, "/ü", false}}) {
    auto copy = DeepCopy(v);
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy, v);
  }
}

TEST(ConfigTest, ReadingRules) {
  Config fresh;
  // Keys are matched without regard to case, so "monitorinterval" sets the interval.
  ASSERT_TRUE(FromJson(R"({"monitorinterval":10})", fresh));
  EXPECT_EQ(fresh.monitor_interval, 10);
  EXPECT_FALSE(fresh.probe_urls);
  EXPECT_FALSE(fresh.resolve_external_info);
  EXPECT_EQ(fresh.language, "");
  // A record of an older version has no notification keys: the defaults.
  EXPECT_TRUE(fresh.notifications);
  EXPECT_EQ(fresh.notify_min_sec, 30u);
  ASSERT_TRUE(FromJson(R"({"Notifications":false,"NotifyMinSec":0})", fresh));
  EXPECT_FALSE(fresh.notifications);
  EXPECT_EQ(fresh.notify_min_sec, 0u);

  // Rejected: 65536 exceeds the 16-bit interval, and negatives, fractions and exponent forms are
  // refused even when whole. Also wrong value types, a notify value past 32 bits, text that is not
  // JSON and a second object after the first.
  for (const char* bad : {R"({"MonitorInterval":65536})", R"({"MonitorInterval":-1})", R"({"MonitorInterval":5.5})",
                          R"({"MonitorInterval":5e0})", R"({"ProbeURLs":[1]})", R"({"Language":1})",
                          R"({"ResolveExternalInfo":1})", R"({"Notifications":"yes"})", R"({"NotifyMinSec":-1})",
                          R"({"NotifyMinSec":4294967296})", "not json", R"({"MonitorInterval":5}{})"}) {
    Config c;
    EXPECT_FALSE(FromJson(bad, c)) << bad;
  }
}

// The cases of the probe URL rule, shared with the dashboard's copy of the
// rule (frontend/src/lib/probeUrl.test.ts reads the same file): each URL
// with the reason it cannot be used, or null.
TEST(ProbeURLTest, RuleTable) {
  // Maps each short reason key in the case file to a phrase that the error message must contain.
  const std::map<std::string, std::string> reasons{
      {"empty", "it is empty"},
      {"space", "it contains a space"},
      {"control", "it contains a control character"},
      {"non-ascii", "it contains a character other than ASCII (an international host name is written in its xn-- form)"},
      {"backslash", "it contains a backslash"},
      {"scheme", "it is not an http or https URL"},
      {"scheme-case", "must be written in lower case"},
      {"no-host", "it has no host"},
      {"ipv6-open", "its IPv6 address is not closed with \"]\""},
      {"ipv6", "is not a valid IPv6 address"},
      {"host", "is not a valid host name"},
      {"port", "is not a number from 1 to 65535"},
      {"percent", "it has a \"%\" that is not followed by two hexadecimal digits"},
      {"character", ", which must be percent-encoded"},
  };
  std::ifstream in(PULSEVANE_PROBE_URL_CASES);
  ASSERT_TRUE(in) << PULSEVANE_PROBE_URL_CASES;
  std::stringstream text;
  text << in.rdbuf();
  // as_array throws if the file does not hold a JSON array.
  const auto cases = boost::json::parse(text.str()).as_array();
  ASSERT_GT(cases.size(), 20u);
  for (const auto& item : cases) {
    const auto& c = item.as_object();
    const std::string url(c.at("url").as_string());
    const auto r = CheckProbeUrl(url);
    // A null reason means the URL must be accepted and must also pass the fetcher's own check.
    if (c.at("why").is_null()) {
      EXPECT_TRUE(r) << url << ": " << r.error().message();
      // Whatever the rule accepts, the probe can fetch.
      EXPECT_TRUE(webclient::CanFetch(url)) << url;
      continue;
    }
    const std::string why(c.at("why").as_string());
    ASSERT_TRUE(reasons.contains(why)) << why;
    ASSERT_FALSE(r) << url << " is accepted; want " << why;
    EXPECT_NE(r.error().message().find(reasons.at(why)), std::string::npos) << url << ": " << r.error().message();
    // Only the scheme failure carries the kErrProbeUrlScheme code; every other reason must not.
    EXPECT_EQ(r.error().Is(kErrProbeUrlScheme), why == "scheme") << url;
  }
  // The reason names what is wrong.
  EXPECT_EQ(CheckProbeUrl("http://probe.example/a|b").error().message(),
            "it contains \"|\", which must be percent-encoded");
  EXPECT_EQ(CheckProbeUrl("http://a..b/").error().message(), "its host \"a..b\" is not a valid host name");
}

TEST(ProbeURLTest, ConfigCheck) {
  Config ok = DefaultAppConfig();
  EXPECT_TRUE(CheckConfig(ok));
  struct Case {
    std::optional<std::vector<std::string>> urls;
    std::uint16_t interval;
    std::string want;  // empty: usable
  };
  // In the last case the 318-character URL is shown cut to its first 200 characters (17 for the
  // scheme and host part plus 183 letters), then "...".
  const Case cases[] = {
      {std::vector<std::string>{"http://a.example/"}, 1, ""},
      {std::vector<std::string>{"http://a.example/"}, 65535, ""},
      {std::vector<std::string>{"http://a.example/"}, 0,
       "Monitor interval 0 cannot be used: it must be a whole number of seconds from 1 to 65535."},
      {std::vector<std::string>{}, 5, "At least one probe URL is needed."},
      {std::nullopt, 5, "At least one probe URL is needed."},
      {std::vector<std::string>{"http://a.example/", "http:example.com"}, 5,
       "Probe URL \"http:example.com\" cannot be used: it has no host."},
      // The URL is shown as text one can read: quotes and controls escaped.
      {std::vector<std::string>{"http://a\"\n"}, 5,
       "Probe URL \"http://a\\\"\\x0a\" cannot be used: it contains a control character."},
      {std::vector<std::string>{"http://x.example/" + std::string(300, 'a') + "|"}, 5,
       "Probe URL \"http://x.example/" + std::string(183, 'a') +
           "...\" cannot be used: it contains \"|\", which must be percent-encoded."},
  };
  for (const auto& c : cases) {
    Config v = ok;
    v.probe_urls = c.urls;
    v.monitor_interval = c.interval;
    const auto r = CheckConfig(v);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.want;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  // The metrics directory: none, or an absolute path the system can open.
  const std::pair<std::string, std::string> dirs[] = {
      {"", ""},
      {"/var/lib/prometheus/node-exporter", ""},
      {"node-exporter", "Metrics directory \"node-exporter\" cannot be used: it must be an absolute path."},
      {"/tmp/a\nb", "Metrics directory \"/tmp/a?b\" cannot be used: it holds a control character."},
      {"/" + std::string(4095, 'a'), "Metrics directory \"/" + std::string(199, 'a') +
                                         "...\" cannot be used: it is longer than 4095 bytes."},
  };
  for (const auto& [dir, want] : dirs) {
    Config v = ok;
    v.metrics_textfile = dir;
    const auto r = CheckConfig(v);
    EXPECT_EQ(r ? std::string() : r.error().message(), want) << dir.substr(0, 40);
  }
}

// With nothing stored, Get gives the default record and the language is "en".
TEST(ConfigStoreTest, GetOnEmptyStoreGivesDefaultsAndIndependentCopies) {
  ConfigStore store;
  Config c = store.Get();
  EXPECT_EQ(c, DefaultAppConfig());
  EXPECT_EQ(store.GetLanguage(), "en");
  // Changing the returned list must not reach the store, as the next Get shows.
  c.probe_urls->push_back("http://changed/");
  c.probe_urls->at(0) = "x";
  EXPECT_EQ(store.Get(), DefaultAppConfig());

  Config empty_list = DefaultAppConfig();
  empty_list.probe_urls = std::vector<std::string>{};
  store.Set(empty_list);
  ASSERT_TRUE(store.Get().probe_urls);
  // A stored empty list stays empty; it is not replaced by the default URLs.
  EXPECT_TRUE(store.Get().probe_urls->empty());  // not the defaults
}

TEST(ConfigStoreTest, ListenersHearOnlyLaterChangesInOrder) {
  ConfigStore store;
  Config first = DefaultAppConfig();
  first.language = "fr";
  store.Set(first);  // nobody listens yet

  auto a = std::make_shared<Recorder>(&store);
  auto b = std::make_shared<Recorder>();
  store.Subscribe(a);
  store.Subscribe(b);
  // Subscribe does not merge duplicates: b is notified twice for one Set.
  store.Subscribe(b);  // twice: hears each change twice
  Config de = DefaultAppConfig();
  de.language = "de";
  de.monitor_interval = 9;
  store.Set(de);

  ASSERT_EQ(a->seen.size(), 1u);
  EXPECT_EQ(a->seen[0], de);
  // Inside its notification a already reads "de", so the store has taken the new record before it
  // notifies.
  EXPECT_EQ(a->language_inside, "de");  // the new record is already in place
  EXPECT_EQ(b->seen.size(), 2u);

  // A listener that has gone is skipped.
  auto gone = std::make_shared<Recorder>();
  store.Subscribe(gone);
  gone.reset();
  store.Set(DefaultAppConfig());
  // a hears this Set as its second record.
  EXPECT_EQ(a->seen.size(), 2u);
}

TEST(ConfigStoreTest, ConcurrentSetAndGet) {
  ConfigStore store;
  auto listener = std::make_shared<Recorder>();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) {
        Config c = DefaultAppConfig();
        // Each writer uses its own range of intervals (w*1000 to w*1000+299), so the Sets never
        // coincide.
        c.monitor_interval = static_cast<std::uint16_t>(w * 1000 + i);
        store.Set(c);
      }
    });
  }
  std::atomic<int> bad{0};
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        Config c = store.Get();
        // The default record has four probe URLs; any other count means a read saw a partial
        // record.
        if (!c.probe_urls || c.probe_urls->size() != 4) bad++;
        (void)store.GetLanguage();
      }
    });
  }
  // The first three threads are the writers; they finish before stop tells the readers to end.
  for (int i = 0; i < 3; ++i) threads[static_cast<std::size_t>(i)].join();
  stop = true;
  for (std::size_t i = 3; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(bad.load(), 0);
}


// Sets from several threads reach the listeners whole and in the order they
// were stored: inside each notification the store holds the record being
// heard, and the last one heard is the one the store keeps.
TEST(ConfigStoreTest, ConcurrentSetsNotifyInStoredOrder) {
  class Follower : public UpdateSubscriber {
   public:
    explicit Follower(ConfigStore& store) : store_(store) {}
    void OnConfigUpdate(const Config& c) override {
      // What the store holds during a notification must be the very record being heard; if
      // notifications could run out of stored order, this would differ.
      if (store_.Get() != c) mismatches.fetch_add(1);
      std::lock_guard lock(mu_);
      last_ = c;
    }
    Config Last() {
      std::lock_guard lock(mu_);
      return last_;
    }
    std::atomic<int> mismatches{0};

   private:
    ConfigStore& store_;
    std::mutex mu_;
    Config last_;
  };
  ConfigStore store;
  auto follower = std::make_shared<Follower>(store);
  store.Subscribe(follower);
  std::vector<std::thread> threads;
  for (int w = 0; w < 8; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        Config c = DefaultAppConfig();
        c.monitor_interval = static_cast<std::uint16_t>(w * 1000 + i);
        // A distinct URL per Set makes every record different, so a mismatch cannot pass
        // unnoticed.
        c.probe_urls = std::vector<std::string>{"http://127.0.0.1/" + std::to_string(w) + "/" + std::to_string(i)};
        store.Set(c);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(follower->mismatches.load(), 0);
  // The last record heard must be the one the store kept.
  EXPECT_EQ(follower->Last(), store.Get());
}

}  // namespace
}  // namespace pulsevane::config
