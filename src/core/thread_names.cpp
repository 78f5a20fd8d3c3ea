/*
 * Names the calling thread through pthreads, first cutting the name to the Linux limit.
 */
#include "core/thread_names.h"

#include <pthread.h>

#include <string>

namespace vaxo {

void name_this_thread(std::string_view name) {
    std::string cut(name.substr(0, kMaxThreadNameBytes));
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace vaxo
