#pragma once
// Build identification, fixed when the program is built.

#include <string_view>

namespace pulsevane::utils {

// Version label: "v" and the project version (CMakeLists.txt) unless the
// build sets PULSEVANE_BUILD_VERSION.
extern const std::string_view kBuildVersion;
// The build's UTC time in RFC 3339 form with a trailing "Z".
extern const std::string_view kBuildTime;
// The build's type as CMake was given it (CMAKE_BUILD_TYPE: "Release",
// "RelWithDebInfo", "Debug", ...), or "plain" when none was set.
extern const std::string_view kBuildType;

}  // namespace pulsevane::utils
