// The fake account service as a program, for tests in other languages: prints
// "listening http://127.0.0.1:PORT" and serves until its standard input closes.
#include <unistd.h>

#include <cstdio>

#include "fake_account_service.h"

int main() {
    vaxo::testing_fakes::FakeAccountService service;
    if (!service.listening())
        return 1;
    std::printf("listening %s\n", service.base_url().c_str());
    std::fflush(stdout);
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    return 0;
}
