// Another instance of the host, in a process of its own (a store takes one service per process):
//   job_host_stub DATABASE ENGINE INPUT   opens the job service, queues a glb conversion of INPUT,
//                                         prints the job id once the engine runs, and waits; tests
//                                         kill it to leave a job whose owner died.
//   job_host_stub serve DATABASE ENGINE   opens the job service, prints "ready ID OWNS" (its
//                                         instance id, and 1 when it found itself alone), then
//                                         answers one line per command line on its standard input:
//                                         "get JOB" and "retry JOB" (the job's status, or "none"),
//                                         "wait" (its runs ended: "done"), "close" (a clean exit).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "jobs/job_service.h"

using namespace vaxo;

namespace {

void answer(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

template <typename Job>
std::string status_of(const Result<std::optional<Job>> &job) {
    if (job.is_error())
        return "error " + job.error();
    return job.value() ? job.value()->status : "none";
}

int serve(const std::string &database, const std::string &engine) {
    auto opened = JobService::open(database, engine);
    if (opened.is_error()) {
        answer("failed " + opened.error());
        return 1;
    }
    std::shared_ptr<JobService> service = opened.release_value();
    answer("ready " + service->instance_id() + " " + (service->owns_data_directory() ? "1" : "0"));
    std::string line;
    while (std::getline(std::cin, line)) {
        std::string command = line.substr(0, line.find(' '));
        std::string job = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
        if (command == "get")
            answer(status_of(service->get(job)));
        else if (command == "retry")
            answer(status_of(service->retry(job)));
        else if (command == "wait")
            answer(service->wait_for_workers(std::chrono::seconds(30)) ? "done" : "still running");
        else if (command == "close")
            break;
        else
            answer("unknown " + command);
    }
    service->close_at_exit(std::chrono::seconds(10));
    answer("closed");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::string(argv[1]) == "serve")
        return serve(argv[2], argv[3]);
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
