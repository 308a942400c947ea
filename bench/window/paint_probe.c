/* Waits for the first paint in a rectangle of the X screen and prints, in
 * milliseconds, how long after a given start it came: the first sample in
 * which the rectangle holds more than one colour (a page's text on its
 * background), sampled every 2 ms. Exits 1 after the time limit.
 *
 *   paint-probe <start, ns since the epoch> <x> <y> <width> <height> [limit s]
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: paint-probe <start-ns> <x> <y> <width> <height> [limit-s]\n");
    return 2;
  }
  const long long start = atoll(argv[1]);
  const int x = atoi(argv[2]), y = atoi(argv[3]), w = atoi(argv[4]), h = atoi(argv[5]);
  const long long limit = (argc > 6 ? atoll(argv[6]) : 30) * 1000000000LL;
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "paint-probe: no display\n");
    return 2;
  }
  const Window root = DefaultRootWindow(display);
  const struct timespec pause = {0, 2000000};
  while (now_ns() - start < limit) {
    XImage* image = XGetImage(display, root, x, y, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
    if (image != NULL) {
      const unsigned long first = XGetPixel(image, 0, 0);
      int painted = 0;
      for (int j = 0; j < h && !painted; j += 2)
        for (int i = 0; i < w && !painted; i += 2) painted = XGetPixel(image, i, j) != first;
      XDestroyImage(image);
      if (painted) {
        printf("%.1f\n", (double)(now_ns() - start) / 1e6);
        XCloseDisplay(display);
        return 0;
      }
    }
    nanosleep(&pause, NULL);
  }
  XCloseDisplay(display);
  return 1;
}
