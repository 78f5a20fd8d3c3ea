#pragma once
// The application: assembles the shell (schemes, dialogs, setup step, command router), builds
// the configuration on a thread of its own, creates the window "main" once the event loop is
// ready, runs the setup step, and has the job service stop running engines at exit.
namespace vaxo {

// Does not come back until the application exits; answers the process exit status.
int run_desktop_app(int argc, char **argv);

}  // namespace vaxo
