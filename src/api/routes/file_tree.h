#pragma once
// A read-only tree of files built into the program image (the dashboard).

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace pulsevane::api::routes {

struct EmbeddedFile {
  std::string_view path;  // relative, "/"-separated, e.g. "frontend/index.html"
  std::string_view data;
  // The same bytes gzip-compressed, made while building; empty when the
  // file does not compress (images, fonts) or would not get smaller.
  std::string_view gzip{};
};

class FileTree {
 public:
  FileTree() = default;
  explicit FileTree(const std::vector<EmbeddedFile>& files);

  // The sub-tree under `dir`; fails when nothing is there.
  utils::Result<FileTree> Sub(std::string_view dir) const;

  // `path` is relative ("" is the root, "assets/app.js" a file).
  std::optional<std::string_view> File(const std::string& path) const;
  // The gzip-compressed copy of a file, if it has one.
  std::optional<std::string_view> Gzip(const std::string& path) const;
  bool IsDir(const std::string& path) const;
  // Names directly inside a directory, sorted; directories end in "/".
  std::vector<std::string> List(const std::string& dir) const;

 private:
  struct Content {
    std::string_view data;
    std::string_view gzip;
  };
  std::map<std::string, Content> files_;
};

}  // namespace pulsevane::api::routes
