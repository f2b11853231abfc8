#include <cstdio>

int main() {
  std::fputs(
      "Korvale: the desktop window is not built yet; the core and its tests are.\n"
      "Run the test command from the README to exercise them.\n",
      stderr);
  return 0;
}
