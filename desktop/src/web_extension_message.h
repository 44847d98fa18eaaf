// The message the window program (platform_gtk.cpp) sends its web-process extension
// (web_extension_gtk.cpp) to ask for a full collection of the page's script objects.
#pragma once

inline constexpr const char* kCollectGarbageMessage = "vandrel.collect-garbage";
