// Whether OpenGL on this machine is drawn by the CPU (Mesa's llvmpipe or
// softpipe: no GPU, as under Xvfb, in many virtual machines and containers).
//
// The web view's compositing then only costs memory and time: the window
// turns WebKit's hardware acceleration off there and leaves it on
// otherwise. The answer comes from EGL's device list, which names every
// rendering device without making a GL context: software when no device is
// a GPU (Mesa marks its software device EGL_MESA_device_software), or when
// EGL cannot list devices at all.
#pragma once

namespace vlm::window {

bool gl_renders_in_software();

}  // namespace vlm::window
