// Run by the runner benchmark: it says it has started with one byte on its
// standard output, which is the line, and ends.
#include <unistd.h>

int main() {
  const char started = '!';
  return ::write(1, &started, 1) == 1 ? 0 : 1;
}
