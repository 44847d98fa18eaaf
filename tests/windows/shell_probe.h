// Read ahead of the sources of open_browser_test (compiler option -include): the platform file's
// calls of ShellExecuteW go to recordShellExecute, which notes what the calling thread looks like
// at that moment and opens nothing.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

HINSTANCE recordShellExecute(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR folder, INT show);
#define ShellExecuteW recordShellExecute
