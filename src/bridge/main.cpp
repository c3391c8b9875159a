#include "bridge/stages.hpp"
#include "platform/stdio.hpp"

// One Operation in, one Response line out, exit status 0 whatever happened.
int main() {
  varlow::platform::prepareStdio();
  varlow::runBridge();
  return 0;
}
