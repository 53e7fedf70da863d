#include <nss.h>
#include <unistd.h>

#include "main.h"

// The entry of the fully static program. A static C library still loads, with dlopen, every
// name-service module that /etc/nsswitch.conf names for host names besides "files" and "dns",
// and a module of another C library's version breaks the process (an assertion or SIGFPE for
// a name not in /etc/hosts). Host names are therefore looked up in /etc/hosts and DNS only,
// the two services built into the static C library, before anything can look one up; the
// program makes no other name-service lookup.
int main(int argc, char** argv) {
  if (__nss_configure_lookup("hosts", "files dns") != 0) {
    static constexpr char kText[] = "envhatch: cannot set up host name lookups\n";
    (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
    return 1;
  }
  return envhatch::runMain(argc, argv);
}
