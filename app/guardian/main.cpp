// quillspan-gamma-guardian: started by the host's privacy curtain while the screens are dark, with
// its end of the host's socket as standard input and the X display as its one argument; puts the
// gamma ramps back when the host dies.

#include <cstdio>

#include "platform/linux/gamma_guardian.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DISPLAY (started by Quillspan Host)\n", argv[0]);
    return 2;
  }
  return qs::runGammaGuardian(0, argv[1]);
}
