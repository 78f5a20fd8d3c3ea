// A host that runs one job and then waits to be killed: `job_host_stub DATABASE ENGINE INPUT`
// opens the job service, queues a glb conversion of INPUT, prints the job id once the engine
// runs, and waits. Tests kill it to leave a job whose owner died.
#include <unistd.h>

#include <string>

#include <chrono>
#include <cstdio>
#include <thread>

#include "jobs/job_service.h"

using namespace vaxo;

int main(int argc, char **argv) {
    if (argc != 4)
        return 2;
    auto service = JobService::open(argv[1], argv[2]);
    if (service.is_error()) {
        std::fprintf(stderr, "%s\n", service.error().c_str());
        return 1;
    }
    ConversionRequest request;
    request.input = argv[3];
    request.to = "glb";
    auto job = service.value()->insert(request);
    if (job.is_error())
        return 1;
    std::string seen = "none";
    for (int i = 0; i < 6000; ++i) {
        auto now = service.value()->get(job->job_id);
        if (now.ok() && now.value()) {
            seen = now.value()->status;
            if (seen == "running" && now.value()->attempts == 1)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("%s %s\n", job->job_id.c_str(), seen.c_str());
    std::fflush(stdout);
    for (;;)
        pause();
}
