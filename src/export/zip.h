#pragma once
// A ZIP archive built in memory: entries in the order added, Deflate, no
// comment, and the date and time fields of every entry zero.

#include <memory>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace pulsevane::exporting {

class ZipWriter {
 public:
  ZipWriter();
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds an entry named `name` holding `data`.
  utils::Status Add(std::string_view name, std::string data);
  // The archive's bytes; no entry may be added afterwards.
  utils::Result<std::string> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pulsevane::exporting
