// Read ahead of the sources of ui_queue_test (compiler option -include): the UI queue's calls of
// PostMessageW go to probedPostMessage, which notes whether the window still exists when the
// post is made and then posts for real.
#pragma once

#include <windows.h>

BOOL probedPostMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
#define PostMessageW probedPostMessage
