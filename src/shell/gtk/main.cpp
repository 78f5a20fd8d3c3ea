#include "core/heap_arenas.h"
#include "shell/gtk/desktop_app.h"

int main(int argc, char **argv) {
    vaxo::limit_heap_arenas();
    return vaxo::run_desktop_app(argc, argv);
}
