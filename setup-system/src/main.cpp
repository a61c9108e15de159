// Entry of vexlor-setup-system. The command line is not built yet: only
// --version answers; everything else says so plainly.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs("vexlor-setup-system 0.0.94\n", stdout);
    return 0;
  }
  std::fputs("vexlor-setup-system: the command line is not available in this build\n", stderr);
  return 1;
}
