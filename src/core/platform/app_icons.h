// The images compiled into the executable from the package's icons
// (packaging/icons), kept as the PNG files they are: the window decodes them
// when it shows them. Constant data; any thread.
#pragma once

#include <string_view>

namespace qz {

// The window's default icon: the first image of the package's icon list,
// icons/32x32.png (32 x 32, 8-bit RGBA).
std::string_view default_window_icon_png();

// The tray's image when no icons/tray.png is shipped beside the executable:
// icons/64x64.png (64 x 64, 8-bit RGBA).
std::string_view embedded_tray_icon_png();

}  // namespace qz
