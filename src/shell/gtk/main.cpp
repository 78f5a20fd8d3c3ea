#include "core/core_dumps.h"
#include "core/heap_arenas.h"
#include "shell/gtk/desktop_app.h"

int main(int argc, char **argv) {
    (void)vaxo::disable_core_dumps();  // before any secret is in memory
    vaxo::limit_heap_arenas();
    return vaxo::run_desktop_app(argc, argv);
}
