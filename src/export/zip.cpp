#include "export/zip.h"

#include <zip.h>

#include <cstdint>
#include <list>
#include <optional>

namespace pulsevane::exporting {

namespace {

constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kEndOfCentralDirSig = 0x06054b50;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndOfCentralDirSize = 22;

std::uint32_t Le(const std::string& b, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The message of a libzip error structure.
std::string Message(zip_error_t* e) { return zip_error_strerror(e); }

// libzip keeps an entry's time as a time_t and writes it through localtime,
// never earlier than 1980-01-01, so the date and time fields of an archive it
// writes depend on the zone and can't be zero. They are cleared here, in
// every central directory entry and the local header it points to (no
// checksum covers them). Archives needing ZIP64 records are not handled.
utils::Status ClearTimes(std::string& b) {
  const auto bad = [] { return utils::Fail("zip: unexpected archive layout"); };
  if (b.size() < kEndOfCentralDirSize) return bad();
  const std::size_t eocd = b.size() - kEndOfCentralDirSize;
  if (Le(b, eocd, 4) != kEndOfCentralDirSig) return bad();
  const std::uint32_t entries = Le(b, eocd + 10, 2);
  const std::uint32_t cd_size = Le(b, eocd + 12, 4);
  const std::uint32_t cd_offset = Le(b, eocd + 16, 4);
  if (entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    return utils::Fail("zip: the archive is too large");
  }
  if (std::size_t{cd_offset} + cd_size > eocd) return bad();
  std::size_t at = cd_offset;
  for (std::uint32_t i = 0; i < entries; ++i) {
    if (at + kCentralHeaderSize > eocd || Le(b, at, 4) != kCentralHeaderSig) return bad();
    const std::uint32_t local = Le(b, at + 42, 4);
    if (local == 0xFFFFFFFF) return utils::Fail("zip: the archive is too large");
    if (std::size_t{local} + kLocalHeaderSize > cd_offset || Le(b, local, 4) != kLocalHeaderSig) return bad();
    b.replace(at + 12, 4, 4, '\0');
    b.replace(local + 10, 4, 4, '\0');
    at += kCentralHeaderSize + Le(b, at + 28, 2) + Le(b, at + 30, 2) + Le(b, at + 32, 2);
  }
  if (at != std::size_t{cd_offset} + cd_size) return bad();
  return {};
}

// The finished archive's bytes, read back from its buffer source.
utils::Result<std::string> ReadSource(zip_source_t* src) {
  // An archive without entries is removed rather than written.
  if (zip_source_is_deleted(src) != 0) {
    std::string empty(kEndOfCentralDirSize, '\0');
    empty.replace(0, 4, "PK\x05\x06");
    return empty;
  }
  if (zip_source_open(src) < 0) return utils::Fail("zip: reading the archive: " + Message(zip_source_error(src)));
  std::string out;
  char buf[16384];
  for (;;) {
    const zip_int64_t n = zip_source_read(src, buf, sizeof buf);
    if (n < 0) {
      std::string msg = Message(zip_source_error(src));
      zip_source_close(src);
      return utils::Fail("zip: reading the archive: " + msg);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  zip_source_close(src);
  return out;
}

}  // namespace

struct ZipWriter::Impl {
  zip_source_t* src = nullptr;  // the archive's buffer; this object's own reference
  zip_t* za = nullptr;          // null once closed
  std::list<std::string> data;  // the entries' contents, read by libzip only when it closes
  std::optional<utils::Error> broken;
  bool finished = false;

  ~Impl() {
    if (za != nullptr) zip_discard(za);
    if (src != nullptr) zip_source_free(src);
  }
};

ZipWriter::ZipWriter() : impl_(std::make_unique<Impl>()) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (src == nullptr) {
    impl_->broken = utils::Error("zip: " + Message(&err));
    zip_error_fini(&err);
    return;
  }
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (za == nullptr) {
    impl_->broken = utils::Error("zip: " + Message(&err));
    zip_error_fini(&err);
    zip_source_free(src);
    return;
  }
  zip_error_fini(&err);
  // The archive releases its reference when it closes; this one keeps the
  // buffer for reading the result.
  zip_source_keep(src);
  impl_->src = src;
  impl_->za = za;
}

ZipWriter::~ZipWriter() = default;

utils::Status ZipWriter::Add(std::string_view name, std::string data) {
  Impl& m = *impl_;
  if (m.finished) return utils::Fail("zip: the archive is finished");
  if (m.broken) return utils::Fail(*m.broken);
  const std::string entry(name);
  const auto failed = [&] { return utils::Fail("zip: adding " + entry + ": " + zip_strerror(m.za)); };
  if (entry.find('\0') != std::string::npos) return utils::Fail("zip: adding an entry: NUL in the name");

  const std::string& stored = m.data.emplace_back(std::move(data));
  zip_source_t* s = zip_source_buffer(m.za, stored.data(), stored.size(), 0);
  if (s == nullptr) {
    m.data.pop_back();
    return failed();
  }
  const zip_int64_t idx = zip_file_add(m.za, entry.c_str(), s, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(s);
    m.data.pop_back();
    return failed();
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  // The fastest level: the lists are long and very alike from row to row,
  // so it already takes them to a tenth or less, at a third of the default
  // level's time, and a download's build is waited for.
  if (zip_set_file_compression(m.za, i, ZIP_CM_DEFLATE, 1) < 0) {
    // The entry stays half set up; the archive can't be finished well.
    m.broken = failed().error();
    return utils::Fail(*m.broken);
  }
  return {};
}

utils::Result<std::string> ZipWriter::Finish() {
  Impl& m = *impl_;
  if (m.finished) return utils::Fail("zip: the archive is already finished");
  m.finished = true;
  if (m.broken) return utils::Fail(*m.broken);
  if (zip_close(m.za) < 0) {
    std::string msg = zip_strerror(m.za);
    zip_discard(m.za);
    m.za = nullptr;
    return utils::Fail("zip: writing the archive: " + msg);
  }
  m.za = nullptr;
  auto bytes = ReadSource(m.src);
  if (!bytes) return bytes;
  if (auto r = ClearTimes(*bytes); !r) return utils::Fail(r.error());
  return bytes;
}

}  // namespace pulsevane::exporting
