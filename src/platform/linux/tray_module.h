#pragma once
// The entry point of the tray module (pulsevane-tray.so), which the program
// loads at run time when there is a display.

#include <cstddef>

namespace pulsevane::platform {

class TrayToolkit;

inline constexpr const char* kTrayModuleFile = "pulsevane-tray.so";
inline constexpr const char* kTrayModuleCreateSymbol = "pulsevane_tray_create";

// Makes the toolkit on the calling thread (the one that will run it). On
// failure returns null and writes why, NUL-terminated, into `error`.
using TrayModuleCreate = TrayToolkit* (*)(char* error, std::size_t error_size);

}  // namespace pulsevane::platform
