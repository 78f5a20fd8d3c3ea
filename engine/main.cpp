// vaxo-cli: the conversion engine the desktop host runs as a child process.

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "engine/cli/arguments.h"
#include "engine/convert.h"
#include "engine/formats/manifest.h"
#include "engine/probe/probe.h"

int main(int argc, char **argv) {
    using namespace vaxo::engine;
    // The engine never reads standard input; keep libraries from doing so either.
    if (int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); null_fd >= 0) {
        ::dup2(null_fd, STDIN_FILENO);
        if (null_fd != STDIN_FILENO) ::close(null_fd);
    }

    const std::vector<std::string> args(argv + 1, argv + argc);
    auto command = parse_arguments(args);
    if (!command) {
        std::cerr << "vaxo-cli: " << command.error() << "\n" << kUsage;
        return 2;
    }
    switch (command->kind) {
    case Command::Kind::Manifest:
        std::cout << engine_manifest().dump() << std::endl;
        return std::cout.good() ? 0 : 1;
    case Command::Kind::Convert:
        return run_convert(command->request, command->result);
    case Command::Kind::Probe:
        return run_probe(command->input, command->output);
    case Command::Kind::Help:
        std::cout << kUsage;
        return 0;
    }
    return 2;
}
