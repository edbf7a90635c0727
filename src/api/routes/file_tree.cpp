/*
 * Maps each relative path to views of its embedded bytes in a sorted std::map; directories exist
 * only as shared prefixes, so Sub, IsDir and List each scan the contiguous run of keys from
 * lower_bound(prefix) while the keys keep that prefix.
 */
#include "api/routes/file_tree.h"

#include <set>

namespace pulsevane::api::routes {

FileTree::FileTree(const std::vector<EmbeddedFile>& files) {
  // A repeated path keeps its first entry, since emplace does not overwrite.
  for (const auto& f : files) files_.emplace(std::string(f.path), Content{f.data, f.gzip});
}

utils::Result<FileTree> FileTree::Sub(std::string_view dir) const {
  const std::string prefix = std::string(dir) + "/";
  FileTree sub;
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix); ++it) {
    sub.files_.emplace(it->first.substr(prefix.size()), it->second);
  }
  // Sub("assets") over "assets/app.js" holds "app.js"; a prefix with no keys under it is reported
  // as a missing file.
  if (sub.files_.empty()) return utils::Fail("open " + std::string(dir) + ": file does not exist");
  return sub;
}

std::optional<std::string_view> FileTree::File(const std::string& path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second.data;
}

std::optional<std::string_view> FileTree::Gzip(const std::string& path) const {
  auto it = files_.find(path);
  if (it == files_.end() || it->second.gzip.empty()) return std::nullopt;
  return it->second.gzip;
}

bool FileTree::IsDir(const std::string& path) const {
  if (path.empty()) return true;
  const std::string prefix = path + "/";
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.starts_with(prefix);
}

std::vector<std::string> FileTree::List(const std::string& dir) const {
  const std::string prefix = dir.empty() ? "" : dir + "/";
  std::set<std::string> names;
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix); ++it) {
    const std::string rest = it->first.substr(prefix.size());
    const auto slash = rest.find('/');
    // Files "a/b.js" and "a/c/d.css" list under "a" as "b.js" and "c/"; the set merges a
    // directory's many files into one name and sorts them.
    names.insert(slash == std::string::npos ? rest : rest.substr(0, slash + 1));
  }
  return {names.begin(), names.end()};
}

}  // namespace pulsevane::api::routes
