#pragma once
// The entry point of the tray module (pulsevane-tray.so), which the program
// loads at run time when there is a display.

#include <cstddef>

#include "platform/desktop.h"

namespace pulsevane::platform {

inline constexpr const char* kTrayModuleFile = "pulsevane-tray.so";
inline constexpr const char* kTrayModuleCreateSymbol = "pulsevane_tray_create";

// Makes the toolkit on the calling thread (the one that will run it), which
// tells `on_notice` (never empty) what becomes of its display and tray. On
// failure returns null and writes why, NUL-terminated, into `error`.
using TrayModuleCreate = TrayToolkit* (*)(TrayNoticeHandler on_notice, char* error, std::size_t error_size);

}  // namespace pulsevane::platform
