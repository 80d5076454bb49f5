// kq-counter: command line entry (being written).
#include <cstdio>

int main() {
  std::puts("kq-counter");
  return 0;
}
