// The status item on Linux: a StatusNotifierItem through AppIndicator, whose
// GTK code lives in a module of its own (pulsevane-tray.so) that is loaded
// only when there is a display. A run without a desktop thus never loads
// GTK, which would cost it tens of milliseconds and megabytes.

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "platform/desktop.h"
#include "platform/linux/tray_module.h"

#ifndef PULSEVANE_TRAY_MODULE_INSTALL_DIR
#define PULSEVANE_TRAY_MODULE_INSTALL_DIR "../lib/pulsevane"
#endif

namespace pulsevane::platform {
namespace {

bool Set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// The module beside the program (a build tree) or where the installation
// puts it, relative to the program's own folder.
std::string FindModule() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const auto dir = exe.parent_path();
  for (const auto& candidate : {dir / kTrayModuleFile, dir / PULSEVANE_TRAY_MODULE_INSTALL_DIR / kTrayModuleFile}) {
    if (::access(candidate.c_str(), R_OK) == 0) return candidate.lexically_normal().string();
  }
  return {};
}

}  // namespace

utils::Result<std::unique_ptr<TrayToolkit>> NewTrayToolkit(TrayNoticeHandler on_notice) {
  if (!Set("DISPLAY") && !Set("WAYLAND_DISPLAY")) return utils::Fail("no display");
  const std::string module = FindModule();
  if (module.empty()) return utils::Fail(std::string("the tray module ") + kTrayModuleFile + " is not installed");
  // Loaded for good: GTK cannot be unloaded.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return utils::Fail(std::string("load ") + module + ": " + ::dlerror());
  auto* create = reinterpret_cast<TrayModuleCreate>(::dlsym(handle, kTrayModuleCreateSymbol));
  if (create == nullptr) return utils::Fail(std::string("load ") + module + ": no entry point");
  std::array<char, 512> error{};
  if (!on_notice) on_notice = [](TrayNotice) {};
  TrayToolkit* toolkit = create(std::move(on_notice), error.data(), error.size());
  if (toolkit == nullptr) return utils::Fail(error.data());
  return std::unique_ptr<TrayToolkit>(toolkit);
}

}  // namespace pulsevane::platform
