// first-paint: starts a window program on an X display and reports how long after its start the
// screen first showed the picture it then kept, that is the page drawn as it stays. No WebDriver
// session is involved, so this is the start-up a user sees.
//   first-paint DISPLAY SETTLE_MS PROGRAM [ARGS...]
// Prints one line: "<seconds to the settled picture> <frames grabbed>". The program is ended
// (SIGTERM) once the picture has been still for SETTLE_MS.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxFrames = 20000, kGrabWidth = 800, kGrabHeight = 600, kGiveUpSeconds = 30 };

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// FNV-1a over the picture's bytes: equal pictures give equal values.
static uint64_t pictureHash(const XImage* image) {
  uint64_t h = 1469598103934665603ull;
  const unsigned char* p = (const unsigned char*)image->data;
  size_t n = (size_t)image->bytes_per_line * (size_t)image->height;
  for (size_t i = 0; i < n; i += 8) {
    uint64_t word;
    __builtin_memcpy(&word, p + i, 8);
    h = (h ^ word) * 1099511628211ull;
  }
  return h;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: first-paint DISPLAY SETTLE_MS PROGRAM [ARGS...]\n");
    return 2;
  }
  Display* display = XOpenDisplay(argv[1]);
  if (display == NULL) {
    fprintf(stderr, "first-paint: cannot open display %s\n", argv[1]);
    return 2;
  }
  double settle = atof(argv[2]) / 1000.0;
  Window root = DefaultRootWindow(display);
  static double times[kMaxFrames];
  static uint64_t hashes[kMaxFrames];

  setenv("DISPLAY", argv[1], 1);
  double start = now();
  pid_t child = fork();
  if (child == 0) {
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  int frames = 0;
  double stillSince = start;
  while (frames < kMaxFrames) {  // at 2 ms or more a frame, longer than kGiveUpSeconds
    XImage* image = XGetImage(display, root, 0, 0, kGrabWidth, kGrabHeight, AllPlanes, ZPixmap);
    if (image == NULL) break;
    times[frames] = now() - start;
    hashes[frames] = pictureHash(image);
    XDestroyImage(image);
    if (frames > 0 && hashes[frames] != hashes[frames - 1]) stillSince = now();
    ++frames;
    if (waitpid(child, NULL, WNOHANG) == child) {
      fprintf(stderr, "first-paint: the program ended before its picture settled\n");
      return 1;
    }
    if (now() - stillSince >= settle && times[frames - 1] > settle) break;
    if (times[frames - 1] > kGiveUpSeconds) {
      kill(child, SIGTERM);
      fprintf(stderr, "first-paint: the picture kept changing for %d s\n", kGiveUpSeconds);
      return 1;
    }
    usleep(2000);
  }
  kill(child, SIGTERM);
  waitpid(child, NULL, 0);
  // The first frame showing the settled picture.
  int first = frames - 1;
  while (first > 0 && hashes[first - 1] == hashes[frames - 1]) --first;
  printf("%.3f %d\n", times[first], frames);
  XCloseDisplay(display);
  return 0;
}
