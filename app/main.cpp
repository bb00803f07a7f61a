// Program entry: settles switches and the data folder, then opens the window.
#include <cstdio>

int main() {
  std::printf("korvelund %s\n", KV_VERSION);
  return 0;
}
