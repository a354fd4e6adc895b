/*
 * Decides whether rendering happens in software by listing EGL devices through the
 * EGL_EXT_device_enumeration entry points and checking each device's extension string for Mesa's
 * software marker.
 */
#include "window/gl_renderer.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <string_view>
#include <vector>

namespace vlm::window {
namespace {

bool has_extension(const char* list, std::string_view name) {
  // Extension lists are space-separated names. Comparing whole names keeps a prefix such as
  // "EGL_EXT_device" from matching.
  std::string_view rest = list != nullptr ? list : "";
  while (!rest.empty()) {
    const size_t end = rest.find(' ');
    if (rest.substr(0, end) == name) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

bool gl_renders_in_software() {
  // Client extensions are queried on EGL_NO_DISPLAY. Without device enumeration the answer is
  // software.
  if (!has_extension(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_EXT_device_enumeration")) return true;
  const auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  const auto device_string =
      reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  if (query_devices == nullptr || device_string == nullptr) return true;
  EGLint count = 0;
  // The first call, with no array, only counts devices. The second fills the array and may lower
  // count.
  if (query_devices(0, nullptr, &count) != EGL_TRUE || count <= 0) return true;
  std::vector<EGLDeviceEXT> devices(static_cast<size_t>(count));
  if (query_devices(count, devices.data(), &count) != EGL_TRUE) return true;
  for (EGLint i = 0; i < count; ++i) {
    const char* extensions = device_string(devices[static_cast<size_t>(i)], EGL_EXTENSIONS);
    // A single device without the software marker is enough to answer hardware.
    if (!has_extension(extensions, "EGL_MESA_device_software")) return false;
  }
  return true;
}

}  // namespace vlm::window
