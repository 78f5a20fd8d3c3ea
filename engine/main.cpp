// vaxo-cli: the conversion engine the desktop host runs as a child process.

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "engine/cli/arguments.h"
#include "engine/common/files.h"
#include "engine/common/report.h"
#include "engine/formats/manifest.h"
#include "engine/runs_module.h"

namespace {

// A conversion whose module cannot be loaded still ends in a failure report.
int convert_without_module(const std::string &result_path, const std::string &error) {
    using namespace vaxo::engine;
    std::cerr << "vaxo-cli: " << error << "\n";
    const auto doc = failure_document(nullptr, error, {}, 0.0);
    (void)write_text_file(result_path, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    return 1;
}

}  // namespace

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
    case Command::Kind::Convert: {
        auto runs = runs_module();
        if (!runs) return convert_without_module(command->result, runs.error());
        return (*runs)->convert(command->request, command->result);
    }
    case Command::Kind::Probe: {
        auto runs = runs_module();
        if (!runs) {
            std::cerr << "vaxo-cli probe: " << runs.error() << "\n";
            return 3;
        }
        return (*runs)->probe(command->input, command->output);
    }
    case Command::Kind::Help:
        std::cout << kUsage;
        return 0;
    }
    return 2;
}
