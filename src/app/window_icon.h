#pragma once
// The program's icon, drawn in data/icons/korvale.svg and built into the
// program as PNG images, so the window has it without anything installed.

#include <span>

namespace korvale::app {

struct WindowIconImage {
  int size;  // width and height in pixels
  std::span<const unsigned char> png;
};

// The icon in every size built (32, 128 and 256 pixels), smallest first.
std::span<const WindowIconImage> window_icon_images();

// Makes the icon the default of every window of the process (the window
// manager picks the size it shows). A size that cannot be decoded is skipped.
void set_default_window_icon();

}  // namespace korvale::app
