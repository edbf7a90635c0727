// The dashboard's files over a real loopback connection: compressed copies
// go to the clients that take gzip, the plain bytes to all others.

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cctype>
#include <optional>
#include <thread>

#include "api/routes/http_server.h"
#include "api/routes/router.h"
#include "config/config.h"
#include "support/db_fixture.h"
#include "support/http_client.h"

namespace pulsevane::api::routes {
namespace {

// gzip format (zlib's window bits 16 + 15), as `gzip -9` writes it.
std::string Gzip(std::string_view plain) {
  // Window bits 31 (16 + 15) make deflate write a gzip header and trailer, level 9 with memLevel 9
  // is the strongest setting, and any setup failure is recorded as a test failure instead of
  // aborting.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // The buffer is sized from deflateBound plus a margin, so a single Z_FINISH call can write the
  // whole stream; it is then cut to total_out.
  std::string out(deflateBound(&z, plain.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The plain bytes of a gzip body; fails the test when it is not one.
std::string Gunzip(std::string_view gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 31), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  // Each pass drains up to 4096 bytes of output; the loop stops on Z_STREAM_END, or on an error
  // such as Z_BUF_ERROR from a truncated body, which the check below reports.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "not a gzip body";
  inflateEnd(&z);
  return out;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class StaticFilesTest : public db::DbFixture {
 protected:
  // The page and script repeat their text many times so their gzip copies come out smaller than
  // the plain bytes, as the first test requires. The members are built in declaration order, so
  // page_gz_ and script_gz_ see the finished strings.
  const std::string page_ = "<!doctype html><title>dash</title>" + Repeat("<p>outages and sessions</p>\n", 50);
  const std::string script_ = Repeat("console.log('pulsevane');\n", 200);
  const std::string page_gz_ = Gzip(page_);
  const std::string script_gz_ = Gzip(script_);
  // Images are built in as they are.
  const std::string image_ = "\x89PNG\r\n\x1a\n" + Repeat(std::string_view("\x00\x01", 2), 100);

  void SetUp() override {
    DbFixture::SetUp();
    config::cfg_store.Set(config::DefaultAppConfig());
    broadcaster_ = comm::NewBroadcaster<records::ConnState>();
    // The PNG gets no compressed copy, so the third test can check that such files go out plain.
    const std::vector<EmbeddedFile> files{{"index.html", page_, page_gz_},
                                          {"static/js/main.js", script_, script_gz_},
                                          {"static/media/logo.png", image_}};
    router_ = NewRouter(q_, FileTree(files), broadcaster_, pool_.get_executor());
    server_ = std::make_unique<HttpServer>(
        ioc_, [r = router_](Request& req, ResponseWriter& w) { return r->ServeHttp(req, w); }, ServerLimits{});
    // Port 0 lets the system pick a free port, which Port() reads back for the client calls.
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0));
    port_ = server_->Port();
    server_->Serve([](const utils::Error&) {});
    // Two threads run the I/O context; work_ keeps run() from returning while the server is idle.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  // Shutdown gets two seconds. If the server's tasks still have not ended, server_ is released
  // instead of destroyed, and the failure is recorded.
  void TearDown() override {
    if (server_) {
      auto [ctx, cancel] = comm::WithTimeout(comm::Context::Background(), std::chrono::seconds(2));
      (void)server_->Shutdown(ctx);
      if (!server_->Join()) {
        ADD_FAILURE() << "the server's tasks did not end";
        (void)server_.release();
      }
    }
    // Dropping the work guard lets both run() calls return once the server is down; without it the
    // joins below would block.
    work_.reset();
    for (auto& t : threads_) t.join();
    pool_.join();
    // The default configuration is restored so later tests start from the same settings.
    config::cfg_store.Set(config::DefaultAppConfig());
    DbFixture::TearDown();
  }

  // An empty optional leaves Accept-Encoding out of the request entirely, while an empty string
  // sends the header with no value; the cases below test both.
  testing::HttpResponse Fetch(const std::string& method, const std::string& target,
                              const std::optional<std::string>& accept_encoding) {
    std::map<std::string, std::string> headers;
    if (accept_encoding) headers["Accept-Encoding"] = *accept_encoding;
    return testing::Fetch(port_, method, target, std::move(headers));
  }

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ioc_.get_executor()};
  boost::asio::thread_pool pool_{2};
  std::vector<std::thread> threads_;
  std::shared_ptr<comm::Broadcaster<records::ConnState>> broadcaster_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<HttpServer> server_;
  unsigned short port_ = 0;
};

TEST_F(StaticFilesTest, AcceptEncodingChoosesTheCompressedCopy) {
  struct Case {
    std::optional<std::string> accept_encoding;
    bool gzip;
  };
  // A zero q, such as "gzip;q=0" or "0.000", refuses gzip, but 0.001 accepts it. A q that does not
  // parse, or one above 1 such as 2, also yields plain bytes. "*" stands for gzip unless gzip is
  // named with q=0, in whatever order the two appear.
  const std::vector<Case> cases{
      {std::nullopt, false},
      {"", false},
      {"gzip", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"gzip, deflate, br, zstd", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.001", true},
      {"br, gzip;q=0.5", true},
      {"br;q=1.0, gzip;Q=0.5", true},
      {"br", false},
      {"*", true},
      {"*;q=0", false},
      {"*, gzip;q=0", false},  // named outright, gzip is refused despite "*"
      {"gzip;q=0, *", false},
      {"identity", false},
      {"identity, *;q=0", false},
      {"gzip;q=nonsense", false},
      {"gzip;q=2", false},
      {"deflate,gzip", true},
  };
  for (const auto& c : cases) {
    const std::string label = c.accept_encoding ? "Accept-Encoding: \"" + *c.accept_encoding + "\"" : "no Accept-Encoding";
    for (const auto& [target, plain] : {std::pair<std::string, std::string>{"/", page_},
                                        std::pair<std::string, std::string>{"/static/js/main.js", script_}}) {
      SCOPED_TRACE(label + ", " + target);
      const auto res = Fetch("GET", target, c.accept_encoding);
      ASSERT_EQ(res.status, 200);
      // Vary is sent on plain answers too, since either copy depends on this header.
      EXPECT_EQ(res.Header("vary"), "Accept-Encoding");
      if (c.gzip) {
        EXPECT_EQ(res.Header("content-encoding"), "gzip");
        // The compressed body must be smaller than the plain one and must inflate back to it
        // exactly.
        EXPECT_LT(res.body.size(), plain.size());
        EXPECT_EQ(Gunzip(res.body), plain);
      } else {
        EXPECT_EQ(res.Header("content-encoding"), "");
        EXPECT_EQ(res.body, plain);
      }
      // Content-Length must match the bytes actually sent, whichever copy was chosen.
      EXPECT_EQ(res.Header("content-length"), std::to_string(res.body.size()));
    }
  }
  // Two header lines count as one list.
  std::string raw = testing::RawExchange(
      port_, "GET /static/js/main.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                 "\r\nAccept-Encoding: br\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
  // The whole raw reply is lowercased, so the match below holds whatever case the server uses for
  // header names and values.
  for (auto& ch : raw) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(raw.find("\r\ncontent-encoding: gzip\r\n"), std::string::npos) << raw.substr(0, 300);
}

// With and without gzip, HEAD must send no body but the same length, type, encoding and Vary
// headers as GET.
TEST_F(StaticFilesTest, HeadAnswersLikeGet) {
  for (const std::optional<std::string>& accept : {std::optional<std::string>{}, std::optional<std::string>{"gzip"}}) {
    SCOPED_TRACE(accept.value_or("(none)"));
    const auto get = Fetch("GET", "/static/js/main.js", accept);
    const auto head = Fetch("HEAD", "/static/js/main.js", accept);
    ASSERT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    for (const char* name : {"content-encoding", "content-length", "content-type", "vary"}) {
      EXPECT_EQ(head.Header(name), get.Header(name)) << name;
    }
  }
}

// Each of these encodings gets the plain PNG with no Vary header, since a file without a
// compressed copy leaves nothing to choose between.
TEST_F(StaticFilesTest, FilesWithoutACompressedCopyGoOutPlain) {
  for (const char* accept : {"gzip", "*", "identity"}) {
    SCOPED_TRACE(accept);
    const auto res = Fetch("GET", "/static/media/logo.png", std::string(accept));
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.Header("content-type"), "image/png");
    EXPECT_EQ(res.Header("content-encoding"), "");
    EXPECT_EQ(res.Header("vary"), "");
    EXPECT_EQ(res.body, image_);
  }
  // A redirect and a missing file are not files to compress.
  const auto moved = Fetch("GET", "/index.html", std::string("gzip"));
  // Asking for /index.html by name gives a 301 instead of the page.
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("content-encoding"), "");
  const auto missing = Fetch("GET", "/static/js/none.js", std::string("gzip"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Header("content-encoding"), "");
}

// Sub("frontend") strips the prefix, and the gzip copy stays with its file. Gzip() gives an empty
// result both for a file without a copy and for a name that is not in the tree.
TEST(FileTreeGzipTest, CopiesBelongToTheirFiles) {
  const std::vector<EmbeddedFile> files{{"frontend/a.js", "plain", "gz"}, {"frontend/b.png", "png"}};
  auto web = FileTree(files).Sub("frontend");
  ASSERT_TRUE(web);
  EXPECT_EQ(web->File("a.js"), "plain");
  EXPECT_EQ(web->Gzip("a.js"), "gz");
  EXPECT_EQ(web->File("b.png"), "png");
  EXPECT_FALSE(web->Gzip("b.png"));
  EXPECT_FALSE(web->Gzip("c.js"));
}

}  // namespace
}  // namespace pulsevane::api::routes
