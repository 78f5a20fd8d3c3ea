#include "shell/gtk/desktop_app.h"

int main(int argc, char **argv) { return vaxo::run_desktop_app(argc, argv); }
