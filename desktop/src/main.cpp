// vandrel: the desktop window program. It shows the embedded front end and runs vandrel-cli as
// its side program on the page's behalf.
#include <cstring>

#include "desktop/src/app.h"
#include "desktop/src/assets.h"

using namespace vandrel::desktop;

int main(int argc, char** argv) {
  PlatformOptions options;
  options.appName = std::string(kProductName);
  options.appVersion = std::string(kVersion);
  // WebDriver control is off unless asked for; a test driver starts the program with this flag.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;

  auto platform = Platform::create(options);
  if (!platform) {
    Platform::reportFailure("Running the application failed: " + platform.error().text());
    return 1;
  }
  App app(*platform.value());
  WindowConfig window{.label = std::string(kWindowLabel),
                      .title = std::string(kProductName),
                      .width = 800.0,
                      .height = 600.0,
                      .resizable = true,
                      .decorated = true,
                      .iconRgba = kWindowIconRgba,
                      .iconSize = 32,
                      .startPath = "/index.html"};
  if (auto created = platform.value()->createWindow(window, app); !created) {
    Platform::reportFailure("Running the application failed: " + created.error().text());
    return 1;
  }
  return platform.value()->run();
}
