// The program's icon as embedded: six PNGs, smallest first, each square at
// its size and drawn (more than one colour), decoded as the window decodes
// them.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "window/embedded_files.hpp"

namespace vlm::window {
namespace {

TEST(WindowIcons, SixSquarePngsThatAreNotBlank) {
  const int sizes[] = {16, 32, 48, 64, 128, 256};
  ASSERT_EQ(window_icons().size(), std::size(sizes));
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const EmbeddedFile& icon = window_icons()[i];
    SCOPED_TRACE(std::string(icon.key));
    EXPECT_EQ(icon.key, "/icon-" + std::to_string(sizes[i]) + ".png");
    Result<std::string> png = decompress(icon);
    ASSERT_TRUE(png) << err(png.error());

    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr));
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
    EXPECT_EQ(gdk_pixbuf_get_width(image), sizes[i]);
    EXPECT_EQ(gdk_pixbuf_get_height(image), sizes[i]);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(image));
    ASSERT_EQ(gdk_pixbuf_get_n_channels(image), 4);

    std::set<uint32_t> colours;
    const guchar* pixels = gdk_pixbuf_read_pixels(image);
    for (int y = 0; y < gdk_pixbuf_get_height(image); ++y) {
      const guchar* row = pixels + y * gdk_pixbuf_get_rowstride(image);
      for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
        const guchar* p = row + 4 * x;
        colours.insert(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
      }
    }
    // The frame, the title strip, the prompt and the cursor at the least.
    EXPECT_GE(colours.size(), 4u);
    g_object_unref(loader);
  }
}

}  // namespace
}  // namespace vlm::window
