#pragma once
// Runs work on the UI thread. Callable from any thread; the work runs later, in posting order.
#include <functional>

namespace vaxo {

class UiDispatcher {
public:
    virtual ~UiDispatcher() = default;
    virtual void post(std::function<void()> work) = 0;
};

}  // namespace vaxo
